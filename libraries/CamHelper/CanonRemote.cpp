/*
 * Serves the Canon module over two kinds of connection. A request connection goes to
 * runRequestLoop with a table that pairs each method number with the matching CanonEdsWrapper
 * function, wrapped by relay and a payload kind. A callback connection goes to runCallbackChannel
 * on the one Canon callback channel. The four CanonRemote_ functions can be called from any
 * thread; each turns an event into a callback message on whichever connection that channel holds
 * at that moment. An event raised while no callback connection is held is dropped.
 */
#include "CanonRemote.h"

#include "CallbackChannel.h"
#include "CamHelper.h"
#include "RequestChannel.h"


extern "C" {
// Declared with C linkage so that these JNI-style names resolve without C++ name mangling; the
// table below needs only their types.
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv*, jobject);
jstring Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraName(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoStopLiveView(JNIEnv*, jobject, jint);
void Java_com_brelon_camera_canon_CanonEdsWrapper_DriveFocus(JNIEnv*, jobject, jint, jint);
jstring Java_com_brelon_camera_canon_CanonEdsWrapper_GetFirmwareVersion(JNIEnv*, jobject, jint);
jbyteArray Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(JNIEnv*, jobject,
                                                                               jint);
jfloat Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionX(JNIEnv*, jobject,
                                                                             jint);
jfloat Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionY(JNIEnv*, jobject,
                                                                             jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_GetSetting(JNIEnv*, jobject, jint, jint);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetSettingOptions(JNIEnv*, jobject, jint,
                                                                         jint);
void Java_com_brelon_camera_canon_CanonEdsWrapper_Idle(JNIEnv*, jobject);
jboolean Java_com_brelon_camera_canon_CanonEdsWrapper_IsLiveViewZoom(JNIEnv*, jobject, jint);
void Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoom(JNIEnv*, jobject, jint, jboolean);
void Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoomPosition(JNIEnv*, jobject, jint,
                                                                          jfloat, jfloat);
jboolean Java_com_brelon_camera_canon_CanonEdsWrapper_SetSetting(JNIEnv*, jobject, jint, jint,
                                                                 jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_TerminateSDK(JNIEnv*, jobject);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoCaptureImage(JNIEnv*, jobject, jint, jstring);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_PreCaptureImage(JNIEnv*, jobject, jint, jstring);
}

namespace {

// The kind's single callback channel. It starts with no connection, and its id, 11, labels its
// "callback loop" lines "CanonCallback".
CallbackChannel gCallback{CanonCallback};

// Shortens the long JNI names in the table. It is undefined right after the table, so it reaches
// no other code.
#define CANON(name) Java_com_brelon_camera_canon_CanonEdsWrapper_##name

// Each Payload follows its function's return type: None for void, Boolean for jboolean, Float for
// jfloat. Numbers 3, 4 and 6 have no entry, and only DoCaptureImage (24) goes through relayTimed.
const MethodEntry kCanonMethods[] = {
    {1, relay<CANON(InitializeSDK), Payload::Int>},
    {2, relay<CANON(GetCameraList), Payload::IntArray>},
    {5, relay<CANON(GetCameraName), Payload::String>},
    {7, relay<CANON(DoOpenSession), Payload::Int>},
    {8, relay<CANON(CloseSession), Payload::Int>},
    {9, relay<CANON(DoStartLiveView), Payload::Int>},
    {10, relay<CANON(DoStopLiveView), Payload::Int>},
    {11, relay<CANON(DriveFocus), Payload::None>},
    {12, relay<CANON(GetFirmwareVersion), Payload::String>},
    {13, relay<CANON(DoGetLiveViewImageData), Payload::KeptByteArray>},
    {14, relay<CANON(GetLiveViewZoomPositionX), Payload::Float>},
    {15, relay<CANON(GetLiveViewZoomPositionY), Payload::Float>},
    {16, relay<CANON(GetSetting), Payload::Int>},
    {17, relay<CANON(GetSettingOptions), Payload::IntArray>},
    {18, relay<CANON(Idle), Payload::None>},
    {19, relay<CANON(IsLiveViewZoom), Payload::Boolean>},
    {20, relay<CANON(SetLiveViewZoom), Payload::None>},
    {21, relay<CANON(SetLiveViewZoomPosition), Payload::None>},
    {22, relay<CANON(SetSetting), Payload::Boolean>},
    {23, relay<CANON(TerminateSDK), Payload::Int>},
    {24, relayTimed<CANON(DoCaptureImage), Payload::Int>},
    {25, relay<CANON(PreCaptureImage), Payload::Int>},
};

#undef CANON

// Passes Canon (10) for both of its first two fields, matching the header's rule that a request
// channel's marker byte is its id.
const RequestChannel kCanonChannel{Canon, Canon, "handleCanonMessage", kCanonMethods};

} // namespace

// Takes a request connection's socket and serves it against kCanonChannel.
extern "C" void handleCanonMessage(int socket) { runRequestLoop(kCanonChannel, socket); }

// Blocks for the life of the callback connection, which stays gCallback's current one until its
// peer has gone or a later connection replaces it.
extern "C" void handleCanonCallback(int socket) { runCallbackChannel(gCallback, socket); }

extern "C" void CanonRemote_handleObjectEvent(int32_t context, int32_t event, int32_t objectRef)
{
    // For example, context 1, event 2 and objectRef 3 leave in one send of 17 bytes: 33 22 11 00,
    // the type byte 01, then 01 00 00 00, 02 00 00 00 and 03 00 00 00.
    sendCallbackMessage(gCallback, ObjectEvent, {context, event, objectRef});
}

extern "C" void CanonRemote_handlePropertyEvent(int32_t context, int32_t event, int32_t propertyId,
                                                int32_t param)
{
    sendCallbackMessage(gCallback, PropertyEvent, {context, event, propertyId, param});
}

extern "C" void CanonRemote_handleStateEvent(int32_t context, int32_t event, int32_t param)
{
    sendCallbackMessage(gCallback, StateEvent, {context, event, param});
}

extern "C" void CanonRemote_progressCallback(int32_t context, int32_t percent)
{
    // Logged under the label "Canon" rather than "CanonCallback", even when there is no callback
    // connection to carry the message.
    rdebug(Canon, "progressCallback %d\n", percent);
    sendCallbackMessage(gCallback, Progress, {context, percent});
}
