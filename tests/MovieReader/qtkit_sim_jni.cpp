// Test support library for the Java tests: the QTKit stand-in's control interface.
#include <jni.h>

#include "qtkit/control.h"

extern "C" {

JNIEXPORT jlong JNICALL Java_com_brelon_sim_QTKitSim_lastOpenThread(JNIEnv*, jclass)
{
    return jlong(qtkit_control::lastOpenThread());
}

JNIEXPORT jlong JNICALL Java_com_brelon_sim_QTKitSim_currentThread(JNIEnv*, jclass)
{
    return jlong(qtkit_control::currentThread());
}

} // extern "C"
