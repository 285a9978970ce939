// The helper process's host: no virtual machine; every upcall is a sender that writes a callback
// message on the Canon callback connection, and the EDSDK handlers then answer 0.
#include "CanonEdsjnilib.h"

#include "CanonRemote.h"

#include <memory>
#include <new>

void canon_host_find_vm() {}

jint canon_upcall_object_event(CanonCameraData* record, jint event, jint objectRef)
{
    CanonRemote_handleObjectEvent(record->handle, event, objectRef);
    return 0;
}

jint canon_upcall_property_event(CanonCameraData* record, jint event, jint propertyId, jint param)
{
    CanonRemote_handlePropertyEvent(record->handle, event, propertyId, param);
    return 0;
}

jint canon_upcall_state_event(CanonCameraData* record, jint event, jint param)
{
    CanonRemote_handleStateEvent(record->handle, event, param);
    return 0;
}

bool canon_upcall_progress(CanonCameraData* record, jint percent, bool* made)
{
    CanonRemote_progressCallback(record->handle, percent);
    *made = false; // nothing answers: a download is never cancelled from here
    return false;
}

namespace {

// The array the calling connection thread last answered with: it stays alive while the connection
// sends it, whatever happens to the session meanwhile, and goes with the thread's next answer.
thread_local std::shared_ptr<void> t_answered;

void free_kept_array(void* array) { freeByteArray(static_cast<RemoteArray*>(array)); }

} // namespace

// The array is the session's own: the channel sends it and leaves it alone.
jbyteArray canon_host_new_kept_array(JNIEnv* env, jsize n, std::shared_ptr<void>* hold)
{
    jbyteArray array = env->NewByteArray(n);
    if (!array)
        return nullptr;
    try {
        *hold = std::shared_ptr<void>(array, free_kept_array);
    } catch (const std::bad_alloc&) {
        freeByteArray(array);
        return nullptr;
    }
    return array;
}

jbyteArray canon_host_answer_kept_array(JNIEnv*, jbyteArray array,
                                        const std::shared_ptr<void>& hold)
{
    t_answered = hold;
    return array;
}

void canon_host_clear_exception(JNIEnv*) {}

void canon_host_release_references(CanonCameraData* record)
{
    record->javaRef = nullptr; // the environment itself, nothing to free
}
