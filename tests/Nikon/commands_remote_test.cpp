// The bridge's blocking commands, capability access and tree operations below the natives, on the
// records of a module started through the helper build.
#include "nikon_remote_fixture.h"

#include "maid_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace nikontest;
using namespace nikon;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts a module with one camera and keeps both its JNI handle and the record it maps
// to, so the bridge's functions can be called directly; TearDown also requires that no completion
// is still pending.
class NikonCommandsRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        maidsim_reset();
        maidsim_add_camera(0x10, "Nikon D90");
        handle = initialize();
        ASSERT_NE(handle, 0);
        module = ModuleOfHandle(handle);
        ASSERT_NE(module, nullptr);
        take_call_log();
        lines.take();
    }
    void TearDown() override
    {
        EXPECT_EQ(terminate(handle), 0);
        EXPECT_EQ(maidsim_open_count(), 0);
        EXPECT_EQ(maidsim_pending_count(), 0) << "every completion arrived";
    }
    // Reading the type of index 0 opens the camera, so its record can then be found among the
    // module's children by id.
    LPRefObj source()
    {
        camera_type(handle, 0);
        return GetRefChildPtr_ID(module, 0x1001);
    }
    jlong handle = 0;
    LPRefObj module = nullptr;
    Lines lines;
};

TEST_F(NikonCommandsRemote, ARecordWithoutAnEntryPointFailsEveryCommandAfterOnePoll)
{
    tagRefObj orphan{};
    tagNkMAIDObject object{};
    orphan.object = &object;
    uint32_t value = 0;
    // A record that is zeroed apart from its object has no entry point, so each call answers
    // -1000, which the log lines print as 0xFFFFFC18.
    EXPECT_EQ(CallMAIDEntryPoint(&orphan, kNkMAIDCommand_CapGet, 7, 0, 0, nullptr, nullptr), -1000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        Command_CapGet(&orphan, 7, kNkMAIDDataType_UnsignedPtr, reinterpret_cast<NKPARAM>(&value)),
        0);
    // Command_CapGet still waits at least 10 ms, one poll, before it answers 0.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    EXPECT_EQ(Command_Open(&orphan, &object, 1), 0);
    EXPECT_EQ(Command_Close(&orphan), 0);
    EXPECT_THAT(lines.take(), ElementsAre("Command_Open 0xFFFFFC18", "Command_Close 0xFFFFFC18"));
    // A null record answers the same -1000.
    EXPECT_EQ(CallMAIDEntryPoint(nullptr, 0, 0, 0, 0, nullptr, nullptr), -1000);
}

TEST_F(NikonCommandsRemote, ACompletionAfterItsWaitGaveUpCountsIntoItsOwnRecord)
{
    LPRefObj src = source();
    ASSERT_NE(src, nullptr);
    // Deferring CapGet by two polls while one Async fails ends the wait before the completion
    // comes, leaving it pending with its record.
    maidsim_defer(kNkMAIDCommand_CapGet, 2);
    maidsim_fail(kNkMAIDCommand_Async, 0, -5, 1);
    uint32_t type = 0;
    EXPECT_EQ(
        Command_CapGet(src, 0x81D7, kNkMAIDDataType_UnsignedPtr, reinterpret_cast<NKPARAM>(&type)),
        0);
    EXPECT_EQ(maidsim_pending_count(), 1) << "the wait ended with the completion outstanding";
    // Later waits turn the module's crank; the late completion frees its record by itself.
    uint32_t again = 0;
    Command_CapGet(src, 0x81D7, kNkMAIDDataType_UnsignedPtr, reinterpret_cast<NKPARAM>(&again));
    Command_CapGet(src, 0x81D7, kNkMAIDDataType_UnsignedPtr, reinterpret_cast<NKPARAM>(&again));
    // Undeferring before TearDown, which requires the pending count to be 0.
    maidsim_defer(kNkMAIDCommand_CapGet, 0);
    EXPECT_EQ(maidsim_pending_count(), 0);
}

