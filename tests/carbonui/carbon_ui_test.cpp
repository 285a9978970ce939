// The application event loop: events posted from other threads reach the installed handlers on the
// loop's thread, in the order posted, the latest handler first until one handles the event; a loop
// made ready beforehand runs with no descriptor left. Each case runs in a process of its own (the
// loop is made once per process).
#include "carbon_ui.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kTestClass = FourCharCode("test");
constexpr EventTypeSpec kTestEvents[] = {{kTestClass, 1}, {kTestClass, 2}};

struct Seen {
    std::thread::id loop;
    std::vector<std::string> order;
    bool other_thread = false;
};

OSStatus record(EventHandlerCallRef, const AppEvent* event, void* data)
{
    auto* seen = static_cast<Seen*>(data);
    if (std::this_thread::get_id() != seen->loop)
        seen->other_thread = true;
    if (event->eventKind == 2) {
        QuitApplicationEventLoop();
        return noErr;
    }
    seen->order.emplace_back(static_cast<const char*>(event->data), event->size);
    return noErr;
}

// Installed later, so asked first: passes every event on.
OSStatus pass_on(EventHandlerCallRef, const AppEvent*, void* data)
{
    static_cast<Seen*>(data)->order.push_back("passed");
    return eventNotHandledErr;
}

TEST(CarbonUi, EventsPostedFromAnyThreadAreHandledInOrderOnTheLoopsThread)
{
    Seen seen{std::this_thread::get_id(), {}, false};
    ASSERT_EQ(InstallApplicationEventHandler(record, 2, kTestEvents, &seen), noErr);
    ASSERT_EQ(InstallApplicationEventHandler(pass_on, 1, kTestEvents, &seen), noErr);
    std::thread poster([] {
        for (const char* text : {"one", "two", "three"}) {
            char copy[8];
            std::strcpy(copy, text); // the event keeps a copy of its bytes
            PostEventToApplication(AppEvent{kTestClass, 1, {}, copy, std::strlen(copy)});
        }
        PostEventToApplication(AppEvent{kTestClass, 2, {}, nullptr, 0});
    });
    RunApplicationEventLoop();
    poster.join();
    EXPECT_FALSE(ApplicationHasDisplay());
    EXPECT_FALSE(seen.other_thread);
    EXPECT_EQ(seen.order,
              (std::vector<std::string>{"passed", "one", "passed", "two", "passed", "three"}));

    IBNibRef nib = nullptr;
    EXPECT_EQ(CreateNibReference("no-such-nib", &nib), kIBCarbonRuntimeCantFindNibFile);
}

constexpr uint32_t kStarvedClass = FourCharCode("strv");
constexpr EventTypeSpec kStarvedEvents[] = {{kStarvedClass, 1}, {kStarvedClass, 2}};

// Once prepared, the loop takes nothing more from the system: with every descriptor in use, events
// posted from another thread are handled and the loop ends when asked (GLib would end the process
// if running or waking the loop had to make its wake-up now). Runs in a process of its own.
TEST(CarbonUi, APreparedLoopRunsWithNoDescriptorLeft)
{
    PrepareApplicationEventLoop();
    Seen seen{std::this_thread::get_id(), {}, false};
    ASSERT_EQ(InstallApplicationEventHandler(record, 2, kStarvedEvents, &seen), noErr);

    // The poster starts before the descriptors are used up and ends after they are free again (the
    // sanitizers' checks of a thread's start and end need one); it posts while they are used up.
    std::atomic<int> step{0};
    std::thread poster([&step] {
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        char text[] = "starved";
        PostEventToApplication(AppEvent{kStarvedClass, 1, {}, text, std::strlen(text)});
        PostEventToApplication(AppEvent{kStarvedClass, 2, {}, nullptr, 0});
        while (step.load() != 3)
            std::this_thread::yield();
    });
    while (step.load() != 1)
        std::this_thread::yield();

    rlimit saved{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        taken.push_back(fd);
    const int exhausted = errno;
    step = 2;
    RunApplicationEventLoop();
    for (int fd : taken)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    step = 3;
    poster.join();
    EXPECT_EQ(exhausted, EMFILE);
    EXPECT_FALSE(seen.other_thread);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"starved"}));
}

} // namespace
