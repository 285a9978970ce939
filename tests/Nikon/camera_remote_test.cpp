// The camera list, selection, release, and the object tree that follows the module's events: the
// helper build, where the camera-removed notice is the helper's sender.
#include "nikon_remote_fixture.h"

#include "NikonRemote.h"
#include "maid_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace nikontest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const uint32_t kSource = 0x1001;

// Each test gets its own module in `module`, and TearDown terminates whatever handle is stored
// there and then requires the simulator to report no open objects, so a test that terminates and
// restarts the module must store the new handle back here.
class NikonCameraRemote : public ::testing::Test {
protected:
    // A module with cameras of these types, in this order.
    void start(std::initializer_list<uint32_t> types)
    {
        // Resetting first drops the cameras an earlier test added, so the cameras added next make
        // up the module's whole list, in the order given.
        maidsim_reset();
        for (uint32_t type : types)
            maidsim_add_camera(type, "Nikon");
        module = initialize();
        ASSERT_NE(module, 0);
        // Drain the call log, the printed lines and the removal counter that initializing fills,
        // so each test's expectations see only what its own calls cause.
        take_call_log();
        lines.take();
        NikonRemote_takeCameraRemovedCount();
    }
    // Has the module deliver its queued events: one command answers 1, so the bridge polls.
    void deliver_events()
    {
        // camera_count is used only for its wait, which is where the module hands out queued
        // events; the deferral is turned off again so later calls complete without polling.
        maidsim_defer(kNkMAIDCommand_CapGet, 1);
        camera_count(module);
        maidsim_defer(kNkMAIDCommand_CapGet, 0);
    }
    void TearDown() override
    {
        if (module) {
            // terminate answers 0 once the module has closed, and 1 when the module's close fails,
            // as the commands tests show.
            EXPECT_EQ(terminate(module), 0);
        }
        // This runs after terminate, so any object still open here was left open by the test's
        // calls or by the bridge's close path.
        EXPECT_EQ(maidsim_open_count(), 0) << "a test left objects open";
    }
    jlong module = 0;
    Lines lines;
};

TEST_F(NikonCameraRemote, WithoutAScenarioOneNikonD90IsListed)
{
    // start() is skipped, so the module comes up on the simulator's default list: one camera whose
    // type reads 0x10.
    module = initialize();
    ASSERT_NE(module, 0);
    EXPECT_EQ(camera_count(module), 1);
    EXPECT_EQ(camera_type(module, 0), 0x10);
}

TEST_F(NikonCameraRemote, CountAndTypesInTheModulesOrder)
{
    start({0x11, 0x22, 0x33});
    EXPECT_EQ(camera_count(module), 3);
    EXPECT_EQ(camera_type(module, 1), 0x22);
    // Reading a type opens that source first, so the first read of index 1 logs the child being
    // added and opened, and the repeat logs nothing; after all three reads, four objects are open:
    // the module plus three sources.
    EXPECT_THAT(lines.take(),
                ElementsAre(StartsWith("IN ADD CHILD 0x"), "Source object is opened."));
    EXPECT_EQ(camera_type(module, 1), 0x22);
    EXPECT_THAT(lines.take(), ElementsAre()) << "an open source is not opened again";
    EXPECT_EQ(camera_type(module, 0), 0x11);
    EXPECT_EQ(camera_type(module, 2), 0x33);
    EXPECT_EQ(maidsim_open_count(), 4);
}

TEST_F(NikonCameraRemote, IndexesOutOfRangeAnswer65535AndOpenNothing)
{
    start({0x11, 0x22});
    // Index 2 is one past the end, and -1 and both ends of the jint range check the bound in both
    // directions; each answers 65535 (0xFFFF) for the type and 0 for the selection.
    for (jint index : {2, -1, 0x7fffffff, -0x7fffffff - 1}) {
        EXPECT_EQ(camera_type(module, index), 65535) << index;
        EXPECT_EQ(select_camera(module, index), 0) << index;
    }
    // Only the module is open, and the call log has no Open at all, so no out-of-range index
    // reached the module.
    EXPECT_EQ(maidsim_open_count(), 1);
    EXPECT_THAT(take_call_log(), Not(HasSubstr("Open")));
    // A null handle, and a handle that names no module, answer the same empty results as a bad
    // index.
    EXPECT_EQ(camera_count(0), 0);
    EXPECT_EQ(camera_type(0, 0), 65535);
    EXPECT_EQ(camera_type(module + 12345, 0), 65535);
}

