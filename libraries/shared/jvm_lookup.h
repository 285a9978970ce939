// Finding the running Java virtual machine and a JNI environment for the calling thread, for the
// JNI builds of the bridges and their log routine.
#pragma once

#include <jni.h>

// The first Java virtual machine created in this process, or null while there is none. The JVM's
// own invocation function is looked up in the process at run time, so a library that is loaded
// without a JVM (a plain C++ program) simply finds none.
JavaVM* find_created_java_vm();

// The calling thread's environment: GetEnv with JNI 1.2, else AttachCurrentThreadAsDaemon (the thread
// stays attached). Null when vm is null or both fail.
JNIEnv* jni_env_for_thread(JavaVM* vm);
