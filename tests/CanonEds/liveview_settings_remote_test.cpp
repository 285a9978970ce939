// What the helper build adds to the scenario table (scenarios_remote_test): the kept live-view
// array is a RemoteArray the session owns, reused for shorter frames and freed by the bridge (the
// channel sends it and leaves it alone).
#include "CanonEdsjnilib.h"

#include "edsdk_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// Checks how the helper build's live-view fetch keeps its byte array across frames of different
// sizes on one session. The fixture initializes the SDK once per process and resets the simulator
// before every test. It then opens a session on the camera it has just added and closes that
// session in TearDown. The test queues three frames and fetches them in order. It checks that a
// shorter frame is copied into the array already held, and that a longer one comes back in an
// array of its own length.
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv*, jobject);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(JNIEnv*, jobject, jint);
jbyteArray Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(JNIEnv*, jobject,
                                                                               jint);
}

namespace {

JNIEnv* env() { return GetGlobalEnv(); }

// Drains the simulator's call log so later reads see only calls made after this point; the
// returned buffer is released with free.
std::string take_log()
{
    char* log = edssim_take_call_log();
    std::string text = log;
    std::free(log);
    return text;
}

class CanonRemoteLiveView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The SDK is initialized only once for all tests of the fixture, while the simulator is
        // reset before each one.
        static bool started = false;
        if (!started)
            Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(env(), env());
        started = true;
        edssim_reset();
    }

    jint open(const char* model, EdsUInt32 subtype)
    {
        edssim_add_camera(model, subtype);
        RemoteArray* list = Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(env(),
                                                                                       env());
        // The camera added just now is taken as the last entry of the list; the list is the
        // caller's to free.
        jint camera = static_cast<jint*>(list->data)[list->length - 1];
        freeIntArray(list);
        session = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(), camera);
        // The calls made while opening are dropped from the log.
        take_log();
        return session;
    }

    void TearDown() override
    {
        // Closing the session here is what frees the kept live-view array, as the test's closing
        // comment relies on.
        Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), session);
    }

    RemoteArray* fetch()
    {
        return Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(env(), env(),
                                                                                   session);
    }

    jint session = 0;
};

TEST_F(CanonRemoteLiveView, TheKeptArrayGrowsOnlyForLongerFramesAndIsFreedWithTheSession)
{
    open("Canon EOS 50D", 1);
    ASSERT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(env(), env(), session),
              0);
    std::vector<uint8_t> a(5000, 1), b(3000, 2), c(6000, 3);
    edssim_queue_evf_frame(1, a.data(), a.size());
    edssim_queue_evf_frame(1, b.data(), b.size());
    edssim_queue_evf_frame(1, c.data(), c.size());
    // Frames are fetched in queue order: a (5000 bytes of 1), then b (3000 of 2), then c (6000 of
    // 3).
    RemoteArray* first = fetch();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->length, 5000);
    RemoteArray* second = fetch();
    // The 3000 bytes of b fit in the 5000-byte array, so only its first 3000 bytes are overwritten
    // and byte 4999 still holds a's 1.
    EXPECT_EQ(second, first) << "reused for a shorter frame";
    EXPECT_EQ(static_cast<uint8_t*>(second->data)[0], 2);
    EXPECT_EQ(static_cast<uint8_t*>(second->data)[4999], 1) << "older bytes stay behind";
    RemoteArray* third = fetch();
    // c is longer than the kept 5000 bytes, so the answer has c's full length.
    EXPECT_EQ(third->length, 6000);
    EXPECT_EQ(static_cast<uint8_t*>(third->data)[5999], 3);
    // The replaced array and the last one are freed by the bridge (LeakSanitizer watches).
}

} // namespace
