// libEosLink's host: the Java virtual machine. Upcalls go to the session's Java object, on whatever
// thread raises them (usually the EDSDK thread, attached on first use and never detached).
#include "CanonEdsjnilib.h"

#include "jvm_lookup.h"

#include <atomic>

namespace {
// The virtual machine upcalls attach to; separate from the log routine's own.
std::atomic<JavaVM*> g_vm{nullptr};
} // namespace

void canon_host_find_vm()
{
    if (JavaVM* vm = find_created_java_vm())
        g_vm.store(vm);
}

// The calling thread's JNI environment, attaching the thread if needed; null without a VM.
JNIEnv* JNI_GetEnv() { return jni_env_for_thread(g_vm.load()); }
