// The video capture bridge's record and the seam between its logic (QTKitCapturejnilib.cpp, the
// same source in both builds) and its host: the Java virtual machine in libFrameGrab
// (host_jni.cpp), the helper process's remote environment in the helper build (host_remote.cpp).
#pragma once

#include <jni.h>

#include "qtkitcapture/capture.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qtkitcapture {

// One opened video device: its capture session, the session's output (whose delegate this is) and
// the latest frame. Java holds it as a handle; the record lives while the handle is registered
// and while the capture thread delivers to it, and goes once released and no longer used.
struct QTKitCaptureCamera : qtcapture::QTCaptureDecompressedVideoOutputDelegate {
    std::shared_ptr<qtcapture::QTCaptureSession> mCaptureSession;
    std::shared_ptr<qtcapture::QTCaptureDecompressedVideoOutput> mCaptureDecompressedVideoOutput;
    CVImageBufferRef mCurrentImageBuffer = nullptr; // the latest frame; under `lock`
    std::atomic<int32_t> imageWidth{0};             // the stored size
    std::atomic<int32_t> imageHeight{0};
    uint32_t* dataBuffer = nullptr; // copy of the last frame read; under `frameLock`
    int32_t dataBufferLength = 0;   // its length in bytes
    int32_t dataWidth = 0;          // the size of the frame it holds; 0 x 0 while it holds none
    int32_t dataHeight = 0;
    jintArray pixelArray = nullptr; // the array frame reads fill and answer; under `frameLock`
    std::shared_ptr<void> pixelArrayHold; // owns pixelArray (see host_new_kept_array)
    std::atomic<int32_t> imageId{0};      // frames delivered (reset by a capture's size switch)

    std::mutex lock;       // the camera lock: latest frame, frame count, attributes, teardown
    std::mutex frameLock;  // one frame read (and a capture's use of its buffer) at a time
    bool released = false; // under `frameLock`: the camera has been torn down
    uint64_t observer = 0; // the runtime-error notification registration

    ~QTKitCaptureCamera() override;
    void captureOutputDidOutputVideoFrame(qtcapture::QTCaptureDecompressedVideoOutput* output,
                                          CVImageBufferRef videoFrame, const void* sampleBuffer,
                                          qtcapture::QTCaptureConnection* connection) override;
    void handleNotification(const qtcapture::NSNotification& notification);
};

// Host seam. Each host file defines these with the same names.

// The upcalls: the integer to StatusCallback / ProgressCallback "(I)I" of the Java object, or to
// the helper's senders.
void HandleStatus(JNIEnv* env, jobject obj, jint status);
void HandleProgress(JNIEnv* env, jobject obj, jint percent);
// A new kept frame array of n ints, or null with the failure left for the caller to see through
// ExceptionCheck. *hold owns it: the last copy of *hold releases it (the JNI build deletes its
// global reference, the helper build frees it with freeIntArray), so resetting the camera's hold
// releases an array that nobody is answering with.
jintArray host_new_kept_array(JNIEnv* env, jsize n, std::shared_ptr<void>* hold);
// The kept array to fill, with `frameLock` held: `array` itself, unless the helper build is still
// sending it to another connection; then a new copy of it, which *hold then owns. Null when the
// copy cannot be made. The JNI build always answers `array`: Java shares the one array with the
// camera.
jintArray host_unshare_kept_array(JNIEnv* env, jintArray array, std::shared_ptr<void>* hold);
// The kept array as the native answers it. The answer stays valid after the native returns, even
// when the camera is released or a new size replaces the array at that moment: the JNI build
// answers a new local reference; the helper build answers the array itself and holds it for the
// calling thread (the connection sending the reply) until its reply is out.
jintArray host_hand_out(JNIEnv* env, jintArray array, const std::shared_ptr<void>& hold);

} // namespace qtkitcapture
