// The helper process's host: no virtual machine; every upcall is a sender that writes a callback
// message on the Canon callback connection, and the EDSDK handlers then answer 0.
#include "CanonEdsjnilib.h"

#include "CanonRemote.h"
#include "KeptArray.h"

#include <memory>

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

// The array is the session's own: the channel sends it and leaves it alone.
jbyteArray canon_host_new_kept_array(JNIEnv*, jsize n, std::shared_ptr<void>* hold)
{
    return newKeptArray(n, 1, hold);
}

jbyteArray canon_host_unshare_kept_array(JNIEnv*, jbyteArray array, std::shared_ptr<void>* hold)
{
    return unshareKeptArray(array, 1, hold);
}

// Held for the calling connection until its reply is out (see KeptArray.h).
jbyteArray canon_host_answer_kept_array(JNIEnv*, jbyteArray array,
                                        const std::shared_ptr<void>& hold)
{
    return answerKeptArray(array, hold);
}

void canon_host_clear_exception(JNIEnv*) {}

void canon_host_release_references(CanonCameraData* record)
{
    record->javaRef = nullptr; // the environment itself, nothing to free
}
