// The Canon bridge's records and the seam between its logic (CanonEdsjnilib.cpp, the same source in
// both builds) and its host: the Java virtual machine in libEosLink (host_jni.cpp), the helper
// process's remote environment in the helper build (host_remote.cpp).
#pragma once

#include <jni.h>

#include "edsdk.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// One open session: the EDSDK session on a camera and what the bridge keeps for it. Java holds the
// session as a handle; the record lives while the handle is registered and while any thread (an
// event handler, a download on the EDSDK thread, a native in progress) still uses it.
//
// Natives on one session may run on several threads at once and while the session is being closed.
// The live-view fields below are guarded by `evfMutex`; the values the settings natives leave for
// live view, and the flags, are atomic.
struct CanonCameraData {
    EdsCameraRef cameraRef = nullptr;
    jobject javaRef = nullptr;          // the Java object the upcalls go to
    uint32_t evfCapacity = 0;           // length of the kept live-view array
    jbyteArray evfImageArray = nullptr; // the kept live-view array
    uint32_t evfImageLength = 0;        // length of the last live-view frame
    std::atomic<int32_t> savedDofPreview{0};
    std::atomic<int32_t> pendingTv{0};
    uint8_t legacy = 0; // device subtype 0
    std::atomic<uint8_t> uiLocked{0};
    std::atomic<uint8_t> capacitySet{0};
    std::atomic<uint8_t> sessionOpen{0};
    std::atomic<int32_t> evfZoom{0};
    std::atomic<int32_t> evfZoomPosition[2] = {0, 0};
    int32_t evfFullImageDimensions[2] = {0, 0};
    char path[1024] = {0}; // base path of the next image, modified UTF-8
    std::atomic<uint8_t> twoImages{0};
    std::atomic<int32_t> imageCount{0};

    jint handle = 0;       // the session handle Java holds
    jint cameraHandle = 0; // the camera reference it was opened with
    std::mutex pathMutex;  // `path` is written by shot calls, read by downloads
    // Guards evfCapacity, evfImageArray, evfImageHold and evfImageLength: fetches of one session
    // take turns.
    std::mutex evfMutex;
    // Owns the kept array; its last copy releases it (see canon_host_new_kept_array). A fetch's
    // answer may share it beyond the record's life.
    std::shared_ptr<void> evfImageHold;
    // The session's own reference to the camera, released with the record: its last user, so a
    // native still running on the session never calls EDSDK with a released reference.
    bool releaseCamera = false;

    ~CanonCameraData();
};

extern "C" {
JNIEXPORT void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
JNIEXPORT EdsError lockUI(CanonCameraData* record);
JNIEXPORT void unlockUI(CanonCameraData* record);
}

// The live session of a handle, or null for 0, an unknown or a closed handle, or (open_only) a
// session the camera has shut down.
std::shared_ptr<CanonCameraData> canon_session(jint handle, bool open_only = true);

// Host seam. Each host file defines these with the same names.

// Before the SDK thread starts: remember the running virtual machine, if the host has one.
void canon_host_find_vm();
// The upcalls to the session's Java object; a skipped upcall answers 0 (false, *made false).
jint canon_upcall_object_event(CanonCameraData* record, jint event, jint objectRef);
jint canon_upcall_property_event(CanonCameraData* record, jint event, jint propertyId, jint param);
jint canon_upcall_state_event(CanonCameraData* record, jint event, jint param);
bool canon_upcall_progress(CanonCameraData* record, jint percent, bool* made);
// A new kept live-view array of n bytes, or null when it cannot be made. *hold owns it: the last
// copy of *hold releases it (the JNI build deletes its global reference, the helper build frees it
// with freeByteArray), so replacing the record's hold releases an old array nobody answers with.
jbyteArray canon_host_new_kept_array(JNIEnv* env, jsize n, std::shared_ptr<void>* hold);
// The kept array to fill, with evfMutex held: `array` itself, unless the helper build is still
// sending it to another connection; then a new copy of it (same length, same bytes), which *hold
// then owns. Null when the copy cannot be made. The JNI build always answers `array`: Java shares
// the one array with the session.
jbyteArray canon_host_unshare_kept_array(JNIEnv* env, jbyteArray array, std::shared_ptr<void>* hold);
// The kept array as a fetch answers it. The answer stays valid after the native returns, even when
// the session is closed or another fetch replaces the array at that moment: the JNI build answers a
// new local reference; the helper build answers the array itself and holds it for the calling
// thread (the connection sending the reply) until its reply is out.
jbyteArray canon_host_answer_kept_array(JNIEnv* env, jbyteArray array,
                                        const std::shared_ptr<void>& hold);
// After a failed JNI allocation: clears the pending exception (an OutOfMemoryError), so the native
// answers null and makes its further JNI calls with nothing pending. Nothing to do in the helper.
void canon_host_clear_exception(JNIEnv* env);
// Lets go of the Java object when the record goes.
void canon_host_release_references(CanonCameraData* record);
