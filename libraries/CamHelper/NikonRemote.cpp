/*
 * Relays one camera kind's natives over a request channel and forwards its bridge's upcalls as
 * callback messages. runRequestLoop serves the method table below on the request connection. Each
 * entry reads a native's arguments, acknowledges, calls the native and replies. The senders write
 * on the connection that handleNikonCallback set in the shared callback state, and drop the
 * message when there is none. They also keep a record of their calls, which the take functions
 * read and reset.
 */
#include "NikonRemote.h"

#include "CallbackChannel.h"
#include "CamHelper.h"
#include "NikonMaidNatives.h"
#include "RequestChannel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Shared by handleNikonCallback, which sets the connection, and both senders, which write on it.
CallbackChannel gCallback{NikonCallback};

#define NIKON(name) Java_com_brelon_camera_nikon_NikonMaid_##name

// Wire method ids 1 to 23; an id not listed is logged as unknown and gets no reply. Id 20 is
// timed: its request carries the shot moment after the arguments, and the native runs only once
// that moment has come.
const MethodEntry kNikonMethods[] = {
    {1, relay<NIKON(InitializeSDK), Payload::Long>},
    {2, relay<NIKON(TerminateSDK), Payload::Int>},
    {3, relay<NIKON(getCameraCount), Payload::Int>},
    {4, relay<NIKON(getCameraTypeAtIndex), Payload::Int>},
    {5, relay<NIKON(selectCameraAtIndex), Payload::Long>},
    {6, relay<NIKON(GetSettingOptions), Payload::StringArray>},
    {7, relay<NIKON(GetSetting), Payload::Int>},
    {8, relay<NIKON(SetSetting), Payload::None>},
    {9, relay<NIKON(getBatteryLevel), Payload::Int>},
    {10, relay<NIKON(getBracketing), Payload::Boolean>},
    {11, relay<NIKON(SetLiveView), Payload::Boolean>},
    {12, relay<NIKON(IsLiveView), Payload::Boolean>},
    {13, relay<NIKON(getLiveViewImage), Payload::ByteArray>},
    {14, relay<NIKON(driveFocus), Payload::None>},
    {15, relay<NIKON(SetLiveViewZoomPosition), Payload::None>},
    {16, relay<NIKON(GetLiveViewZoomPositionX), Payload::Int>},
    {17, relay<NIKON(GetLiveViewZoomPositionY), Payload::Int>},
    {18, relay<NIKON(GetLiveViewZoomWidth), Payload::Int>},
    {19, relay<NIKON(GetLiveViewZoomHeight), Payload::Int>},
    {20, relayTimed<NIKON(CaptureImage), Payload::Int>},
    {21, relay<NIKON(releaseCamera), Payload::None>},
    {22, relay<NIKON(preCaptureImage), Payload::Int>},
    {23, relay<NIKON(checkForImages), Payload::Int>},
};

#undef NIKON

const RequestChannel kNikonChannel{Nikon, Nikon, "handleNikonMessage", kNikonMethods};

// The record of the senders' calls. It lasts as long as the process; only the first percents of a
// long run are kept (the rest are counted), so that a helper that nobody asks never grows.
constexpr size_t kKeptPercents = 4096;
std::atomic<int> gCameraRemovedCount{0};
std::mutex& gProgressMutex = *new std::mutex;
std::vector<int>& gProgress = *new std::vector<int>;
// Counts every progress call, kept or not: after 5000 calls the vector holds the first 4096
// percents and this holds 5000; guarded by gProgressMutex.
int gProgressRaised = 0;

} // namespace

extern "C" void handleNikonMessage(int socket) { runRequestLoop(kNikonChannel, socket); }

extern "C" void handleNikonCallback(int socket) { runCallbackChannel(gCallback, socket); }

extern "C" void NikonRemote_handleCameraRemoved()
{
    // Counted first, so the record holds the notice even when no callback connection takes it.
    gCameraRemovedCount.fetch_add(1);
    sendCallbackMessage(gCallback, CameraRemoved, {});
}

extern "C" void NikonRemote_progressCallback(int percent)
{
    {
        std::lock_guard<std::mutex> lock(gProgressMutex);
        ++gProgressRaised;
        if (gProgress.size() < kKeptPercents)
            gProgress.push_back(percent);
    }
    rdebug(Nikon, "progressCallback %d\n", percent);
    sendCallbackMessage(gCallback, Progress, {percent});
}

extern "C" int NikonRemote_takeCameraRemovedCount() { return gCameraRemovedCount.exchange(0); }

extern "C" int NikonRemote_takeProgress(int* percents, int capacity)
{
    std::lock_guard<std::mutex> lock(gProgressMutex);
    int raised = gProgressRaised;
    // Copies at most capacity of the kept percents, then clears them all: with 10 kept and
    // capacity 4, four are copied, all ten are dropped, and 10 is answered.
    if (percents && capacity > 0)
        std::copy_n(gProgress.begin(), std::min(static_cast<int>(gProgress.size()), capacity),
                    percents);
    gProgress.clear();
    gProgressRaised = 0;
    return raised;
}
