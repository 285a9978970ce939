/*
 * Relays the video capture natives over a request channel and forwards their status and progress
 * upcalls to the capture callback connection. The method table maps wire ids 1 to 12 to relays
 * typed from the declarations below, and runRequestLoop serves it. Both senders write on the
 * connection that handleQTKitCallback set in the shared callback state.
 */
#include "QTKitRemote.h"

#include "CallbackChannel.h"
#include "CamHelper.h"
#include "RequestChannel.h"


extern "C" {
// Declared with C linkage so the table can take each native's address and relay can read its
// argument and result types.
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

#define QTKIT(name) Java_com_brelon_camera_qtkit_QTKitCapture_##name

// The frame from GetImageData is a kept array: it is sent in place and let go once its reply is
// out. The array that CaptureImage returns is the channel's and is freed after the reply.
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
    {10, relay<QTKIT(GetImageData), Payload::KeptIntArray>},
    {11, relay<QTKIT(CaptureImage), Payload::IntArray>},
    {12, relay<QTKIT(SetNoiseReduction), Payload::None>},
};

#undef QTKIT

// VideoCapture is both the marker the loop skips to between requests and the first byte of every
// reply head.
const RequestChannel kQTKitChannel{VideoCapture, kLogId, "handleQTKitMessage", kQTKitMethods};

} // namespace

extern "C" void handleQTKitMessage(int socket) { runRequestLoop(kQTKitChannel, socket); }

extern "C" void handleQTKitCallback(int socket) { runCallbackChannel(gCallback, socket); }

extern "C" void QTKitRemote_handleStatusEvent(int32_t status)
{
    // The status travels as the state event's single value.
    sendCallbackMessage(gCallback, StateEvent, {status});
}

extern "C" void QTKitRemote_handleProgress(int32_t percent)
{
    sendCallbackMessage(gCallback, Progress, {percent});
}
