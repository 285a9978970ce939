// libFrameGrab's host: the Java virtual machine. Upcalls go to the Java object of the native that
// makes them, on the caller's thread.
#include "QTKitCapturejnilib.h"

#include "jvm_lookup.h"

#include <new>

namespace qtkitcapture {

namespace {

// Looks the method up on the object's class at every call, calls it with the integer and clears
// whatever it throws. A missing method (whose look-up raises NoSuchMethodError) is no call.
void call_int_method(JNIEnv* env, jobject obj, const char* name, jint value)
{
    if (!env || !obj)
        return;
    jclass cls = env->GetObjectClass(obj);
    jmethodID method = cls ? env->GetMethodID(cls, name, "(I)I") : nullptr;
    if (env->ExceptionCheck())
        env->ExceptionClear();
    if (cls)
        env->DeleteLocalRef(cls);
    if (!method)
        return;
    env->CallIntMethod(obj, method, value);
    if (env->ExceptionCheck())
        env->ExceptionClear();
}

} // namespace

void HandleStatus(JNIEnv* env, jobject obj, jint status)
{
    call_int_method(env, obj, "StatusCallback", status);
}

void HandleProgress(JNIEnv* env, jobject obj, jint percent)
{
    call_int_method(env, obj, "ProgressCallback", percent);
}

namespace {

// The last holder of a kept array lets go of it on a Java thread in a native call (a frame read, a
// release), whose environment this finds.
void delete_global(void* ref)
{
    if (JNIEnv* env = jni_env_for_thread(find_created_java_vm()))
        env->DeleteGlobalRef(static_cast<jobject>(ref));
}

} // namespace

jintArray host_new_kept_array(JNIEnv* env, jsize n, std::shared_ptr<void>* hold)
{
    jintArray local = env->NewIntArray(n);
    jobject global = local && !env->ExceptionCheck() ? env->NewGlobalRef(local) : nullptr;
    if (local)
        env->DeleteLocalRef(local);
    if (!global)
        return nullptr;
    try {
        *hold = std::shared_ptr<void>(global, delete_global);
    } catch (const std::bad_alloc&) {
        env->DeleteGlobalRef(global);
        return nullptr;
    }
    return static_cast<jintArray>(global);
}

jintArray host_hand_out(JNIEnv* env, jintArray array, const std::shared_ptr<void>&)
{
    // A local reference of the caller's own: the JVM reads the answer after the native returns,
    // when the camera's global reference may already be gone.
    return array ? static_cast<jintArray>(env->NewLocalRef(array)) : nullptr;
}

} // namespace qtkitcapture
