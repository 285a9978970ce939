// JNI form of kvel_log: one line per call, "<tag>: <message>", handed to info() of the Java logger
// named "Fennor". Each JNI library links its own copy and so keeps its own state.
#include "kvel_log.h"
#include "jvm_lookup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<JavaVM*> g_vm{nullptr};
std::atomic<jobject> log_obj{nullptr};
std::atomic<jmethodID> log_mid{nullptr};

constexpr size_t kLineSize = 256;
constexpr size_t kMessageLimit = 220; // with the terminator: at most 219 bytes of message

bool cleared_exception(JNIEnv* env)
{
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return true;
    }
    return false;
}

// Logger.getLogger finds its caller on the Java stack, and current JDKs refuse the call from a thread
// that has no Java frame (the EDSDK thread, a program that created the virtual machine itself).
// There the logger is taken from the LogManager, which knows it once anyone has asked for it.
jobject existing_logger(JNIEnv* env, jstring name)
{
    jclass manager_class = env->FindClass("java/util/logging/LogManager");
    if (cleared_exception(env) || !manager_class)
        return nullptr;
    jobject logger = nullptr;
    jmethodID get_manager = env->GetStaticMethodID(manager_class, "getLogManager",
                                                   "()Ljava/util/logging/LogManager;");
    jmethodID get_logger = env->GetMethodID(manager_class, "getLogger",
                                            "(Ljava/lang/String;)Ljava/util/logging/Logger;");
    if (!cleared_exception(env) && get_manager && get_logger) {
        jobject manager = env->CallStaticObjectMethod(manager_class, get_manager);
        if (!cleared_exception(env) && manager) {
            logger = env->CallObjectMethod(manager, get_logger, name);
            if (cleared_exception(env))
                logger = nullptr;
            env->DeleteLocalRef(manager);
        }
    }
    env->DeleteLocalRef(manager_class);
    return logger;
}

// Looks up the logger and its info method. False drops the current line; the next call tries again.
bool set_up_logger(JNIEnv* env)
{
    jclass cls = env->FindClass("java/util/logging/Logger");
    if (cleared_exception(env) || !cls) {
        std::puts("kvel_log: class java/util/logging/Logger not found");
        return false;
    }
    jmethodID get_logger = env->GetStaticMethodID(cls, "getLogger",
                                                  "(Ljava/lang/String;)Ljava/util/logging/Logger;");
    if (cleared_exception(env) || !get_logger) {
        std::puts("kvel_log: getLogger method lookup failed");
        env->DeleteLocalRef(cls);
        return false;
    }
    jstring name = env->NewStringUTF("Fennor");
    jobject logger = name ? env->CallStaticObjectMethod(cls, get_logger, name) : nullptr;
    if (cleared_exception(env) || !logger)
        logger = name ? existing_logger(env, name) : nullptr;
    if (!logger) {
        std::puts("kvel_log: getLogger call failed");
        if (name)
            env->DeleteLocalRef(name);
        env->DeleteLocalRef(cls);
        return false;
    }
    env->DeleteLocalRef(name);
    jmethodID info = env->GetMethodID(cls, "info", "(Ljava/lang/String;)V");
    if (cleared_exception(env) || !info) {
        std::puts("info method lookup failed");
        env->DeleteLocalRef(logger);
        env->DeleteLocalRef(cls);
        return false;
    }
    log_mid.store(info, std::memory_order_release);
    jobject global = env->NewGlobalRef(logger);
    env->DeleteLocalRef(logger);
    env->DeleteLocalRef(cls);
    if (!global)
        return false;
    log_obj.store(global, std::memory_order_release);
    return true;
}

} // namespace

extern "C" void kvel_log(const char* tag, const char* format, va_list args)
{
    JavaVM* vm = g_vm.load(std::memory_order_acquire);
    if (!vm) {
        vm = find_created_java_vm();
        if (!vm)
            return;
        g_vm.store(vm, std::memory_order_release);
    }
    JNIEnv* env = jni_env_for_thread(vm);
    if (!env)
        return;
    if (!log_obj.load(std::memory_order_acquire) || !log_mid.load(std::memory_order_acquire)) {
        if (!set_up_logger(env))
            return;
    }

    char line[kLineSize];
    int prefix = std::snprintf(line, sizeof line, "%s: ", tag ? tag : "");
    size_t used = std::min(static_cast<size_t>(std::max(prefix, 0)), sizeof line - 1);
    size_t room = std::min(kMessageLimit, sizeof line - used);
    std::vsnprintf(line + used, room, format, args);
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n')
        line[length - 1] = '\0';

    jstring text = env->NewStringUTF(line);
    if (text) {
        env->CallVoidMethod(log_obj.load(std::memory_order_acquire),
                            log_mid.load(std::memory_order_acquire), text);
        env->DeleteLocalRef(text);
    }
    cleared_exception(env);
}