TEST_F(NikonCommandsRemote, ACommandNeverCompletedBlocksItsCallerWhileTheModuleIsPolled)
{
    maidsim_defer(kNkMAIDCommand_CapGet, -1);
    int before = maidsim_async_count();
    std::atomic<int> count{-1};
    std::thread caller([&] { count = camera_count(handle); });
    // Five Async polls since `before`, while the caller is still blocked, show that the waiting
    // call keeps polling the module.
    while (maidsim_async_count() - before < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(count.load(), -1) << "still waiting";
    maidsim_release_held();
    caller.join();
    maidsim_defer(kNkMAIDCommand_CapGet, 0);
    EXPECT_EQ(count.load(), 0) << "answered 1: the read counts as failed";
}

TEST_F(NikonCommandsRemote, IssueProcessWaitsForItsCompletion)
{
    LPRefObj src = source();
    lines.take();
    EXPECT_EQ(IssueProcess(src, 0x7777), 0);
    // An unknown capability fails at GetCapInfo before any command is sent.
    EXPECT_THAT(lines.take(), ElementsAre("IssueProcess GetCapInfo failed"));
    maidsim_set_shot_images(0x1001, nullptr, 0); // the shots bring no items into these lines
    maidsim_defer(kNkMAIDCommand_CapStart, 2);
    int before = maidsim_async_count();
    EXPECT_EQ(IssueProcess(src, kNkMAIDCapability_Capture), 1);
    // With CapStart deferred two polls, a capture takes exactly two Async calls and answers 1 once
    // the completion prints result 0.
    EXPECT_EQ(maidsim_async_count() - before, 2);
    EXPECT_THAT(lines.take(), ElementsAre("Completed capture, result=0"));
    maidsim_defer(kNkMAIDCommand_CapStart, 0);
    // A failing CapStart prints its -5 result as FFFFFFFB, then the failure, and answers 0.
    maidsim_fail(kNkMAIDCommand_CapStart, 0, -5, 1);
    EXPECT_EQ(IssueProcess(src, kNkMAIDCapability_Capture), 0);
    EXPECT_THAT(
        lines.take(),
        ElementsAre("Completed capture, result=FFFFFFFB", "IssueProcess Command_CapStart failed"));
    EXPECT_EQ(IssueProcessSync(src, kNkMAIDCapability_Capture), 1);
    EXPECT_THAT(lines.take(), ElementsAre("[Capture]"));
}

TEST_F(NikonCommandsRemote, SettingCapabilities)
{
    LPRefObj src = source();
    take_call_log();
    EXPECT_EQ(SetUnsignedCapability(src, MAIDSIM_CAP_LIVE_VIEW_MODE, 0), 0) << "already 0";
    EXPECT_THAT(take_call_log(), Not(HasSubstr("CapSet")));
    EXPECT_EQ(SetUnsignedCapability(src, MAIDSIM_CAP_LIVE_VIEW_MODE, 5), 1);
    EXPECT_EQ(maidsim_capability_value(0x1001, 0, 0, MAIDSIM_CAP_LIVE_VIEW_MODE), 5u);
    // SetUnsignedCapability answers 0 for a read-only capability and for one of another type.
    EXPECT_EQ(SetUnsignedCapability(src, MAIDSIM_CAP_CAMERA_TYPE, 5), 0) << "read only";
    EXPECT_EQ(SetUnsignedCapability(src, kNkMAIDCapability_Capture, 5), 0) << "not unsigned";

    maidsim_set_capability(0x1001, 0, 0, 0x5200, kNkMAIDCapType_Boolean,
                           kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set, 1, "flag");
    // The new capability becomes known to the bridge only after this CapChange is delivered during
    // a polled wait.
    maidsim_raise_event(0x1001, 0, 0, kNkMAIDEvent_CapChange, 0);
    maidsim_defer(kNkMAIDCommand_CapGet, 1);
    camera_count(handle);
    maidsim_defer(kNkMAIDCommand_CapGet, 0);
    take_call_log();
    EXPECT_EQ(SetBoolCapability(src, 0x5200, 1), 1);
    EXPECT_THAT(take_call_log(), HasSubstr("CapSet 2 0x1001 0x5200 1")) << "sent though equal";
    EXPECT_EQ(SetBoolCapability(src, 0x5200, 0), 1);
    EXPECT_EQ(maidsim_capability_value(0x1001, 0, 0, 0x5200), 0u);

    tagNkMAIDArray array{};
    take_call_log();
    // GetArrayCapability answers 0 for a capability that is not an array, and it sends nothing.
    EXPECT_EQ(GetArrayCapability(src, MAIDSIM_CAP_CAMERA_TYPE, &array), 0);
    EXPECT_EQ(take_call_log(), "") << "another type sends nothing";
}

TEST_F(NikonCommandsRemote, AnArrayCapabilityComesInABufferTheCallerOwns)
{
    const uint16_t values[] = {3, 1, 4, 1, 5};
    maidsim_set_capability(0, 0, 0, 0x5300, kNkMAIDCapType_Array,
                           kNkMAIDCapOperation_Get | kNkMAIDCapOperation_GetArray, 0, "list");
    maidsim_set_elements(0, 0, 0, 0x5300, values, 5, 2);
    // The module's list is fetched again by hand: the old buffer is freed and the pointer and
    // count are cleared before EnumCapabilities fills them.
    std::free(module->caps);
    module->caps = nullptr;
    module->capCount = 0;
    ASSERT_EQ(EnumCapabilities(module, &module->capCount, &module->caps), 1);
    tagNkMAIDArray array{};
    ASSERT_EQ(GetArrayCapability(module, 0x5300, &array), 1);
    ASSERT_EQ(array.ulElements, 5u);
    // The five two-byte elements come back in pData as set, and the caller frees that buffer with
    // std::free.
    EXPECT_EQ(std::memcmp(array.pData, values, sizeof values), 0);
    std::free(array.pData);
}

TEST_F(NikonCommandsRemote, TreeOperations)
{
    // An unknown id or a null record answers 0 or null instead of failing.
    EXPECT_EQ(RemoveChild(module, 0x4242), 0);
    EXPECT_EQ(RemoveChild(nullptr, 1), 0);
    EXPECT_EQ(GetRefChildPtr_ID(nullptr, 1), nullptr);
    EXPECT_EQ(GetCapInfo(nullptr, 1), nullptr);
    LPRefObj src = source();
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(GetRefChildPtr_Index(module, 0), src);
    // There is one child, so index 1 is past the end.
    EXPECT_EQ(GetRefChildPtr_Index(module, 1), nullptr);
    // Each level gets its own event procedure: ModEventProc on the module, SrcEventProc on the
    // source.
    EXPECT_EQ(maidsim_event_proc(0, 0, 0), reinterpret_cast<void*>(ModEventProc));
    EXPECT_EQ(maidsim_event_proc(0x1001, 0, 0), reinterpret_cast<void*>(SrcEventProc));
    // Removing the source closes it and clears the children array once the count reaches 0.
    EXPECT_EQ(RemoveChild(module, 0x1001), 1);
    EXPECT_EQ(module->childCount, 0u);
    EXPECT_EQ(module->children, nullptr);
    EXPECT_FALSE(maidsim_is_open(0x1001, 0, 0));

    EXPECT_EQ(Close_Module(module), 1);
    take_call_log();
    // A second Close_Module still answers 1 without calling the module; the closed record keeps no
    // object and its id reads 0x8000.
    EXPECT_EQ(Close_Module(module), 1);
    EXPECT_EQ(take_call_log(), "") << "a closed module is not called";
    EXPECT_EQ(module->object, nullptr);
    EXPECT_EQ(module->id, 0x8000);
}

TEST_F(NikonCommandsRemote, AModuleThatWillNotCloseKeepsItsTreeForALaterClose)
{
    source();
    // The module's Close fails once: terminate answers 1 with the module still open, but the
    // source already closed and taken out; the next terminate closes the module and answers 0.
    maidsim_fail(kNkMAIDCommand_Close, kNkMAIDObjectType_Module, -5, 1);
    EXPECT_EQ(terminate(handle), 1);
    EXPECT_EQ(module->childCount, 0u) << "the source was closed and taken out";
    EXPECT_TRUE(maidsim_is_open(0, 0, 0));
    EXPECT_EQ(terminate(handle), 0);
}

} // namespace

