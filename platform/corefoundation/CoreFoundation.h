// Core Foundation stand-in: the part of Core Foundation the system calls.
//
// Offers reference-counted objects (CFRetain, CFRelease; thread-safe), strings (UTF-8 and Mac OS
// Roman), mutable arrays of objects, file URLs, bundles (the main bundle, bundles by identifier,
// loadable bundles) and run loops (one per thread; the main thread's is reachable from every
// thread).
//
// Bundles: the main bundle is the folder holding the executable, or "X.app" when the executable lies
// in "X.app/Contents/MacOS". The only bundle known by identifier is the Java framework
// "com.apple.JavaVM"; it exists only when the environment variable CF_JAVAVM_FRAMEWORK names its
// folder (or a test registers it through cf_control.h).
//
// Run loops: run modes are accepted but not told apart; every source and block is served in every
// mode. Work for the main thread: CFRunLoopPerformOnMain runs a function on the main thread while
// that thread's run loop turns and waits for it; CFRunLoopIsMainTurning says whether it turns now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

using Boolean = unsigned char;
using UInt8 = uint8_t;
using SInt32 = int32_t;
using CFIndex = long;
using CFOptionFlags = unsigned long;
using CFHashCode = unsigned long;
using CFTimeInterval = double;
using CFStringEncoding = uint32_t;

using CFTypeRef = const void*;
using CFAllocatorRef = const struct __CFAllocator*;
using CFStringRef = const struct __CFString*;
using CFMutableStringRef = struct __CFString*;
using CFArrayRef = const struct __CFArray*;
using CFMutableArrayRef = struct __CFArray*;
using CFURLRef = const struct __CFURL*;
using CFBundleRef = struct __CFBundle*;
using CFRunLoopRef = struct __CFRunLoop*;
using CFRunLoopSourceRef = struct __CFRunLoopSource*;

// Objects and allocators. Only the default allocator exists; every allocator argument is ignored.
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
// As in Core Foundation, a null object is a fault: these three abort the process.
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);

struct CFRange {
    CFIndex location;
    CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return {location, length}; }

// Strings. Text is held as UTF-16 code units; CFStringGetLength counts them.
inline constexpr CFStringEncoding kCFStringEncodingMacRoman = 0;
inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFOptionFlags kCFCompareAnchored = 8;

// A constant string that lives as long as the process; retaining and releasing it does nothing.
CFStringRef __CFStringMakeConstantString(const char* utf8);
#define CFSTR(literal) __CFStringMakeConstantString("" literal "")

// Creation returns null when the bytes are not valid in the encoding.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding);
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex maxLength);
// Appends text; bytes not valid in the encoding become U+FFFD.
void CFStringAppendCString(CFMutableStringRef string, const char* text, CFStringEncoding encoding);
// Replaces occurrences of `find` within `range`; with kCFCompareAnchored only one at the range's
// start. Returns the number of replacements.
CFIndex CFStringFindAndReplace(CFMutableStringRef string, CFStringRef find, CFStringRef replacement,
                               CFRange range, CFOptionFlags options);
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Writes the text and a terminating zero; false when it does not fit or cannot be expressed in the
// encoding.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

// Arrays of objects. With &kCFTypeArrayCallBacks the array retains what it holds; with null it
// holds plain pointers.
struct CFArrayCallBacks {
    CFIndex version;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// File URLs (POSIX paths).
enum CFURLPathStyle { kCFURLPOSIXPathStyle = 0 };
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle style,
                                       Boolean isDirectory);
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef component,
                                               Boolean isDirectory);
// The path without a trailing '/' (except for "/").
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style);
// The path as a zero-terminated UTF-8 string; false when it does not fit in maxLength bytes.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxLength);

// Bundles. Both calls return a borrowed reference (not to be released), or null.
CFBundleRef CFBundleGetMainBundle();
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);

// Loadable bundles (plug-ins). A bundle is a folder; its executable is the shared object
// "Contents/MacOS/<name>", where name is the folder's name without its extension ("Type0001 Module"
// for "Type0001 Module.bundle"); bundles here carry no Info.plist. CFBundleCreate answers a new
// bundle (released with CFRelease) when the URL names an existing folder, else null.
// CFBundleLoadExecutable loads the executable with the dynamic loader, all symbols resolved at once
// and kept to itself; a bundle whose executable is loaded stays, loaded, for the life of the process,
// and CFBundleCreate answers it again for its path. CFBundleGetFunctionPointerForName finds an exported function of a loaded executable.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL);
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

// Run loops.
enum : SInt32 {
    kCFRunLoopRunFinished = 1,      // nothing to wait for: no source and no pending block
    kCFRunLoopRunStopped = 2,       // CFRunLoopStop
    kCFRunLoopRunTimedOut = 3,      // the time ran out
    kCFRunLoopRunHandledSource = 4, // a source or block ran and returnAfterSourceHandled was set
};
extern const CFStringRef kCFRunLoopDefaultMode;
extern const CFStringRef kCFRunLoopCommonModes;

struct CFRunLoopSourceContext {
    CFIndex version; // 0
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef runLoop, CFStringRef mode);
    void (*cancel)(void* info, CFRunLoopRef runLoop, CFStringRef mode);
    void (*perform)(void* info);
};

CFRunLoopRef CFRunLoopGetCurrent();
CFRunLoopRef CFRunLoopGetMain();
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order,
                                         CFRunLoopSourceContext* context);
void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFStringRef mode);
// Marks the source to be performed the next time its run loop turns; CFRunLoopWakeUp makes a
// waiting run loop turn.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// Runs the current thread's run loop until the time runs out, it is stopped, or (with
// returnAfterSourceHandled) a source or block has run. Returns one of the kCFRunLoopRun values.
SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                          Boolean returnAfterSourceHandled);
// Runs the current thread's run loop until it is stopped or has nothing to wait for.
void CFRunLoopRun();
void CFRunLoopStop(CFRunLoopRef runLoop);
void CFRunLoopWakeUp(CFRunLoopRef runLoop);
// Queues work to run on the run loop's thread the next time it turns (call CFRunLoopWakeUp after).
void CFRunLoopPerformBlock(CFRunLoopRef runLoop, CFTypeRef mode, std::function<void()> block);

// Whether the main thread's run loop is running now.
bool CFRunLoopIsMainTurning();
// Runs `work` on the main thread's run loop and returns once it has run; an exception it throws is
// thrown again here. Runs `work` at once on the calling thread when that is the main thread or when
// the main run loop is not turning.
void CFRunLoopPerformOnMain(const std::function<void()>& work);
