// Live view and settings of the Canon bridge's helper build, called as the helper's request channel
// calls them: the kept live-view array is a RemoteArray the session owns (the channel sends it and
// leaves it alone); option lists and texts belong to the caller.
#include "CanonEdsjnilib.h"

#include "edsdk_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv*, jobject);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(JNIEnv*, jobject, jint);
jbyteArray Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(JNIEnv*, jobject,
                                                                               jint);
void Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoomPosition(JNIEnv*, jobject, jint,
                                                                          jfloat, jfloat);
jfloat Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionX(JNIEnv*, jobject,
                                                                             jint);
jboolean Java_com_brelon_camera_canon_CanonEdsWrapper_SetSetting(JNIEnv*, jobject, jint, jint,
                                                                 jint);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetSettingOptions(JNIEnv*, jobject, jint,
                                                                         jint);
jstring Java_com_brelon_camera_canon_CanonEdsWrapper_GetFirmwareVersion(JNIEnv*, jobject, jint);
}

namespace {

JNIEnv* env() { return GetGlobalEnv(); }

std::string take_log()
{
    char* log = edssim_take_call_log();
    std::string text = log;
    std::free(log);
    return text;
}

size_t count_lines(const std::string& text, const std::string& prefix)
{
    size_t n = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        ++n;
    return n;
}

class CanonRemoteLiveView : public ::testing::Test {
protected:
    void SetUp() override
    {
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
        jint camera = static_cast<jint*>(list->data)[list->length - 1];
        freeIntArray(list);
        session = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(), camera);
        take_log();
        return session;
    }

    void TearDown() override
    {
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
    RemoteArray* first = fetch();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->length, 5000);
    RemoteArray* second = fetch();
    EXPECT_EQ(second, first) << "reused for a shorter frame";
    EXPECT_EQ(static_cast<uint8_t*>(second->data)[0], 2);
    EXPECT_EQ(static_cast<uint8_t*>(second->data)[4999], 1) << "older bytes stay behind";
    RemoteArray* third = fetch();
    EXPECT_EQ(third->length, 6000);
    EXPECT_EQ(static_cast<uint8_t*>(third->data)[5999], 3);
    // The replaced array and the last one are freed by the bridge (LeakSanitizer watches).
}

TEST_F(CanonRemoteLiveView, ZoomPositionRoundTrip)
{
    open("Canon EOS 5D", 1); // 4000 x 3000
    Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(env(), env(), session);
    EXPECT_FLOAT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionX(
                        env(), env(), session),
                    0.1f);
    Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoomPosition(env(), env(), session,
                                                                         0.9f, 0.5f);
    EXPECT_NE(take_log().find("EdsSetPropertyData 1 0x508 0xC7F"), std::string::npos) << "3199";
    fetch();
    EXPECT_NEAR(Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionX(env(), env(),
                                                                                      session),
                0.89975f, 1e-5);
}

TEST_F(CanonRemoteLiveView, SettingsAnswersBelongToTheCaller)
{
    open("Canon EOS 40D", 0);
    edssim_fail("EdsGetPropertyDesc", 1, EDS_ERR_PROPERTIES_UNAVAILABLE, 1);
    RemoteArray* options = Java_com_brelon_camera_canon_CanonEdsWrapper_GetSettingOptions(
        env(), env(), session, 0x100);
    ASSERT_NE(options, nullptr);
    ASSERT_EQ(options->length, 22);
    EXPECT_EQ(static_cast<jint*>(options->data)[0], 0x00240000);
    EXPECT_EQ(static_cast<jint*>(options->data)[21], 0x021f000f);
    freeIntArray(options);

    edssim_fail("EdsGetPropertyData", 1, EDS_ERR_PROPERTIES_UNAVAILABLE, 1);
    char* version = Java_com_brelon_camera_canon_CanonEdsWrapper_GetFirmwareVersion(env(), env(),
                                                                                    session);
    EXPECT_STREQ(version, "N/A");
    std::free(version);
}

TEST_F(CanonRemoteLiveView, AnAlwaysBusyCameraGetsExactly100Writes)
{
    open("Canon EOS 50D", 1);
    edssim_fail("EdsSetPropertyData", 1, EDS_ERR_DEVICE_BUSY, -1);
    EXPECT_FALSE(Java_com_brelon_camera_canon_CanonEdsWrapper_SetSetting(env(), env(), session,
                                                                         0x406, 0x68));
    EXPECT_EQ(count_lines(take_log(), "EdsSetPropertyData 1 0x406"), 100u);
    edssim_fail("EdsSetPropertyData", 1, 0, 0);
}

} // namespace
