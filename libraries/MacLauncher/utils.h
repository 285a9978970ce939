// The launcher's command line, heap size and environment: the options record the virtual machine
// is created with, the environment variables that carry the display name and dock icon, and the
// Java string array for the application's main.
#pragma once

#include <jni.h>

#include <cstdint>

struct VMLaunchOptions {
    JavaVMOption* jvmOptions; // the user's options ("-cp" rewritten), then -Xms, -Xmx, -Xdock:icon
    int32_t numOptions;
    char* mainClass; // with '/' in place of '.'
    char** appArgs;  // null when numArgs is 0
    int32_t numArgs;
};

// Reads `argv` (options, the main class, the application's arguments). Never returns null: a
// command-line error is written to standard error and ends the process with status -1.
VMLaunchOptions* NewVMLaunchOptions(int argc, const char* const* argv, int heapSizeMB,
                                    const char* dockIconPath);
void freeVMLaunchOptions(VMLaunchOptions* options); // null is ignored

// Heap size in MB from the host's free memory (launcher.cpp; the cap depends on the build).
int determineHeapSize(int use_quartz);

// Set APP_NAME_<pid> and APP_ICON_<pid>.
void setAppName(const char* name);
void setAppIcon(const char* path);

// A new String[] holding `strv`; null when the String class or the array cannot be made. Should a
// string not be made, the array comes back partly filled with a Java exception pending.
jobjectArray NewPlatformStringArray(JNIEnv* env, char** strv, int strc);
