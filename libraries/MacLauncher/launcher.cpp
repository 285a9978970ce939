// The launcher: the main thread prepares the options and keeps the run loop turning; a second
// thread creates the Java virtual machine and runs the application's main class.
//
// Build settings: LAUNCHER_JAVA_VERSION (the Java version probed and published) and, in the build
// standing for the 32-bit program, LAUNCHER_HEAP_CAP_MB (the cap on the free-memory figure).
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CoreFoundation.h"
#include "appkit.h"
#include "mach_host.h"
#include "utils.h"

namespace {

constexpr const char* kJavaVersion = LAUNCHER_JAVA_VERSION;
constexpr const char* kJavaDownloadPage = "https://www.java.com/download";

// The libjvm of the JDK the launcher was built with, and where Debian keeps its default JDK.
constexpr const char* kJvmLibraries[] = {LAUNCHER_JVM_LIBRARY,
                                         "/usr/lib/jvm/default-java/lib/server/libjvm.so"};

// Where the two threads meet. The virtual-machine thread sets the flag, then publishes its address
// (release); the main thread reads the flag only after it has seen the address (acquire).
int _jvm_initialized = 0;
std::atomic<int*> jvm_initialized{nullptr};

void publishStartupOutcome()
{
    jvm_initialized.store(&_jvm_initialized, std::memory_order_release);
}

using CreateJavaVMFunction = jint (*)(JavaVM**, void**, void*);

// Loaded with RTLD_GLOBAL so that JNI libraries the application loads later find the virtual
// machine's JNI_GetCreatedJavaVMs.
CreateJavaVMFunction loadJavaVM()
{
    std::string errors;
    for (const char* path : kJvmLibraries) {
        if (void* library = dlopen(path, RTLD_NOW | RTLD_GLOBAL))
            return reinterpret_cast<CreateJavaVMFunction>(dlsym(library, "JNI_CreateJavaVM"));
        errors += dlerror();
        errors += '\n';
    }
    std::fprintf(stderr, "%s", errors.c_str());
    return nullptr;
}

// Whether the requested Java version is missing: false when its folder exists, or when the Java
// framework or a path to probe cannot be had (then nothing is probed).
bool requestedJavaVersionMissing()
{
    CFBundleRef framework = CFBundleGetBundleWithIdentifier(CFSTR("com.apple.JavaVM"));
    if (!framework)
        return false;
    CFURLRef url = CFBundleCopyBundleURL(framework);
    if (!url)
        return false;
    CFURLRef versions = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, url,
                                                              CFSTR("Versions"), true);
    CFRelease(url);
    if (!versions)
        return false;
    CFStringRef version = CFStringCreateWithCString(kCFAllocatorDefault, kJavaVersion,
                                                    kCFStringEncodingUTF8);
    CFURLRef versionUrl = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, versions,
                                                                version, true);
    CFRelease(version);
    CFRelease(versions);
    if (!versionUrl)
        return false;
    UInt8 path[1024];
    bool havePath = CFURLGetFileSystemRepresentation(versionUrl, true, path, sizeof path);
    CFRelease(versionUrl);
    if (!havePath)
        return false;
    struct stat info;
    if (stat(reinterpret_cast<char*>(path), &info) != 0)
        return true;
    setenv("JAVA_JVM_VERSION", kJavaVersion, 1);
    return false;
}

// Runs the main class; returns the exit status.
int runMainClass(JNIEnv* env, VMLaunchOptions* options)
{
    jclass mainClass = env->FindClass(options->mainClass);
    if (!mainClass) {
        env->ExceptionDescribe();
        return -1;
    }
    jmethodID mainMethod = env->GetStaticMethodID(mainClass, "main", "([Ljava/lang/String;)V");
    if (!mainMethod) {
        if (env->ExceptionOccurred())
            env->ExceptionDescribe();
        else
            std::fprintf(stderr,
                         "[JavaAppLauncher Error] No main method found in specified class.\n");
        return -1;
    }
    jobjectArray args = NewPlatformStringArray(env, options->appArgs, options->numArgs);
    // A partly filled array comes with an exception pending: main must not run then.
    if (!args || env->ExceptionCheck()) {
        env->ExceptionDescribe();
        return -1;
    }
    _jvm_initialized = 1;
    publishStartupOutcome();
    env->CallStaticVoidMethod(mainClass, mainMethod, args);
    if (env->ExceptionOccurred()) {
        env->ExceptionDescribe();
        return -1;
    }
    return 0;
}

void* startupJava(void* arg)
{
    auto* options = static_cast<VMLaunchOptions*>(arg);
    if (requestedJavaVersionMissing()) {
        freeVMLaunchOptions(options);
        publishStartupOutcome();
        return nullptr;
    }

    JavaVMInitArgs vmArgs{};
    vmArgs.version = JNI_VERSION_1_4;
    vmArgs.nOptions = options->numOptions;
    vmArgs.options = options->jvmOptions;
    vmArgs.ignoreUnrecognized = JNI_TRUE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    CreateJavaVMFunction createJavaVM = loadJavaVM();
    if (!createJavaVM || createJavaVM(&vm, reinterpret_cast<void**>(&env), &vmArgs) != JNI_OK) {
        std::fprintf(stderr, "[JavaAppLauncher Error] Error starting up VM.\n");
        freeVMLaunchOptions(options);
        publishStartupOutcome();
        return nullptr;
    }

    int status = runMainClass(env, options);
    freeVMLaunchOptions(options);
    vm->DestroyJavaVM(); // returns once the application's other non-daemon threads have ended
    std::exit(status);
}

