// The Canon bridge's records and the seam between its logic (CanonEdsjnilib.cpp, the same source in
// both builds) and its host: the Java virtual machine in libEosLink (host_jni.cpp), the helper
// process's remote environment in the helper build (host_remote.cpp).
#pragma once

#include <jni.h>

#include "edsdk.h"

#include <cstdint>

extern "C" {
JNIEXPORT void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

// Host seam. Each host file defines these with the same names.

// Before the SDK thread starts: remember the running virtual machine, if the host has one.
void canon_host_find_vm();
