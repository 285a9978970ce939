// The Core Foundation and Mach stand-ins, in process: strings, URLs, bundles, reference counts, the
// main run loop reached from other threads, and the test-settable host statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreFoundation.h"
#include "cf_control.h"
#include "mach_control.h"
#include "mach_host.h"

namespace {

// CFStringGetCString gets a buffer of size bytes, terminator included. When it refuses (buffer too
// small or a character the encoding cannot hold), the result is "<failed>", so each check is a
// single string comparison.
std::string cString(CFStringRef string, CFStringEncoding encoding, CFIndex size = 256)
{
    std::vector<char> buffer(static_cast<size_t>(size));
    if (!CFStringGetCString(string, buffer.data(), size, encoding))
        return "<failed>";
    return buffer.data();
}

// On Linux the main thread's thread id equals the process id, so this is true only on the thread
// that started the process.
bool onMainThread() { return gettid() == getpid(); }

TEST(CFString, Utf8RoundTripAndInvalidBytes)
{
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a é € 😀
    CFStringRef string = CFStringCreateWithBytes(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
        static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(CFStringGetLength(string), 5); // UTF-16 units: the emoji takes two
    EXPECT_EQ(cString(string, kCFStringEncodingUTF8), text);
    // The 10 bytes of text plus the terminator make exact 11. A buffer of 10 must fail rather than
    // truncate, because the terminator needs room.
    CFIndex exact = static_cast<CFIndex>(text.size()) + 1;
    EXPECT_EQ(cString(string, kCFStringEncodingUTF8, exact), text);
    EXPECT_EQ(cString(string, kCFStringEncodingUTF8, exact - 1), "<failed>");
    // The maximum-size estimate for the 5 UTF-16 units must cover the bytes really needed. A
    // caller sizing its buffer with it therefore never hits the failure above.
    EXPECT_LE(exact,
              CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) +
                  1);
    CFRelease(string);

    // Each of these byte runs must make creation return nullptr rather than a partly read string.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "a\xFF"}) {
        EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bad),
                                          static_cast<CFIndex>(std::strlen(bad)),
                                          kCFStringEncodingUTF8, false),
                  nullptr)
            << bad;
    }
    // Appending does not refuse an invalid byte, unlike creation. It replaces the byte and keeps
    // the x and y around it.
    CFMutableStringRef appended = CFStringCreateMutable(kCFAllocatorDefault, 0);
    CFStringAppendCString(appended, "x\xFFy", kCFStringEncodingUTF8);
    EXPECT_EQ(cString(appended, kCFStringEncodingUTF8), "x\xEF\xBF\xBDy");
    CFRelease(appended);
}

TEST(CFString, MacRoman)
{
    struct Case {
        const char* utf8;
        const char* macRoman; // null: cannot be expressed
    } cases[] = {{"plain", "plain"},
                 {"Caf\xC3\xA9 \xE2\x82\xAC", "Caf\x8E \xDB"},
                 {"\xE6\x97\xA5", nullptr}};
    // Each case goes in as UTF-8 and comes out as MacRoman. The last case has no MacRoman form, so
    // cString gives "<failed>".
    for (const auto& c : cases) {
        CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, c.utf8,
                                                       kCFStringEncodingUTF8);
        EXPECT_EQ(cString(string, kCFStringEncodingMacRoman), c.macRoman ? c.macRoman : "<failed>")
            << c.utf8;
        CFRelease(string);
    }
    // In the other direction, a single MacRoman byte comes back as two UTF-8 bytes.
    CFStringRef fromRoman = CFStringCreateWithCString(kCFAllocatorDefault, "\x8E",
                                                      kCFStringEncodingMacRoman);
    EXPECT_EQ(cString(fromRoman, kCFStringEncodingUTF8), "\xC3\xA9");
    CFRelease(fromRoman);
}

