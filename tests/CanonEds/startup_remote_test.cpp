// The Canon bridge's start-up and camera list, built for the helper process: the natives called as
// the helper's request channel calls them, with the remote environment as environment and object.
#include "CanonEdsjnilib.h"

#include "carbon.h"
#include "carbon_control.h"
#include "edsdk_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern "C" {
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv*, jobject);
jstring Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraName(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_TerminateSDK(JNIEnv*, jobject);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject, jint);
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

JNIEnv* env() { return GetGlobalEnv(); }
jobject self() { return env(); }

jint initialize()
{
    return Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(env(), self());
}
jint terminate()
{
    return Java_com_brelon_camera_canon_CanonEdsWrapper_TerminateSDK(env(), self());
}

std::vector<jint> camera_list(bool* was_null = nullptr)
{
    RemoteArray* array = Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(env(), self());
    if (was_null)
        *was_null = array == nullptr;
    std::vector<jint> cameras;
    if (array) {
        auto* elements = static_cast<jint*>(array->data);
        cameras.assign(elements, elements + array->length);
        freeIntArray(array);
    }
    return cameras;
}

// The name, or "(null)" for an absent string.
std::string camera_name(jint camera)
{
    char* name = Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraName(env(), self(), camera);
    std::string text = name ? name : "(null)";
    std::free(name);
    return text;
}

std::string take_call_log()
{
    char* log = edssim_take_call_log();
    std::string text = log;
    std::free(log);
    return text;
}

// Each test runs in a process of its own (gtest_discover_tests), so each starts before any start.

