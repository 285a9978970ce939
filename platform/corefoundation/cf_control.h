// Test control of the Core Foundation stand-in.
#pragma once

// Makes the bundle with this identifier exist at `path` (a folder), or, with a null path, not exist.
// Takes precedence over the environment (CF_JAVAVM_FRAMEWORK for "com.apple.JavaVM").
void CFControlSetBundlePath(const char* identifier, const char* path);
