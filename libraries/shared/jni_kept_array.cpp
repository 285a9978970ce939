/*
 * Makes a new array's local reference global and hands ownership to a shared_ptr, whose deleter
 * finds the JVM and the releasing thread's environment.
 */
#include "jni_kept_array.h"

#include "jvm_lookup.h"

#include <new>

namespace {

void delete_global(void* ref)
{
    if (JNIEnv* env = jni_env_for_thread(find_created_java_vm()))
        env->DeleteGlobalRef(static_cast<jobject>(ref));
}

} // namespace

jobject jni_keep_array(JNIEnv* env, jobject local, std::shared_ptr<void>* hold)
{
    // With an exception pending no global reference is made; the local reference is deleted either
    // way.
    jobject global = env->ExceptionCheck() ? nullptr : env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    if (!global)
        return nullptr;
    try {
        *hold = std::shared_ptr<void>(global, delete_global);
    } catch (const std::bad_alloc&) {
        env->DeleteGlobalRef(global);
        return nullptr;
    }
    return global;
}