namespace {

TEST(NikonCompletion, TheAcquireStartsCompletionFreesWhatItsTransferStillHolds)
{
    // The completion is the last holder here: record, context and buffer all go (the leak checker
    // tells otherwise).
    auto* record = static_cast<nikon::CompletionRecord*>(
        std::calloc(1, sizeof(nikon::CompletionRecord)));
    // calloc zeroes the counter and the result; only the holder count and the context are set.
    record->holders = 1;
    record->context = new nikon::AcquireContext{};
    record->context->buffer = static_cast<uint8_t*>(std::malloc(4096));
    nikon::CompletionProc(nullptr, kNkMAIDCommand_CapStart, kNkMAIDCapability_Acquire, 0, 0, record,
                          0);

    // A completion that comes while its waiting call still holds the record only counts.
    nikon::CompletionRecord waiting{};
    waiting.holders = 2;
    // The counter goes from 0 to 1, the result takes the -5 passed in, and holders drops from 2 to
    // 1, leaving the record to the waiting call.
    nikon::CompletionProc(nullptr, kNkMAIDCommand_CapGet, 7, 0, 0, &waiting, -5);
    EXPECT_EQ(waiting.counter, 1u);
    EXPECT_EQ(waiting.result, -5);
    EXPECT_EQ(waiting.holders, 1);
}

} // namespace