TEST_F(NikonCameraRemote, AListOfOtherThanFourByteIdsHasNoTypes)
{
    start({0x11});
    const uint8_t ids[] = {1, 0, 2, 0};
    // The children list becomes two elements of two bytes each, so the count still reads 2, but no
    // type is read and no source is opened for ids of that width.
    maidsim_set_elements(0, 0, 0, kNkMAIDCapability_Children, ids, 2, 2);
    EXPECT_EQ(camera_count(module), 2);
    EXPECT_EQ(camera_type(module, 0), 65535);
    EXPECT_EQ(maidsim_open_count(), 1);
}

TEST_F(NikonCameraRemote, ASourceThatWillNotOpen)
{
    start({0x11});
    // The next Open of a source fails once with -5, which the log prints as 0xFFFFFFFB; the type
    // answers 0, only the module stays open, and the following read opens the source and answers
    // its type.
    maidsim_fail(kNkMAIDCommand_Open, kNkMAIDObjectType_Source, -5, 1);
    EXPECT_EQ(camera_type(module, 0), 0);
    EXPECT_THAT(lines.take(),
                ElementsAre("Command_Open 0xFFFFFFFB", "NikonMaid: Failed in Opening an object.",
                            "Source object can't be opened."));
    EXPECT_EQ(maidsim_open_count(), 1);
    EXPECT_EQ(camera_type(module, 0), 0x11);
}

TEST_F(NikonCameraRemote, AnUnreadableTypeStillSelects)
{
    start({0x11});
    // A failing CapGet leaves the type at 65535 although the source itself opened (two objects
    // open); a second failing read still does not stop selection from returning a handle.
    maidsim_fail(kNkMAIDCommand_CapGet, kNkMAIDObjectType_Source, -5, 1);
    EXPECT_EQ(camera_type(module, 0), 65535);
    EXPECT_EQ(maidsim_open_count(), 2);
    maidsim_fail(kNkMAIDCommand_CapGet, kNkMAIDObjectType_Source, -5, 1);
    jlong camera = select_camera(module, 0);
    EXPECT_NE(camera, 0);
    release_camera(camera);
}

TEST_F(NikonCameraRemote, SelectionSetsLiveViewModesAndReleaseClosesTheSource)
{
    start({0x11});
    jlong camera = select_camera(module, 0);
    ASSERT_NE(camera, 0);
    std::string log = take_call_log();
    // Selecting sets the live-view mode to 1, sends 0x823C with 3, and installs the source's event
    // procedure.
    EXPECT_EQ(maidsim_capability_value(kSource, 0, 0, MAIDSIM_CAP_LIVE_VIEW_MODE), 1u);
    EXPECT_THAT(log, Not(HasSubstr("CapSet 2 0x1001 0x823D"))) << "the drive mode is 0 already";
    EXPECT_THAT(log, HasSubstr("CapSet 2 0x1001 0x823C 3"));
    EXPECT_NE(maidsim_event_proc(kSource, 0, 0), nullptr);

    lines.take();
    // Release closes the source; releasing the same handle again, or 0, only prints its line and
    // makes no module call.
    release_camera(camera);
    EXPECT_THAT(lines.take(), ElementsAre("In release camera"));
    EXPECT_FALSE(maidsim_is_open(kSource, 0, 0));
    take_call_log();
    release_camera(camera);
    release_camera(0);
    EXPECT_THAT(lines.take(), ElementsAre("In release camera", "In release camera"));
    EXPECT_EQ(take_call_log(), "");
}

TEST_F(NikonCameraRemote, ASelectedCameraRemovedIsMarkedGoneThenReleased)
{
    start({0x11});
    jlong camera = select_camera(module, 0);
    // The simulator's removal reaches the bridge only as an event, so nothing changes until
    // deliver_events polls; then the notice counts 1 and the camera leaves the list while its
    // selected record keeps the source open.
    maidsim_remove_camera(kSource);
    lines.take();
    deliver_events();
    EXPECT_EQ(NikonRemote_takeCameraRemovedCount(), 1);
    EXPECT_THAT(lines.take(), ElementsAre(StartsWith("IN REMOVE CHILD 0x")));
    EXPECT_TRUE(maidsim_is_open(kSource, 0, 0)) << "the record and its object stay";
    EXPECT_EQ(camera_count(module), 0);

    // The same id is removed a second time by hand, while the bridge still holds the record.
    maidsim_raise_event(0, 0, 0, kNkMAIDEvent_RemoveChild, kSource);
    deliver_events();
    EXPECT_EQ(NikonRemote_takeCameraRemovedCount(), 1) << "each further removal repeats the notice";

    // Only the release closes the source, leaving just the module open.
    release_camera(camera);
    EXPECT_FALSE(maidsim_is_open(kSource, 0, 0));
    EXPECT_EQ(maidsim_open_count(), 1);
}

