/*
 * Builds the launcher's VMLaunchOptions from the command line. Leading arguments that start with
 * '-' become virtual-machine options, with "-cp" and the argument after it turned into one
 * -Djava.class.path= option. Heap and dock-icon options are appended to these. The next argument
 * is the main class and the rest are the application's arguments. Strings are collected in
 * CoreFoundation arrays and come out as malloc'd UTF-8 copies that freeVMLaunchOptions frees. The
 * file also sets per-process environment variables for the name and icon, and turns the arguments
 * into a Java String array after converting them to modified UTF-8.
 */
#include "utils.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CoreFoundation.h"

namespace {

CFStringRef newUtf8String(const char* text)
{
    CFMutableStringRef string = CFStringCreateMutable(kCFAllocatorDefault, 0);
    CFStringAppendCString(string, text, kCFStringEncodingUTF8);
    return string;
}

// The string as a new UTF-8 C string, or null when it cannot be converted.
char* newUtf8Copy(CFStringRef string)
{
    // Room for the worst-case UTF-8 size of the string plus one byte for the terminating zero.
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string),
                                                     kCFStringEncodingUTF8) +
        1;
    auto* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (buffer && CFStringGetCString(string, buffer, size, kCFStringEncodingUTF8))
        return buffer;
    std::free(buffer);
    return nullptr;
}

// Ends the process with status -1, so callers never see it return.
void fail(const char* message)
{
    std::fprintf(stderr, "[JavaAppLauncher Error] %s\n", message);
    std::exit(-1);
}

// UTF-8 as Java's modified UTF-8, which NewStringUTF reads: a character beyond U+FFFF becomes its
// two surrogates of three bytes each, and a zero byte (never in a C string) needs nothing.
std::string toModifiedUtf8(const char* text)
{
    std::string out;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
        // Only a four-byte lead (11110xxx) followed by three continuation bytes is converted; a
        // terminating zero fails the continuation test, so the check never reads past the end.
        if ((p[0] & 0xF8) == 0xF0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
            (p[3] & 0xC0) == 0x80) {
            char32_t cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                (p[3] & 0x3Fu);
            // Example: U+1F600 gives cp 0xF600, so the surrogates are 0xD83D and 0xDE00, written
            // as ED A0 BD and ED B8 80.
            cp -= 0x10000;
            for (char32_t unit : {0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)}) {
                out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
                out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            }
            p += 4;
        } else {
            // All other bytes, malformed sequences included, are copied unchanged.
            out.push_back(static_cast<char>(*p++));
        }
    }
    return out;
}

void setProcessVariable(const char* prefix, const char* value)
{
    char name[64];
    // The name is the prefix and the process id, e.g. "APP_NAME_" and pid 1234 give
    // "APP_NAME_1234".
    std::snprintf(name, sizeof name, "%s%ld", prefix, static_cast<long>(getpid()));
    setenv(name, value, 1);
}

} // namespace