TEST(CanonStartupRemote, TerminateBeforeInitializeAnswersZeroAndLogsTheFlag)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(terminate(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(
        out, testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.000  CanonEds: TerminateSDK 0\n"));
    EXPECT_THAT(take_call_log(), Not(HasSubstr("EdsTerminateSDK")));
    bool was_null = false;
    camera_list(&was_null);
    EXPECT_TRUE(was_null) << "no list before the SDK is started";
}

TEST(CanonStartupRemote, ThreadThatCannotBeCreatedStillAnswersZeroWithoutWaiting)
{
    carbon_control_fail_task_creation(1);
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(initialize(), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(waited, std::chrono::seconds(5)) << "the 10 s wait for the thread must not run";
    EXPECT_THAT(out, HasSubstr("  CanonEds: Creating thread -29294\n"));
    EXPECT_THAT(out, Not(HasSubstr("Initialized EDSDK")));
    bool was_null = true;
    camera_list(&was_null);
    EXPECT_FALSE(was_null) << "the flag is set, so the list calls EDSDK";
}

// The lines written to standard output until one holds `text` (5 s at most).
std::string output_until(const std::string& text)
{
    std::string out = testing::internal::GetCapturedStdout();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        testing::internal::CaptureStdout();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out += testing::internal::GetCapturedStdout();
    }
    return out;
}

TEST(CanonStartupRemote, StartsTheSdkOnItsOwnThreadWithAtLeastTheDefaultStack)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(initialize(), 0);
    EXPECT_TRUE(edssim_sdk_started()) << "started when InitializeSDK returns";
    // The thread logs the start once it has let its waiting callers go.
    std::string out = output_until("  CanonEds: Initialized EDSDK 0\n");
    EXPECT_THAT(out, HasSubstr("  CanonEds: Initialized EDSDK 0\n"));
    EXPECT_THAT(out, HasSubstr("  CanonEds: Creating thread 0\n"));
    EXPECT_TRUE(edssim_sdk_started());
    EXPECT_GE(carbon_control_last_task_stack_size(), 64u * 1024u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(terminate(), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("  CanonEds: TerminateSDK 1\n"));
    EXPECT_FALSE(edssim_sdk_started());
}

TEST(CanonStartupRemote, NoCameraGivesAnEmptyArray)
{
    initialize();
    edssim_reset();
    bool was_null = true;
    EXPECT_TRUE(camera_list(&was_null).empty());
    EXPECT_FALSE(was_null);
}

TEST(CanonStartupRemote, TwoCamerasInTheSdksOrderWithTheirNames)
{
    initialize();
    edssim_reset();
    edssim_add_camera("Canon EOS 7D", 1);
    edssim_add_camera("Canon EOS 450D", 0);
    std::vector<jint> cameras = camera_list();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_NE(cameras[0], 0);
    EXPECT_NE(cameras[1], 0);
    EXPECT_NE(cameras[0], cameras[1]);
    EXPECT_EQ(camera_name(cameras[0]), "Canon EOS 7D");
    EXPECT_EQ(camera_name(cameras[1]), "Canon EOS 450D");
}

TEST(CanonStartupRemote, WithoutAScenarioOneEos50DIsConnected)
{
    initialize();
    std::vector<jint> cameras = camera_list();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(camera_name(cameras[0]), "Canon EOS 50D");
}

TEST(CanonStartupRemote, CameraZeroAndUnknownReferencesHaveNoName)
{
    initialize();
    take_call_log();
    EXPECT_EQ(camera_name(0), "(null)");
    EXPECT_THAT(take_call_log(), Not(HasSubstr("EdsGetDeviceInfo")));
    EXPECT_EQ(camera_name(12345), "(null)");
    EXPECT_EQ(camera_name(-7), "(null)");
}

// The number of threads of this process.
size_t thread_count()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// The EDSDK thread runs for the rest of the process, so it is started once: later starts, before
// or after TerminateSDK, start the SDK again on it, where its events are still dispatched.
TEST(CanonStartupRemote, LaterStartsUseTheRunningSdkThread)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(initialize(), 0);
    size_t threads = thread_count();
    // While the SDK runs, a start is made on its thread in turn, without a wait; an end that comes
    // before it would drop it.
    EXPECT_EQ(initialize(), 0);
    auto made = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (edssim_initialize_count() < 2 && std::chrono::steady_clock::now() < made)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(terminate(), 0);
    EXPECT_FALSE(edssim_sdk_started());
    EXPECT_EQ(initialize(), 0);
    EXPECT_TRUE(edssim_sdk_started()) << "started again before InitializeSDK returns";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(edssim_initialize_count(), 3);
    size_t created = 0;
    for (size_t at = out.find("CanonEds: Creating thread"); at != std::string::npos;
         at = out.find("CanonEds: Creating thread", at + 1))
        ++created;
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(camera_list().size(), 1u);

    // A camera event still arrives on the SDK thread, and reaches the session's handler.
    std::vector<jint> cameras = camera_list();
    jint session = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), self(),
                                                                              cameras[0]);
    ASSERT_NE(session, 0);
    testing::internal::CaptureStdout();
    edssim_raise_state_event(1, kEdsStateEvent_Shutdown, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string events;
    while (events.find("handleStateEvent") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        events += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
    }
    events += testing::internal::GetCapturedStdout();
    EXPECT_THAT(events, HasSubstr("handleStateEvent inEvent 769"));
    Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), self(), session);
}

// Starts from several threads at once, amid stops, start the SDK thread once.
TEST(CanonStartupRemote, StartsFromSeveralThreadsAtOnceShareOneSdkThread)
{
    size_t threads = thread_count();
    testing::internal::CaptureStdout();
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([t] {
            for (int i = 0; i < 25; ++i) {
                if (t == 0 && i % 5 == 4)
                    terminate();
                else
                    initialize();
            }
        });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(initialize(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(thread_count(), threads + 1) << "the SDK thread alone";
    EXPECT_TRUE(edssim_sdk_started());
    EXPECT_EQ(camera_list().size(), 1u);
}

// However many sessions are opened on one listed camera, closing them releases the reference the
// list handed out once, and no other: the SDK's own and one the test holds stay.
TEST(CanonStartupRemote, TwoSessionsOnOneListedCameraReleaseItsReferenceOnce)
{
    initialize();
    edssim_reset();
    edssim_add_camera("Canon EOS 7D", 1);
    EdsCameraListRef list = nullptr;
    EdsCameraRef mine = nullptr;
    ASSERT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
    ASSERT_EQ(EdsGetChildAtIndex(list, 0, &mine), EDS_ERR_OK);
    EdsRelease(list);
    std::vector<jint> cameras = camera_list();
    ASSERT_EQ(cameras.size(), 1u);
    auto references = [mine] {
        EdsUInt32 count = EdsRetain(mine);
        EdsRelease(mine);
        return count - 1;
    };
    EdsUInt32 listed = references();
    jint first = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), self(),
                                                                            cameras[0]);
    jint second = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), self(),
                                                                             cameras[0]);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), self(), first), 0);
    Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), self(), second);
    // Events of the sessions hold the camera until the EDSDK thread has delivered them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (references() > listed - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(references(), listed - 1);
    EdsRelease(mine);
    edssim_reset(); // disconnects the camera and lets go of it
    EXPECT_EQ(edssim_camera_count(), 0);
}

