// The helper process's host: no virtual machine; the upcalls are senders that write callback
// messages on the video capture callback connection, and the kept frame array is a remote array.
#include "QTKitCapturejnilib.h"

#include "KeptArray.h"
#include "QTKitRemote.h"

namespace qtkitcapture {

void HandleStatus(JNIEnv*, jobject, jint status) { QTKitRemote_handleStatusEvent(status); }

void HandleProgress(JNIEnv*, jobject, jint percent) { QTKitRemote_handleProgress(percent); }

// The array is the camera's own: the channel sends it and leaves it alone.
jintArray host_new_kept_array(JNIEnv*, jsize n, std::shared_ptr<void>* hold)
{
    return newKeptArray(n, sizeof(jint), hold);
}

jintArray host_unshare_kept_array(JNIEnv*, jintArray array, std::shared_ptr<void>* hold)
{
    return unshareKeptArray(array, sizeof(jint), hold);
}

// Held for the calling connection until its reply is out (see KeptArray.h).
jintArray host_hand_out(JNIEnv*, jintArray array, const std::shared_ptr<void>& hold)
{
    return answerKeptArray(array, hold);
}

} // namespace qtkitcapture