// Anchored matching only matches at the start of the range. So "-Dx=-cp" changes nothing, while
// the unanchored "-cp-cp" has both copies replaced (count 2), and the empty string gives 0. The
// return value is the number of replacements.
TEST(CFString, FindAndReplace)
{
    struct Case {
        const char* text;
        CFOptionFlags options;
        const char* expected;
        CFIndex count;
    } cases[] = {
        {"-cp", kCFCompareAnchored, "-Djava.class.path=", 1},
        {"-cpx", kCFCompareAnchored, "-Djava.class.path=x", 1},
        {"-Dx=-cp", kCFCompareAnchored, "-Dx=-cp", 0},
        {"-cp-cp", 0, "-Djava.class.path=-Djava.class.path=", 2},
        {"", kCFCompareAnchored, "", 0},
    };
    for (const auto& c : cases) {
        CFMutableStringRef string = CFStringCreateMutable(kCFAllocatorDefault, 0);
        CFStringAppendCString(string, c.text, kCFStringEncodingUTF8);
        // The range is taken before replacing, so it spans the whole original text even though the
        // string grows.
        EXPECT_EQ(CFStringFindAndReplace(string, CFSTR("-cp"), CFSTR("-Djava.class.path="),
                                         CFRangeMake(0, CFStringGetLength(string)), c.options),
                  c.count)
            << c.text;
        EXPECT_EQ(cString(string, kCFStringEncodingUTF8), c.expected);
        CFRelease(string);
    }
}

TEST(CFObject, ArraysRetainAndCountsAreThreadSafe)
{
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(array, string);
    // The count is one from creation plus one from the array, whose kCFTypeArrayCallBacks retain
    // what is appended.
    EXPECT_EQ(CFGetRetainCount(string), 2);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), string);
    // An index past the end of the one-element array is expected to give nullptr.
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), nullptr);
    std::vector<std::thread> threads;
    // Eight threads each make 10000 balanced retain/release pairs. If the count were not updated
    // atomically it would drift from 2.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([string] {
            for (int i = 0; i < 10000; ++i)
                CFRelease(CFRetain(string));
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(CFGetRetainCount(string), 2);
    // Releasing the array drops its retain, leaving the count at 1. The last CFRelease then frees
    // the string.
    CFRelease(array);
    EXPECT_EQ(CFGetRetainCount(string), 1);
    CFRelease(string);
}

// Core Foundation crashes on a null object; its stand-in aborts, so that tests find such calls.
TEST(CFObjectDeathTest, ANullObjectToCountAborts)
{
    // EXPECT_DEATH runs each call in a child process and matches the message as a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(CFRelease(nullptr), "CFRelease\\(\\) called with NULL");
    EXPECT_DEATH(CFRetain(nullptr), "CFRetain\\(\\) called with NULL");
    EXPECT_DEATH(CFGetRetainCount(nullptr), "CFGetRetainCount\\(\\) called with NULL");
}

TEST(CFURL, PathsAndRepresentation)
{
    CFStringRef path = CFStringCreateWithCString(kCFAllocatorDefault, "/tmp/Caf\xC3\xA9/",
                                                 kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, kCFURLPOSIXPathStyle,
                                                 true);
    CFURLRef versions = CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, url,
                                                              CFSTR("Versions"), true);
    UInt8 buffer[64];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(versions, true, buffer, sizeof buffer));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "/tmp/Caf\xC3\xA9/Versions");
    EXPECT_FALSE(
        CFURLGetFileSystemRepresentation(versions, true, buffer, 18)); // 17 bytes + terminator
    // The path was given with a trailing slash, but the path copied back has none.
    CFStringRef back = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    EXPECT_EQ(cString(back, kCFStringEncodingUTF8), "/tmp/Caf\xC3\xA9");
    // All four objects made by Create or Copy calls are released here.
    for (CFTypeRef object : {CFTypeRef(back), CFTypeRef(versions), CFTypeRef(url), CFTypeRef(path)})
        CFRelease(object);
}

