// The helper process's host: no virtual machine; the upcalls are senders that write callback
// messages on the video capture callback connection, and the kept frame array is a remote array.
#include "QTKitCapturejnilib.h"

#include "QTKitRemote.h"

namespace qtkitcapture {

void HandleStatus(JNIEnv*, jobject, jint status) { QTKitRemote_handleStatusEvent(status); }

void HandleProgress(JNIEnv*, jobject, jint percent) { QTKitRemote_handleProgress(percent); }

// The array is the camera's own: the channel sends it and leaves it alone.
jintArray host_new_kept_array(JNIEnv* env, jsize n) { return env->NewIntArray(n); }

void host_release_kept_array(JNIEnv*, jintArray array) { freeIntArray(array); }

jintArray host_hand_out(JNIEnv*, jintArray array) { return array; }

} // namespace qtkitcapture
