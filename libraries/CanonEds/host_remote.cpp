// The helper process's host: no virtual machine; every upcall is a sender that writes a callback
// message on the Canon callback connection, and the EDSDK handlers then answer 0.
#include "CanonEdsjnilib.h"

#include "CanonRemote.h"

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
jbyteArray canon_host_new_kept_array(JNIEnv* env, jsize n) { return env->NewByteArray(n); }

void canon_host_release_kept_array(JNIEnv*, jbyteArray array) { freeByteArray(array); }

void canon_host_release_references(CanonCameraData* record)
{
    freeByteArray(record->evfImageArray);
    record->evfImageArray = nullptr;
    record->javaRef = nullptr; // the environment itself, nothing to free
}