TEST(CFBundle, MainBundleAndJavaFramework)
{
    // The main bundle must be the directory holding the running executable. readlink does not add
    // a terminator, hence the zeroed buffer and the size minus one.
    CFURLRef main = CFBundleCopyBundleURL(CFBundleGetMainBundle());
    UInt8 buffer[4096];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(main, true, buffer, sizeof buffer));
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)),
              std::string(exe).substr(0, std::string(exe).rfind('/')));
    CFRelease(main);

    // A null path leaves the identifier unknown. A set path becomes the bundle's URL as given. The
    // setting stays in force after this test.
    CFControlSetBundlePath("com.apple.JavaVM", nullptr);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.apple.JavaVM")), nullptr);
    CFControlSetBundlePath("com.apple.JavaVM", "/opt/JavaVM.framework");
    CFURLRef java = CFBundleCopyBundleURL(
        CFBundleGetBundleWithIdentifier(CFSTR("com.apple.JavaVM")));
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(java, true, buffer, sizeof buffer));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "/opt/JavaVM.framework");
    CFRelease(java);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.none")), nullptr);
}

TEST(CFRunLoop, RunResults)
{
    // These tests run the current thread's loop while other threads reach it as the main loop, so
    // they must run on the main thread.
    ASSERT_TRUE(onMainThread());
    // Nothing to wait for: the loop returns at once.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5.0, true), kCFRunLoopRunFinished);

    static int performed = 0;
    CFRunLoopSourceContext context{};
    context.perform = [](void*) { ++performed; };
    // Now that a source is attached, the loop has something to wait for. It times out after 0.05
    // seconds instead of finishing, and perform is not called because nothing signalled the
    // source.
    CFRunLoopSourceRef source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
    EXPECT_EQ(performed, 0);

    // Signalling marks the source pending and the wake-up breaks the wait. The loop then calls
    // perform once and returns HandledSource; the 30 seconds only bound a hang.
    std::thread signaller([source] {
        CFRunLoopSourceSignal(source);
        CFRunLoopWakeUp(CFRunLoopGetMain());
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30.0, true), kCFRunLoopRunHandledSource);
    signaller.join();
    EXPECT_EQ(performed, 1);

    // CFRunLoopRun has no timeout and the source is still attached, so only the stop from this
    // thread ends it.
    std::thread stopper([] { CFRunLoopStop(CFRunLoopGetMain()); });
    CFRunLoopRun(); // returns once stopped
    stopper.join();
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CFRelease(source);
}

TEST(CFRunLoop, PerformOnMainFromOtherThreads)
{
    EXPECT_FALSE(CFRunLoopIsMainTurning());
    // Not turning: the work runs on the caller's thread.
    bool inline_ran_on_main = true;
    // The work runs on the spawned thread, so onMainThread reports false.
    std::thread([&] {
        CFRunLoopPerformOnMain([&] { inline_ran_on_main = onMainThread(); });
    }).join();
    EXPECT_FALSE(inline_ran_on_main);

    // An attached source, even one that does nothing, keeps CFRunLoopRun turning instead of
    // finishing at once as in RunResults.
    CFRunLoopSourceContext context{};
    CFRunLoopSourceRef keepAlive = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), keepAlive, kCFRunLoopCommonModes);
    std::atomic<int> onMain{0};
    std::atomic<bool> sawTurning{true};
    std::atomic<bool> rethrown{false};
    std::thread caller([&] {
        // Waiting until the main loop turns makes every call below go to the main thread rather
        // than run inline.
        while (!CFRunLoopIsMainTurning())
            std::this_thread::yield();
        std::vector<std::thread> workers;
        // Four workers make 25 calls each. Every call adds 1 only when it ran on the main thread,
        // so 100 means none ran elsewhere. sawTurning records whether every worker saw the loop
        // turning.
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([&] {
                for (int k = 0; k < 25; ++k) {
                    sawTurning = sawTurning && CFRunLoopIsMainTurning();
                    CFRunLoopPerformOnMain([&] { onMain += onMainThread() ? 1 : 0; });
                }
            });
        for (auto& worker : workers)
            worker.join();
        try {
            // The exception is thrown on the main thread but must reach this caller rather than
            // escape the loop; rethrown records that it arrived with its message.
            CFRunLoopPerformOnMain([] { throw std::runtime_error("from main"); });
        } catch (const std::runtime_error& error) {
            rethrown = std::string(error.what()) == "from main";
        }
        // Stopping only after all work is done is what lets CFRunLoopRun below return.
        CFRunLoopStop(CFRunLoopGetMain());
    });
    CFRunLoopRun();
    caller.join();
    EXPECT_EQ(onMain.load(), 100);
    EXPECT_TRUE(sawTurning.load());
    EXPECT_TRUE(rethrown.load());
    EXPECT_FALSE(CFRunLoopIsMainTurning());
    CFRunLoopRemoveSource(CFRunLoopGetMain(), keepAlive, kCFRunLoopCommonModes);
    CFRelease(keepAlive);
}