TEST_F(NikonCameraRemote, RemovingAnItemClosesItsDataObjectsFirst)
{
    start({0x11});
    jlong camera = select_camera(module, 0);
    // The item is added with two data objects, and all three are opened by the bridge once the
    // events are delivered.
    uint32_t item = maidsim_add_item(kSource, 2);
    deliver_events();
    EXPECT_TRUE(maidsim_is_open(kSource, item, 0));
    EXPECT_TRUE(maidsim_is_open(kSource, item, 1));
    EXPECT_TRUE(maidsim_is_open(kSource, item, 2));
    take_call_log();
    maidsim_remove_item(kSource, item);
    deliver_events();
    EXPECT_FALSE(maidsim_is_open(kSource, item, 0));
    std::string closes;
    std::istringstream log(take_call_log());
    // Only lines that begin with Close are kept, in log order; rfind at position 0 tests the
    // prefix, so the comparison checks that data objects 1 and 2 close before the item.
    for (std::string line; std::getline(log, line);)
        if (line.rfind("Close", 0) == 0)
            closes += line + "\n";
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Close 4 0x1 0x0 0\nClose 4 0x2 0x0 0\nClose 3 0x%X 0x0 0\n", item);
    EXPECT_EQ(closes, expected);
    // Removing an item is not a camera removal, so no notice is counted.
    EXPECT_EQ(NikonRemote_takeCameraRemovedCount(), 0);
    release_camera(camera);
}

TEST_F(NikonCameraRemote, TerminateWithACameraSelectedLeavesItsHandleInert)
{
    start({0x11});
    jlong camera = select_camera(module, 0);
    EXPECT_EQ(terminate(module), 0);
    take_call_log();
    // The handle outlives its module, yet releasing it sends nothing, and a new module can start;
    // storing it in `module` lets TearDown terminate it.
    release_camera(camera);
    EXPECT_EQ(take_call_log(), "");
    module = initialize();
    EXPECT_NE(module, 0);
}

TEST_F(NikonCameraRemote, ASecondSelectionOfOneSourceLeavesTheFirstInert)
{
    start({0x11});
    jlong first = select_camera(module, 0);
    jlong second = select_camera(module, 0);
    ASSERT_NE(second, 0);
    EXPECT_NE(first, second);
    // Selecting one source twice gives two distinct handles; releasing the first leaves the source
    // open, and only releasing the second closes it.
    release_camera(first);
    EXPECT_TRUE(maidsim_is_open(kSource, 0, 0));
    release_camera(second);
    EXPECT_FALSE(maidsim_is_open(kSource, 0, 0));
}

TEST_F(NikonCameraRemote, EventsOnEachKindOfObject)
{
    start({0x11});
    jlong camera = select_camera(module, 0);
    uint32_t item = maidsim_add_item(kSource, 1);
    deliver_events();
    lines.take();
    std::vector<std::string> expected;
    std::ifstream table(NIKON_EVENT_LINES);
    // Each row gives the object kind, the event, its datum and the line the bridge should print,
    // or - for none; module rows address the module (source 0), item and data rows the item, and
    // data rows its data object 1.
    for (std::string row; std::getline(table, row);) {
        if (row.empty() || row[0] == '#')
            continue;
        std::istringstream words(row);
        std::string object, event, datum, line;
        // stoul with base 0 reads both 0x-prefixed hex and decimal.
        words >> object >> event >> datum;
        std::getline(words >> std::ws, line);
        uint32_t source = object == "module" ? 0 : kSource;
        uint32_t shot = object == "item" || object == "data" ? item : 0;
        maidsim_raise_event(source, shot, object == "data" ? 1 : 0,
                            static_cast<uint32_t>(std::stoul(event, nullptr, 0)),
                            static_cast<uint32_t>(std::stoul(datum, nullptr, 0)));
        if (line != "-")
            expected.push_back(line);
    }
    // Every row is raised first and all are delivered in one poll, so the printed lines must match
    // the table's order.
    deliver_events();
    EXPECT_EQ(lines.take(), expected);
    EXPECT_TRUE(maidsim_is_open(kSource, item, 1))
        << "child events on a data object change nothing";

    maidsim_set_capability(kSource, item, 1, 0x5100, kNkMAIDCapType_Unsigned,
                           kNkMAIDCapOperation_Get, 7, "new");
    maidsim_raise_event(kSource, item, 1, kNkMAIDEvent_CapChange, 0x5100);
    maidsim_set_capability(0, 0, 0, 0x5101, kNkMAIDCapType_Unsigned, kNkMAIDCapOperation_Get, 7,
                           "new");
    // A CapChange with datum 0 on the module makes it read its capability list again without
    // printing; the one naming 0x5100 on the data object prints the changed line.
    maidsim_raise_event(0, 0, 0, kNkMAIDEvent_CapChange, 0);
    take_call_log();
    deliver_events();
    std::string log = take_call_log();
    // Each notice makes the bridge fetch its object's capability info again, which the two
    // GetCapInfo lines show.
    EXPECT_THAT(log, HasSubstr("GetCapInfo 4 0x1 0x5 18"));
    EXPECT_THAT(log, HasSubstr("GetCapInfo 1 0x0 0x6 18"));
    EXPECT_THAT(lines.take(), ElementsAre("The value of Capability(CapID=0x5100) was changed."));
    release_camera(camera);
}

