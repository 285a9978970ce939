// Kept arrays of the JNI builds of the bridges: an array the bridge keeps between calls and answers
// again and again (a live-view frame, a capture frame), held through a global reference whose
// last holder lets go of it.
#pragma once

#include <jni.h>

#include <memory>

// Makes `local`, a new array's local reference (not null), a global reference that *hold owns, and
// deletes the local one. The last copy of *hold deletes the global reference, in the environment of
// the thread letting go (a Java thread in a native call, or a thread the SDK runs, attached on first
// use). Null, with *hold untouched, when the global reference or its holder cannot be made.
jobject jni_keep_array(JNIEnv* env, jobject local, std::shared_ptr<void>* hold);

// A kept array as a native answers it: a local reference of the caller's own (null for null). The
// JVM reads the answer after the native returns, when the kept global reference may already be gone.
inline jobject jni_answer_kept_array(JNIEnv* env, jobject array)
{
    return array ? env->NewLocalRef(array) : nullptr;
}
