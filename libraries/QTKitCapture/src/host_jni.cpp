// libFrameGrab's host: the Java virtual machine. Upcalls go to the Java object of the native that
// makes them, on the caller's thread.
#include "QTKitCapturejnilib.h"

#include "jni_kept_array.h"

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

jintArray host_new_kept_array(JNIEnv* env, jsize n, std::shared_ptr<void>* hold)
{
    jintArray local = env->NewIntArray(n);
    return local ? static_cast<jintArray>(jni_keep_array(env, local, hold)) : nullptr;
}

jintArray host_unshare_kept_array(JNIEnv*, jintArray array, std::shared_ptr<void>*)
{
    return array;
}

jintArray host_hand_out(JNIEnv* env, jintArray array, const std::shared_ptr<void>&)
{
    return static_cast<jintArray>(jni_answer_kept_array(env, array));
}

} // namespace qtkitcapture