TEST_F(NikonCameraRemote, ACameraArrivingIsOpenedThroughTheModulesEvents)
{
    start({0x11});
    uint32_t source = maidsim_add_camera(0x44, "Nikon");
    // The new camera is opened through the module's AddChild event during this poll, gets its
    // event procedure, and is listed second.
    deliver_events();
    EXPECT_TRUE(maidsim_is_open(source, 0, 0));
    EXPECT_NE(maidsim_event_proc(source, 0, 0), nullptr);
    EXPECT_EQ(camera_count(module), 2);
    EXPECT_EQ(camera_type(module, 1), 0x44);
}

// Natives from several threads at once while cameras are released, removed and the module closes
// and restarts; run many times under the sanitizers.
TEST_F(NikonCameraRemote, ManyThreadsWhileCamerasGoAndTheModuleRestarts)
{
    // Each round, five workers select, read and count on index t % 3 while a sixth removes a
    // camera or restarts the module under them.
    start({0x10, 0x11, 0x12});
    std::atomic<jlong> current{module};
    uint32_t ids[3] = {0x1001, 0x1002, 0x1003};
    // Each slot holds the last handle selected for its index; exchange hands the previous one to
    // release_camera, which also takes the 0 that each slot starts with, so every handle is
    // released once.
    std::atomic<jlong> shared[3] = {0, 0, 0};
    for (int round = 0; round < 30; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 5; ++t) {
            threads.emplace_back([&, t] {
                int index = t % 3;
                for (int i = 0; i < 20; ++i) {
                    jlong m = current.load();
                    jlong camera = select_camera(m, index);
                    camera_type(m, (index + 1) % 3);
                    camera_count(m);
                    release_camera(shared[index].exchange(camera));
                }
            });
        }
        threads.emplace_back([&, round] {
            // Rounds 0, 3, 6 and so on swap a camera out, cycling through the three positions; the
            // other rounds restart the module.
            if (round % 3 == 0) {
                // A camera leaves and comes back; its removal reaches the bridge through events.
                uint32_t& id = ids[(round / 3) % 3];
                maidsim_remove_camera(id);
                id = maidsim_add_camera(0x13, "Nikon");
                maidsim_defer(kNkMAIDCommand_CapGet, 1);
                camera_count(current.load());
                maidsim_defer(kNkMAIDCommand_CapGet, 0);
                return;
            }
            jlong m = current.load();
            EXPECT_EQ(terminate(m), 0);
            // Workers may still be calling with m after it is terminated; the second terminate of
            // the stale handle is left unchecked.
            current.store(initialize());
            terminate(m);
        });
        for (auto& thread : threads)
            thread.join();
    }
    // Release each slot's last handle, some of them from modules since terminated.
    for (auto& camera : shared)
        release_camera(camera.load());
    // Hand the live module to TearDown, which terminates it and checks that nothing is left open.
    module = current.load();
}

} // namespace

namespace {

using namespace nikontest;

// The module reports a camera removed while the bridge still waits on a command of that camera
// (here: its capability count, while it is being opened). The record does not go under the waiting
// call; the removal is carried out once the call lets go of it.
TEST(NikonWaitRemote, ACameraRemovedWhileACommandOfItWaitsIsRemovedOnceTheCallEnds)
{
    maidsim_reset();
    maidsim_add_camera(0x11, "Nikon");
    jlong module = initialize();
    ASSERT_NE(module, 0);
    // Deferring GetCapCount makes opening the source wait, and the simulator removes the camera
    // during that wait, so the type read fails; once the wait ends, the count reads 0, the source
    // is closed and its record is gone.
    maidsim_defer(kNkMAIDCommand_GetCapCount, 1);
    maidsim_remove_camera_later(kSource, 1);
    EXPECT_EQ(camera_type(module, 0), 65535) << "its type can no longer be read";
    maidsim_defer(kNkMAIDCommand_GetCapCount, 0);
    EXPECT_EQ(camera_count(module), 0);
    EXPECT_FALSE(maidsim_is_open(kSource, 0, 0));
    EXPECT_EQ(nikon::GetRefChildPtr_ID(nikon::ModuleOfHandle(module), kSource), nullptr);
    EXPECT_EQ(terminate(module), 0);
    EXPECT_EQ(maidsim_open_count(), 0);
}

} // namespace