// Holds the EDSDK thread in a state handler of the test's own, as an application's handler does
// that waits for the thread now calling InitializeSDK; `during` runs on the EDSDK thread first.
class HeldSdkThread {
public:
    explicit HeldSdkThread(std::function<void()> during = {}) : during_(std::move(during))
    {
        edssim_reset();
        int number = edssim_add_camera("Canon EOS 7D", 1);
        EdsCameraListRef list = nullptr;
        EXPECT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
        EXPECT_EQ(EdsGetChildAtIndex(list, 0, &camera_), EDS_ERR_OK);
        EdsRelease(list);
        EdsSetCameraStateEventHandler(camera_, kEdsStateEvent_All, held, this);
        edssim_raise_state_event(number, kEdsStateEvent_Shutdown, 0);
        queue_ = entered_.get_future().get();
    }

    // Lets the thread go, and answers once it has run everything queued to it before.
    void release()
    {
        release_.set_value();
        std::promise<void> drained;
        PostWorkToQueue(queue_, [&drained] { drained.set_value(); });
        drained.get_future().wait();
        EdsSetCameraStateEventHandler(camera_, kEdsStateEvent_All, nullptr, nullptr);
        EdsRelease(camera_);
    }

private:
    static EdsError held(EdsStateEvent, EdsUInt32, EdsVoid* context)
    {
        auto* self = static_cast<HeldSdkThread*>(context);
        if (self->during_)
            self->during_();
        self->entered_.set_value(GetCurrentEventQueue());
        self->release_.get_future().wait();
        return EDS_ERR_OK;
    }

    std::function<void()> during_;
    EdsCameraRef camera_ = nullptr;
    EventQueueRef queue_ = nullptr;
    std::promise<EventQueueRef> entered_;
    std::promise<void> release_;
};

// An event handler that ends the SDK and starts it again finds it running when InitializeSDK
// returns: the start is made in place, where a queued one could only run after the handler.
TEST(CanonStartupRemote, AStartFromAnEventHandlerIsMadeInPlace)
{
    initialize();
    bool started_on_return = false;
    int before = 0;
    HeldSdkThread held([&] {
        terminate();
        before = edssim_initialize_count();
        initialize();
        started_on_return = edssim_sdk_started();
    });
    EXPECT_TRUE(started_on_return);
    EXPECT_EQ(edssim_initialize_count(), before + 1);
    held.release();
}

// With the EDSDK thread held by a handler, a start from another thread ends its wait when 10 s
// have passed by the clock, however busy the machine; the queued start follows once the thread
// is free.
TEST(CanonStartupRemote, AStartWaitsAtMostTenSecondsByTheClockForAHeldSdkThread)
{
    initialize();
    HeldSdkThread held;
    EXPECT_EQ(terminate(), 0);
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i)
        load.emplace_back([&busy] {
            while (busy.load())
                std::this_thread::yield();
        });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(initialize(), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    busy = false;
    for (std::thread& t : load)
        t.join();
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::milliseconds(10500));
    EXPECT_FALSE(edssim_sdk_started());
    held.release();
    EXPECT_TRUE(edssim_sdk_started()) << "the queued start runs once the thread is free";
}

// A start asked for while the SDK runs is made in turn without a wait; an end asked for after it
// drops it, so the two leave the SDK ended as they were asked.
TEST(CanonStartupRemote, AStartAskedForBeforeAnEndIsDropped)
{
    initialize();
    HeldSdkThread held;
    int before = edssim_initialize_count();
    EXPECT_EQ(initialize(), 0);
    EXPECT_EQ(terminate(), 0);
    held.release();
    EXPECT_FALSE(edssim_sdk_started());
    EXPECT_EQ(edssim_initialize_count(), before);
}

} // namespace
