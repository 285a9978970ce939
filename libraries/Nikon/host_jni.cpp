// libMaidLink's host: the Java virtual machine. The camera-removed notice calls
// cameraRemovedCallback on the module's Java object, inside that object's monitor; progress calls
// its progressCallback.
#include "Nikonjnilib.h"

#include "jvm_lookup.h"

#include <atomic>

namespace nikon {

namespace {

// The library's virtual machine, set at start-up; separate from the log routine's own.
std::atomic<JavaVM*> g_vm{nullptr};

void clear_exception(JNIEnv* env)
{
    if (env->ExceptionCheck())
        env->ExceptionClear();
}

// The calling thread's JNI environment, attaching the thread if needed (it stays attached); null
// while no virtual machine is known. Every upcall of this bridge is made on a thread that called
// one of its natives, which the virtual machine has attached already; a thread the bridge had to
// attach itself would be attached as a daemon (jvm_lookup.h): never detached, a non-daemon thread
// would keep DestroyJavaVM, and so the application's exit, waiting for ever.
JNIEnv* JNI_GetEnv() { return jni_env_for_thread(g_vm.load()); }

} // namespace

void nikon_host_find_vm()
{
    if (JavaVM* vm = find_created_java_vm())
        g_vm.store(vm);
}

void nikon_host_camera_removed(jobject javaRef)
{
    JNIEnv* env = JNI_GetEnv();
    if (!env || !javaRef)
        return;
    if (env->MonitorEnter(javaRef) != JNI_OK)
        return;
    jclass cls = env->GetObjectClass(javaRef);
    jmethodID method = cls ? env->GetMethodID(cls, "cameraRemovedCallback", "()V") : nullptr;
    clear_exception(env); // no such method: nothing to call
    if (method)
        env->CallVoidMethod(javaRef, method);
    clear_exception(env);
    if (cls)
        env->DeleteLocalRef(cls);
    env->MonitorExit(javaRef);
}

void nikon_host_clear_exception(JNIEnv* env) { clear_exception(env); }

jobjectArray nikon_host_new_string_array(JNIEnv* env, jsize n)
{
    jclass cls = env->FindClass("java/lang/String");
    jstring empty = cls ? env->NewStringUTF("") : nullptr;
    jobjectArray array = empty ? env->NewObjectArray(n, cls, empty) : nullptr;
    if (!array)
        clear_exception(env);
    if (empty)
        env->DeleteLocalRef(empty);
    if (cls)
        env->DeleteLocalRef(cls);
    return array;
}

void nikon_host_set_string(JNIEnv* env, jobjectArray array, jsize index, const char* text)
{
    jstring string = env->NewStringUTF(text);
    if (!string) {
        clear_exception(env);
        return;
    }
    env->SetObjectArrayElement(array, index, string);
    env->DeleteLocalRef(string);
}

void nikon_host_progress(jobject javaRef, jint percent)
{
    JNIEnv* env = JNI_GetEnv();
    if (!env || !javaRef)
        return;
    jclass cls = env->GetObjectClass(javaRef);
    jmethodID method = cls ? env->GetMethodID(cls, "progressCallback", "(I)Z") : nullptr;
    clear_exception(env); // no such method: nothing to call
    if (method)
        env->CallBooleanMethod(javaRef, method, percent); // the answer is not used
    clear_exception(env);
    if (cls)
        env->DeleteLocalRef(cls);
}

} // namespace nikon
