// The application event loop: events posted from other threads reach the installed handlers on the
// loop's thread, in the order posted, the latest handler first until one handles the event.
#include "carbon_ui.h"

#include <gtest/gtest.h>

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

} // namespace
