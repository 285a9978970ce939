#include "QTKitRemote.h"

#include "CallbackChannel.h"
#include "CamHelper.h"
#include "RequestChannel.h"

#include <array>
#include <mutex>

extern "C" {
jint Java_com_brelon_camera_qtkit_QTKitCapture_Initialize(JNIEnv*, jobject);
void Java_com_brelon_camera_qtkit_QTKitCapture_Terminate(JNIEnv*, jobject);
jint Java_com_brelon_camera_qtkit_QTKitCapture_GetCameraCount(JNIEnv*, jobject);
jstring Java_com_brelon_camera_qtkit_QTKitCapture_GetCameraName(JNIEnv*, jobject, jint);
jlong Java_com_brelon_camera_qtkit_QTKitCapture_DoSelectCamera(JNIEnv*, jobject, jint);
void Java_com_brelon_camera_qtkit_QTKitCapture_ReleaseCamera(JNIEnv*, jobject, jlong);
void Java_com_brelon_camera_qtkit_QTKitCapture_SetImageDimensions(JNIEnv*, jobject, jlong, jint,
                                                                  jint);
jint Java_com_brelon_camera_qtkit_QTKitCapture_GetImageWidth(JNIEnv*, jobject, jlong);
jint Java_com_brelon_camera_qtkit_QTKitCapture_GetImageHeight(JNIEnv*, jobject, jlong);
jintArray Java_com_brelon_camera_qtkit_QTKitCapture_GetImageData(JNIEnv*, jobject, jlong);
jintArray Java_com_brelon_camera_qtkit_QTKitCapture_CaptureImage(JNIEnv*, jobject, jlong, jint,
                                                                 jint, jint);
void Java_com_brelon_camera_qtkit_QTKitCapture_SetNoiseReduction(JNIEnv*, jobject, jlong, jboolean);
}

namespace {

// The video capture channels' lines carry the label "CamHelper".
const unsigned kLogId = 0;

CallbackChannel gCallback{kLogId};

// Frame reads go out straight from the camera's kept array, without a copy. The bridge holds the
// array it answered for this connection's thread, so a release or a new size on another
// connection cannot free it while it is being sent; and one read-and-send runs at a time per
// camera, so a read on another connection cannot refill it halfway through the send (a few locks
// shared by handle, so that cameras rarely wait for each other).
std::array<std::mutex, 16> gFrameLocks;

void imageData(const Request& request)
{
    jlong camera = readLong(*request.input);
    sendAck(request);
    std::lock_guard<std::mutex> lock(
        gFrameLocks[static_cast<uint64_t>(camera) % gFrameLocks.size()]);
    jintArray frame = Java_com_brelon_camera_qtkit_QTKitCapture_GetImageData(request.env,
                                                                             request.env, camera);
    Reply reply(request);
    writeIntArray(reply, frame); // kept: the camera's own array
    sendFrame(reply);
}

#define QTKIT(name) Java_com_brelon_camera_qtkit_QTKitCapture_##name

const MethodEntry kQTKitMethods[] = {
    {1, relay<QTKIT(Initialize), Payload::Int>},
    {2, relay<QTKIT(Terminate), Payload::None>},
    {3, relay<QTKIT(GetCameraCount), Payload::Int>},
    {4, relay<QTKIT(GetCameraName), Payload::String>},
    {5, relay<QTKIT(DoSelectCamera), Payload::Long>},
    {6, relay<QTKIT(ReleaseCamera), Payload::None>},
    {7, relay<QTKIT(SetImageDimensions), Payload::None>},
    {8, relay<QTKIT(GetImageWidth), Payload::Int>},
    {9, relay<QTKIT(GetImageHeight), Payload::Int>},
    {10, imageData},
    {11, relay<QTKIT(CaptureImage), Payload::IntArray>},
    {12, relay<QTKIT(SetNoiseReduction), Payload::None>},
};

#undef QTKIT

const RequestChannel kQTKitChannel{VideoCapture, kLogId, "handleQTKitMessage", kQTKitMethods};

} // namespace

extern "C" void handleQTKitMessage(int socket) { runRequestLoop(kQTKitChannel, socket); }

extern "C" void handleQTKitCallback(int socket) { runCallbackChannel(gCallback, socket); }

extern "C" void QTKitRemote_handleStatusEvent(int32_t status)
{
    sendCallbackMessage(gCallback, StateEvent, {status});
}

extern "C" void QTKitRemote_handleProgress(int32_t percent)
{
    sendCallbackMessage(gCallback, Progress, {percent});
}