VMLaunchOptions* NewVMLaunchOptions(int argc, const char* const* argv, int heapSizeMB,
                                    const char* dockIconPath)
{
    CFMutableArrayRef options = CFArrayCreateMutable(kCFAllocatorDefault, 0,
                                                     &kCFTypeArrayCallBacks);
    CFMutableArrayRef args = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);

    int i = 1;
    // Options are only the leading '-' arguments; the first argument without '-' is taken as the
    // main class.
    while (i < argc && argv[i][0] == '-') {
        CFMutableStringRef option = CFStringCreateMutable(kCFAllocatorDefault, 0);
        CFStringAppendCString(option, argv[i], kCFStringEncodingUTF8);
        ++i;
        // Anchored, so only an option starting with "-cp" is rewritten; "-cp" "a.jar" becomes
        // "-Djava.class.path=a.jar".
        if (CFStringFindAndReplace(option, CFSTR("-cp"), CFSTR("-Djava.class.path="),
                                   CFRangeMake(0, CFStringGetLength(option)),
                                   kCFCompareAnchored) > 0) {
            // With "-cp" last, option parsing stops; no main class then remains, so the check
            // below ends the process.
            if (i >= argc) {
                std::fprintf(stderr, "[JavaAppLauncher Error] Error parsing class path.\n");
                CFRelease(option);
                break;
            }
            CFStringAppendCString(option, argv[i++], kCFStringEncodingUTF8);
        }
        CFArrayAppendValue(options, option);
        CFRelease(option);
    }

    char heapOption[32];
    for (const char* format : {"-Xms%dm", "-Xmx%dm"}) {
        // Both formats use the same size, e.g. 372 gives -Xms372m and -Xmx372m, so the initial
        // heap equals the maximum.
        std::snprintf(heapOption, sizeof heapOption, format, heapSizeMB);
        CFStringRef option = newUtf8String(heapOption);
        CFArrayAppendValue(options, option);
        CFRelease(option);
    }
    std::string dockIconArg = std::string("-Xdock:icon=") + dockIconPath;
    CFStringRef dockOption = newUtf8String(dockIconArg.c_str());
    CFArrayAppendValue(options, dockOption);
    CFRelease(dockOption);
    std::printf("dockIconArg = %s\n", dockIconArg.c_str());

    if (i >= argc)
        fail("Error, no main class specified.");
    // Dots become slashes, e.g. "com.example.Main" becomes "com/example/Main", the form FindClass
    // takes.
    char* mainClass = strdup(argv[i++]);
    for (char* c = mainClass; *c; ++c)
        if (*c == '.')
            *c = '/';
    std::printf("main class '%s'\n", mainClass);

    for (; i < argc; ++i) {
        CFStringRef arg = newUtf8String(argv[i]);
        CFArrayAppendValue(args, arg);
        CFRelease(arg);
    }

    // calloc zeroes the record, so jvmOptions and appArgs stay null when their counts are 0.
    auto* record = static_cast<VMLaunchOptions*>(std::calloc(1, sizeof(VMLaunchOptions)));
    record->mainClass = mainClass;
    record->numOptions = static_cast<int32_t>(CFArrayGetCount(options));
    if (record->numOptions > 0)
        record->jvmOptions = static_cast<JavaVMOption*>(
            std::calloc(static_cast<size_t>(record->numOptions), sizeof(JavaVMOption)));
    for (int32_t k = 0; k < record->numOptions; ++k) {
        record->jvmOptions[k].optionString = newUtf8Copy(
            static_cast<CFStringRef>(CFArrayGetValueAtIndex(options, k)));
        if (!record->jvmOptions[k].optionString)
            fail("Error parsing JVM options.");
    }
    record->numArgs = static_cast<int32_t>(CFArrayGetCount(args));
    if (record->numArgs > 0)
        record->appArgs = static_cast<char**>(
            std::calloc(static_cast<size_t>(record->numArgs), sizeof(char*)));
    for (int32_t k = 0; k < record->numArgs; ++k) {
        record->appArgs[k] = newUtf8Copy(static_cast<CFStringRef>(CFArrayGetValueAtIndex(args, k)));
        if (!record->appArgs[k])
            fail("Error parsing args.");
    }

    CFRelease(options);
    CFRelease(args);
    return record;
}

void freeVMLaunchOptions(VMLaunchOptions* options)
{
    if (!options)
        return;
    for (int32_t k = 0; k < options->numOptions; ++k) {
        std::free(options->jvmOptions[k].optionString);
        std::free(options->jvmOptions[k].extraInfo);
    }
    std::free(options->jvmOptions);
    for (int32_t k = 0; k < options->numArgs; ++k)
        std::free(options->appArgs[k]);
    std::free(options->appArgs);
    std::free(options->mainClass);
    std::free(options);
}

void setAppName(const char* name) { setProcessVariable("APP_NAME_", name); }

void setAppIcon(const char* path)
{
    std::printf("Setting app icon to %s for process %ld\n", path, static_cast<long>(getpid()));
    setProcessVariable("APP_ICON_", path);
}

jobjectArray NewPlatformStringArray(JNIEnv* env, char** strv, int strc)
{
    jclass stringClass = env->FindClass("java/lang/String");
    if (!stringClass)
        return nullptr;
    // Every element starts null; the loop fills them in order.
    jobjectArray array = env->NewObjectArray(strc, stringClass, nullptr);
    env->DeleteLocalRef(stringClass);
    if (!array)
        return nullptr;
    for (int k = 0; k < strc; ++k) {
        jstring string = env->NewStringUTF(toModifiedUtf8(strv[k]).c_str());
        // Stopping here leaves the remaining elements null with the exception from NewStringUTF
        // pending, which callers must check.
        if (!string)
            break;
        env->SetObjectArrayElement(array, k, string);
        // Each string's local reference is dropped once stored, so a long argument list does not
        // pile up local references.
        env->DeleteLocalRef(string);
    }
    return array;
}
