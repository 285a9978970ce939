// The EDSDK stand-in as other processes and the bridge rely on it: scenario files, camera
// references that outlive their list, and events delivered on the thread that started the SDK.
#include "carbon.h"
#include "edsdk.h"
#include "edsdk_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string description(EdsCameraRef camera)
{
    EdsDeviceInfo info = {};
    EXPECT_EQ(EdsGetDeviceInfo(camera, &info), EDS_ERR_OK);
    return info.szDeviceDescription;
}

// A reference to the first listed camera, owned by the caller.
EdsCameraRef first_camera()
{
    EdsCameraListRef list = nullptr;
    EdsGetCameraList(&list);
    EdsCameraRef camera = nullptr;
    EdsGetChildAtIndex(list, 0, &camera);
    EdsRelease(list);
    return camera;
}

TEST(EdsdkSim, ScenarioFileSetsUpCamerasAndProperties)
{
    std::string path = testing::TempDir() + "/scenario.txt";
    std::ofstream(path) << "# two cameras\n"
                           "camera 1 Canon EOS 7D\n"
                           "property 0x100 0x00640013\n"
                           "text 7 2.0.3\n"
                           "camera 0 Canon EOS  KISS X2\n"
                           "nonsense here\n";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(edssim_load_scenario(path.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read \"nonsense here\""),
              std::string::npos);

    EdsCameraListRef list = nullptr;
    ASSERT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
    EdsUInt32 count = 0;
    EdsGetChildCount(list, &count);
    ASSERT_EQ(count, 2u);
    EdsCameraRef first = nullptr, second = nullptr;
    EdsGetChildAtIndex(list, 0, &first);
    EdsGetChildAtIndex(list, 1, &second);
    EdsRelease(list);

    EXPECT_EQ(description(first), "Canon EOS 7D") << "references stay valid after the list goes";
    EXPECT_EQ(description(second), "Canon EOS  KISS X2");
    EdsUInt32 quality = 0;
    EXPECT_EQ(EdsGetPropertyData(first, kEdsPropID_ImageQuality, 0, 4, &quality), EDS_ERR_OK);
    EXPECT_EQ(quality, 0x00640013u);
    char firmware[32] = {};
    EXPECT_EQ(EdsGetPropertyData(first, kEdsPropID_FirmwareVersion, 0, 32, firmware), EDS_ERR_OK);
    EXPECT_STREQ(firmware, "2.0.3");
    EdsDeviceInfo info = {};
    EdsGetDeviceInfo(second, &info);
    EXPECT_EQ(info.deviceSubType, 0u);
    EdsRelease(first);
    EdsRelease(second);
    EXPECT_EQ(edssim_live_object_count(), 0);
}

TEST(EdsdkSim, MissingScenarioFileIsReported)
{
    EXPECT_FALSE(edssim_load_scenario("/nonexistent/scenario.txt"));
}

EdsError on_state(EdsStateEvent event, EdsUInt32 param, EdsVoid* context)
{
    auto* seen = static_cast<std::pair<std::thread::id, EdsUInt32>*>(context);
    seen->first = std::this_thread::get_id();
    seen->second = event + param;
    return EDS_ERR_OK;
}

TEST(EdsdkSim, EventsRunOnTheThreadThatStartedTheSdkWhileItDispatches)
{
    edssim_reset();
    int number = edssim_add_camera("Canon EOS 50D", 1);
    EdsCameraRef camera = first_camera();

    std::pair<std::thread::id, EdsUInt32> seen{};
    EXPECT_EQ(EdsSetCameraStateEventHandler(camera, kEdsStateEvent_All, on_state, &seen),
              EDS_ERR_OK);

    std::thread::id sdk_thread;
    std::thread t([&] {
        sdk_thread = std::this_thread::get_id();
        EdsInitializeSDK();
        edssim_raise_state_event(number, kEdsStateEvent_Shutdown, 2);
        EventRef event = nullptr;
        ASSERT_EQ(ReceiveNextEvent(0, nullptr, 5.0, true, &event), noErr);
        SendEventToEventTarget(event, GetEventDispatcherTarget());
        ReleaseEvent(event);
    });
    t.join();
    EXPECT_EQ(seen.first, sdk_thread);
    EXPECT_EQ(seen.second, static_cast<EdsUInt32>(kEdsStateEvent_Shutdown + 2));
    EdsTerminateSDK();
    EdsRelease(camera);
}

TEST(EdsdkSim, FaultsAnswerTheirErrorTheGivenNumberOfTimes)
{
    edssim_reset();
    int number = edssim_add_camera("Canon EOS 50D", 1);
    EdsCameraRef camera = first_camera();

    edssim_fail("EdsSendCommand", number, EDS_ERR_DEVICE_BUSY, 2);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_DEVICE_BUSY);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_DEVICE_BUSY);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_OK);
    edssim_fail("EdsSendCommand", 0, EDS_ERR_DEVICE_BUSY, -1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_DEVICE_BUSY);
    edssim_fail("EdsSendCommand", 0, 0, 0);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_OK);

    edssim_remove_camera(number);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_COMM_DISCONNECTED);
    EdsRelease(camera);
}

} // namespace
