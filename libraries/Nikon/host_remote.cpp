// The helper process's host: no virtual machine; the camera-removed notice and progress are the
// Nikon channel's messages; a string array owns the strings set into it (freeStringArray frees them).
#include "Nikonjnilib.h"

#include "NikonRemote.h"

#include <cstdlib>

namespace nikon {

void nikon_host_find_vm() {}

void nikon_host_camera_removed(jobject) { NikonRemote_handleCameraRemoved(); }

void nikon_host_clear_exception(JNIEnv*) {}

jobjectArray nikon_host_new_string_array(JNIEnv* env, jsize n)
{
    return env->NewObjectArray(n, env->FindClass("java/lang/String"), nullptr);
}

// The array owns its strings: one replaced goes.
void nikon_host_set_string(JNIEnv* env, jobjectArray array, jsize index, const char* text)
{
    if (!array || !array->data || index < 0 || index >= array->length)
        return;
    jstring string = env->NewStringUTF(text);
    if (!string)
        return;
    std::free(static_cast<char**>(array->data)[index]);
    env->SetObjectArrayElement(array, index, string);
}

void nikon_host_progress(jobject, jint percent) { NikonRemote_progressCallback(percent); }

} // namespace nikon
