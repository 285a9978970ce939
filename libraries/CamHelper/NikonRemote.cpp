#include "NikonRemote.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {
std::atomic<int> gCameraRemovedCount{0};
std::mutex& gProgressMutex = *new std::mutex;
std::vector<int>& gProgress = *new std::vector<int>;
} // namespace

extern "C" void NikonRemote_handleCameraRemoved() { gCameraRemovedCount.fetch_add(1); }

extern "C" int NikonRemote_takeCameraRemovedCount() { return gCameraRemovedCount.exchange(0); }

extern "C" void NikonRemote_progressCallback(int percent)
{
    std::lock_guard<std::mutex> lock(gProgressMutex);
    gProgress.push_back(percent);
}

extern "C" int NikonRemote_takeProgress(int* percents, int capacity)
{
    std::lock_guard<std::mutex> lock(gProgressMutex);
    int raised = static_cast<int>(gProgress.size());
    if (percents && capacity > 0)
        std::copy_n(gProgress.begin(), std::min(raised, capacity), percents);
    gProgress.clear();
    return raised;
}
