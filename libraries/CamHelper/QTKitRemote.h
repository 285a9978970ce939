// The video capture camera kind of the helper process: the senders that the helper build of the
// capture bridge calls where its JNI build calls up into Java.
//
// Until the video capture callback channel exists, each sender records its call; tests take the
// record with QTKitRemote_takeCalls.
#pragma once

#include <cstdint>

extern "C" {
// The status upcall (HandleStatus) and the capture progress (percent done).
void QTKitRemote_handleStatusEvent(int32_t status);
void QTKitRemote_handleProgress(int32_t percent);
// The calls since the last take, one line each ("status 3", "progress 25"), as a heap text the
// caller frees with free().
char* QTKitRemote_takeCalls();
}
