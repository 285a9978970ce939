#include "jvm_lookup.h"

#include <dlfcn.h>

#include <atomic>

JavaVM* find_created_java_vm()
{
    using GetCreatedVMs = jint (*)(JavaVM**, jsize, jsize*);
    static std::atomic<GetCreatedVMs> get_created{nullptr};
    GetCreatedVMs fn = get_created.load(std::memory_order_acquire);
    if (!fn) {
        fn = reinterpret_cast<GetCreatedVMs>(dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs"));
        if (!fn)
            return nullptr;
        get_created.store(fn, std::memory_order_release);
    }
    JavaVM* vms[2] = {nullptr, nullptr};
    jsize count = 0;
    if (fn(vms, 2, &count) != JNI_OK || count < 1)
        return nullptr;
    return vms[0];
}

JNIEnv* jni_env_for_thread(JavaVM* vm)
{
    if (!vm)
        return nullptr;
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK || !env) {
        env = nullptr;
        // Attached as a daemon: such a thread is never detached, and a non-daemon one would keep
        // the virtual machine from ending when the application's main method returns.
        if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK)
            return nullptr;
    }
    return env;
}