TEST(CFRunLoop, WorkQueuedAsTheLoopStopsStillRuns)
{
    // The main loop stops right after the work was queued: the caller runs it itself.
    CFRunLoopSourceContext context{};
    CFRunLoopSourceRef keepAlive = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), keepAlive, kCFRunLoopCommonModes);
    std::atomic<bool> ran{false};
    std::thread caller([&] {
        while (!CFRunLoopIsMainTurning())
            std::this_thread::yield();
        // The queued block stops the loop from inside, and the wake-up makes the loop pick the
        // block up.
        CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopCommonModes,
                              [] { CFRunLoopStop(CFRunLoopGetMain()); });
        CFRunLoopWakeUp(CFRunLoopGetMain());
        // The work is queued only once the loop has stopped. ran being true after the join shows
        // it still ran with no loop turning.
        while (CFRunLoopIsMainTurning())
            std::this_thread::yield();
        CFRunLoopPerformOnMain([&] { ran = true; });
    });
    CFRunLoopRun();
    caller.join();
    EXPECT_TRUE(ran.load());
    CFRunLoopRemoveSource(CFRunLoopGetMain(), keepAlive, kCFRunLoopCommonModes);
    CFRelease(keepAlive);
}

TEST(Mach, FreePagesAndPageSize)
{
    vm_statistics_data_t stats{};
    mach_msg_type_number_t count = HOST_VM_INFO_COUNT;
    // The set value replaces the reported free_count. nullopt with true makes host_statistics
    // fail, and nullopt alone restores the real figures, so free_count is positive again.
    machControlSetFreePages(1234);
    EXPECT_EQ(host_statistics(mach_host_self(), HOST_VM_INFO, reinterpret_cast<host_info_t>(&stats),
                              &count),
              KERN_SUCCESS);
    EXPECT_EQ(stats.free_count, 1234u);
    machControlSetFreePages(std::nullopt, true);
    EXPECT_EQ(host_statistics(mach_host_self(), HOST_VM_INFO, reinterpret_cast<host_info_t>(&stats),
                              &count),
              KERN_FAILURE);
    machControlSetFreePages(std::nullopt);
    EXPECT_EQ(host_statistics(mach_host_self(), HOST_VM_INFO, reinterpret_cast<host_info_t>(&stats),
                              &count),
              KERN_SUCCESS);
    EXPECT_GT(stats.free_count, 0u);
    vm_size_t pageSize = 0;
    EXPECT_EQ(host_page_size(mach_host_self(), &pageSize), KERN_SUCCESS);
    // Unset, the page size is the system's. The override at the end is undone so later tests see
    // the real size.
    EXPECT_EQ(pageSize, static_cast<vm_size_t>(sysconf(_SC_PAGESIZE)));
    machControlSetPageSize(16384);
    host_page_size(mach_host_self(), &pageSize);
    EXPECT_EQ(pageSize, 16384u);
    machControlSetPageSize(std::nullopt);
}

} // namespace
