// kvel_log: the one log routine of the camera bridges.
//
// Each JNI library (libEosLink, libMaidLink, libFrameGrab) links the JNI form (kvel_log_jni.cpp),
// which hands each line to info() of the Java logger "Fennor". The helper process links the console
// form (kvel_log_console.cpp), which writes a time-stamped line to standard output. The bridges call
// it through their own printf-style `debug`.
#pragma once

#include <cstdarg>

extern "C" {
__attribute__((visibility("default"), format(printf, 2, 0))) void
kvel_log(const char* tag, const char* format, va_list args);
}
