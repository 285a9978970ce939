// The natives of com.brelon.camera.nikon.NikonMaid, for the helper build's callers: the helper's
// request channel and the tests that call the natives as the channel does.
#pragma once

#include "jni.h"

extern "C" {
// Returns a handle from the module registry, or 0 on any failure; the jint picks one of eleven
// bundle names (0 to 10), any other value appends an empty name.
jlong Java_com_brelon_camera_nikon_NikonMaid_InitializeSDK(JNIEnv*, jobject, jstring, jint);
// 0 when the handle is unknown or the module closes, 1 when closing fails.
jint Java_com_brelon_camera_nikon_NikonMaid_TerminateSDK(JNIEnv*, jobject, jlong);
jint Java_com_brelon_camera_nikon_NikonMaid_getCameraCount(JNIEnv*, jobject, jlong);
// 0xFFFF when the index has no source, 0 when its source cannot be opened.
jint Java_com_brelon_camera_nikon_NikonMaid_getCameraTypeAtIndex(JNIEnv*, jobject, jlong, jint);
// Returns a camera handle, or 0 when there is no source or it is released or closing.
jlong Java_com_brelon_camera_nikon_NikonMaid_selectCameraAtIndex(JNIEnv*, jobject, jlong, jint);
jobjectArray Java_com_brelon_camera_nikon_NikonMaid_GetSettingOptions(JNIEnv*, jobject, jlong,
                                                                      jint);
jint Java_com_brelon_camera_nikon_NikonMaid_GetSetting(JNIEnv*, jobject, jlong, jint);
void Java_com_brelon_camera_nikon_NikonMaid_SetSetting(JNIEnv*, jobject, jlong, jint, jint);
jint Java_com_brelon_camera_nikon_NikonMaid_getBatteryLevel(JNIEnv*, jobject, jlong);
jboolean Java_com_brelon_camera_nikon_NikonMaid_getBracketing(JNIEnv*, jobject, jlong);
jboolean Java_com_brelon_camera_nikon_NikonMaid_SetLiveView(JNIEnv*, jobject, jlong, jboolean);
jboolean Java_com_brelon_camera_nikon_NikonMaid_IsLiveView(JNIEnv*, jobject, jlong);
// JPEG bytes after the frame header, or null when no frame is read.
jbyteArray Java_com_brelon_camera_nikon_NikonMaid_getLiveViewImage(JNIEnv*, jobject, jlong);
void Java_com_brelon_camera_nikon_NikonMaid_driveFocus(JNIEnv*, jobject, jlong, jint);
// x and y are live-view pixels, scaled to full-image pixels with the last header; ignored until a
// frame gives the picture's size.
void Java_com_brelon_camera_nikon_NikonMaid_SetLiveViewZoomPosition(JNIEnv*, jobject, jlong, jint,
                                                                    jint);
// The four zoom getters answer 0 for an unknown camera or a zero full-image word.
jint Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomPositionX(JNIEnv*, jobject, jlong);
jint Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomPositionY(JNIEnv*, jobject, jlong);
jint Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomWidth(JNIEnv*, jobject, jlong);
jint Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomHeight(JNIEnv*, jobject, jlong);
jint Java_com_brelon_camera_nikon_NikonMaid_CaptureImage(JNIEnv*, jobject, jlong, jstring);
void Java_com_brelon_camera_nikon_NikonMaid_releaseCamera(JNIEnv*, jobject, jlong);
jint Java_com_brelon_camera_nikon_NikonMaid_preCaptureImage(JNIEnv*, jobject, jlong, jstring);
jint Java_com_brelon_camera_nikon_NikonMaid_checkForImages(JNIEnv*, jobject, jlong);
}
