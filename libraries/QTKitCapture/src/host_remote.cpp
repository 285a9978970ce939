// The helper process's host: no virtual machine; the upcalls are senders that write callback
// messages on the video capture callback connection, and the kept frame array is a remote array.
#include "QTKitCapturejnilib.h"

#include "QTKitRemote.h"

#include <new>

namespace qtkitcapture {

void HandleStatus(JNIEnv*, jobject, jint status) { QTKitRemote_handleStatusEvent(status); }

void HandleProgress(JNIEnv*, jobject, jint percent) { QTKitRemote_handleProgress(percent); }

namespace {

// The array the calling connection thread last answered with: it stays alive while the connection
// sends it, whatever happens to the camera meanwhile, and goes with the thread's next answer.
thread_local std::shared_ptr<void> t_answered;

void free_kept_array(void* array) { freeIntArray(static_cast<RemoteArray*>(array)); }

} // namespace

// The array is the camera's own: the channel sends it and leaves it alone.
jintArray host_new_kept_array(JNIEnv* env, jsize n, std::shared_ptr<void>* hold)
{
    jintArray array = env->NewIntArray(n);
    if (!array)
        return nullptr;
    try {
        *hold = std::shared_ptr<void>(array, free_kept_array);
    } catch (const std::bad_alloc&) {
        freeIntArray(array);
        return nullptr;
    }
    return array;
}

jintArray host_hand_out(JNIEnv*, jintArray array, const std::shared_ptr<void>& hold)
{
    t_answered = array ? hold : nullptr;
    return array;
}

} // namespace qtkitcapture
