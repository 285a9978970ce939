// libEosLink's host: the Java virtual machine. Upcalls go to the session's Java object, on whatever
// thread raises them (usually the EDSDK thread, attached on first use and never detached).
#include "CanonEdsjnilib.h"

#include "jni_kept_array.h"
#include "jvm_lookup.h"

#include <atomic>
#include <cstdarg>

namespace {

// The virtual machine upcalls attach to; separate from the log routine's own.
std::atomic<JavaVM*> g_vm{nullptr};

bool clear_exception(JNIEnv* env)
{
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionClear();
    return true;
}

// Looks the method up on the object's class at every call, as the application may load another
// class for the same object; false when there is no environment, object or method.
bool find_upcall(CanonCameraData* record, const char* name, const char* signature, JNIEnv** env,
                 jmethodID* method);

} // namespace

void canon_host_find_vm()
{
    if (JavaVM* vm = find_created_java_vm())
        g_vm.store(vm);
}

// The calling thread's JNI environment, attaching the thread if needed; null without a VM.
__attribute__((visibility("hidden"))) JNIEnv* JNI_GetEnv()
{
    return jni_env_for_thread(g_vm.load());
}

namespace {

bool find_upcall(CanonCameraData* record, const char* name, const char* signature, JNIEnv** env,
                 jmethodID* method)
{
    *env = JNI_GetEnv();
    if (!*env || !record->javaRef)
        return false;
    jclass cls = (*env)->GetObjectClass(record->javaRef);
    *method = cls ? (*env)->GetMethodID(cls, name, signature) : nullptr;
    clear_exception(*env);
    if (cls)
        (*env)->DeleteLocalRef(cls);
    return *method != nullptr;
}

jint call_int(CanonCameraData* record, const char* name, const char* signature, ...)
{
    JNIEnv* env;
    jmethodID method;
    if (!find_upcall(record, name, signature, &env, &method))
        return 0;
    va_list args;
    va_start(args, signature);
    jint result = env->CallIntMethodV(record->javaRef, method, args);
    va_end(args);
    clear_exception(env);
    return result;
}

} // namespace

jint canon_upcall_object_event(CanonCameraData* record, jint event, jint objectRef)
{
    return call_int(record, "handleObjectEvent", "(III)I", record->handle, event, objectRef);
}

jint canon_upcall_property_event(CanonCameraData* record, jint event, jint propertyId, jint param)
{
    return call_int(record, "handlePropertyEvent", "(IIII)I", record->handle, event, propertyId,
                    param);
}

jint canon_upcall_state_event(CanonCameraData* record, jint event, jint param)
{
    return call_int(record, "handleStateEvent", "(III)I", record->handle, event, param);
}

bool canon_upcall_progress(CanonCameraData* record, jint percent, bool* made)
{
    JNIEnv* env;
    jmethodID method;
    *made = find_upcall(record, "progressCallback", "(II)Z", &env, &method);
    if (!*made)
        return false;
    jboolean cancel = env->CallBooleanMethod(record->javaRef, method, record->handle, percent);
    clear_exception(env);
    return cancel;
}

namespace {

// The environment of the calling thread for letting go of references, wherever the last holder of
// a record lets go (a Java thread, the EDSDK thread).
JNIEnv* release_env()
{
    JavaVM* vm = g_vm.load();
    return jni_env_for_thread(vm ? vm : find_created_java_vm());
}

} // namespace

jbyteArray canon_host_new_kept_array(JNIEnv* env, jsize n, std::shared_ptr<void>* hold)
{
    jbyteArray local = env->NewByteArray(n);
    if (!local) {
        clear_exception(env); // OutOfMemoryError: the fetch answers without a new array
        return nullptr;
    }
    return static_cast<jbyteArray>(jni_keep_array(env, local, hold));
}

jbyteArray canon_host_unshare_kept_array(JNIEnv*, jbyteArray array, std::shared_ptr<void>*)
{
    return array;
}

jbyteArray canon_host_answer_kept_array(JNIEnv* env, jbyteArray array, const std::shared_ptr<void>&)
{
    return static_cast<jbyteArray>(jni_answer_kept_array(env, array));
}

void canon_host_clear_exception(JNIEnv* env) { clear_exception(env); }

void canon_host_release_references(CanonCameraData* record)
{
    if (!record->javaRef)
        return;
    if (JNIEnv* env = release_env())
        env->DeleteGlobalRef(record->javaRef);
    record->javaRef = nullptr;
}