[[noreturn]] void showJavaWarning()
{
    NSApplicationSharedApplication();
    NSAlert alert;
    alert.buttons.push_back("OK");
    alert.messageText = "Java Runtime Environment (JRE) 1.5 Not Found";
    alert.informativeText = std::string("You must install the latest Java update from the") + " " +
        kJavaDownloadPage + ".";
    alert.alertStyle = NSAlertStyleWarning;
    NSAlertRunModal(alert);
    std::exit(-1);
}

void sourceCallBack(void*) {}

// The dock icon: in the main bundle's Resources when the bundle's path is known (and expressible in
// Mac OS Roman within 512 bytes), else relative to the executable's path as invoked.
std::string dockIconPath(const char* argv0)
{
    std::string icon = std::string(argv0) + "/../../Resources/fennor_icon.icns";
    CFBundleRef bundle = CFBundleGetMainBundle();
    CFURLRef url = bundle ? CFBundleCopyBundleURL(bundle) : nullptr;
    CFStringRef path = url ? CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle) : nullptr;
    char macRoman[512];
    if (path && CFStringGetCString(path, macRoman, sizeof macRoman, kCFStringEncodingMacRoman)) {
        // The file system's encoding is UTF-8: the Mac OS Roman bytes would name another file when the
        // path is not plain ASCII.
        CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(path),
                                                         kCFStringEncodingUTF8) +
            1;
        std::string utf8(static_cast<size_t>(size), '\0');
        CFStringGetCString(path, utf8.data(), size, kCFStringEncodingUTF8);
        utf8.resize(std::strlen(utf8.c_str()));
        std::printf("FILE PATH %s\n", utf8.c_str());
        icon = utf8 + "/Contents/Resources/fennor_icon.icns";
    }
    if (path)
        CFRelease(path);
    if (url)
        CFRelease(url);
    return icon;
}

} // namespace

int determineHeapSize(int use_quartz)
{
    std::printf("use_quartz = %d\n", use_quartz);
    vm_statistics_data_t vmstat{};
    mach_msg_type_number_t count = HOST_VM_INFO_COUNT;
    kern_return_t result = host_statistics(mach_host_self(), HOST_VM_INFO,
                                           reinterpret_cast<host_info_t>(&vmstat), &count);
    std::printf("host_statistics = %d\n", result);
    std::printf("Free count = %u\n", vmstat.free_count);
    vm_size_t pageSize = 0; // stays 0 (the smallest heap) if the page size cannot be read
    host_page_size(mach_host_self(), &pageSize);
    std::printf("pageSize = %u\n", static_cast<unsigned>(pageSize));
    auto maxHeap = static_cast<uint32_t>(
        (static_cast<uint64_t>(vmstat.free_count >> 10) * pageSize) >> 10);
    std::printf("max heap %ld\n", static_cast<long>(maxHeap));
#ifdef LAUNCHER_HEAP_CAP_MB
    if (maxHeap > LAUNCHER_HEAP_CAP_MB)
        maxHeap = LAUNCHER_HEAP_CAP_MB;
#endif
    if (maxHeap <= 499)
        maxHeap = 500;
    return static_cast<int>(maxHeap - 128);
}

int main(int argc, char** argv)
{
    // Line by line, so that these lines and the application's own output keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    setAppName("Fennor");
    std::string icon = dockIconPath(argc > 0 ? argv[0] : "");
    setAppIcon(icon.c_str());
    int heapSize = determineHeapSize(0);
    VMLaunchOptions* options = NewVMLaunchOptions(argc, argv, heapSize, icon.c_str());

    // The soft stack limit as the virtual-machine thread's stack; an unlimited one leaves the default.
    size_t stackSize = 0;
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != 0 &&
        limit.rlim_cur != RLIM_INFINITY)
        stackSize = limit.rlim_cur;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize > 0)
        pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, startupJava, options);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        // Nothing would ever end the wait below.
        std::fprintf(stderr, "[JavaAppLauncher Error] Error creating VM thread: %s\n",
                     std::strerror(created));
        freeVMLaunchOptions(options);
        std::exit(-1);
    }

    // A source that is never signalled: with it the run loop waits instead of returning at once.
    CFRunLoopSourceContext context{};
    context.perform = sourceCallBack;
    CFRunLoopSourceRef keepAlive = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), keepAlive, kCFRunLoopCommonModes);

    int* outcome;
    while (!(outcome = jvm_initialized.load(std::memory_order_acquire)))
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true);
    if (*outcome == 0)
        showJavaWarning();

    CFRunLoopRun();
    return 0;
}
