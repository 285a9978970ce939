// The EDSDK stand-in as other processes and the bridge rely on it: scenario files, camera
// references that outlive their list, and events delivered on the thread that started the SDK.
#include "carbon.h"
#include "edsdk.h"
#include "edsdk_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the camera's device info and returns its description. If the call fails, the test records
// a non-fatal failure, and the zeroed info gives back an empty string.
std::string description(EdsCameraRef camera)
{
    EdsDeviceInfo info = {};
    EXPECT_EQ(EdsGetDeviceInfo(camera, &info), EDS_ERR_OK);
    return info.szDeviceDescription;
}

// References to the listed cameras, owned by the caller.
std::vector<EdsCameraRef> listed_cameras()
{
    // Each child reference is fetched before the list is released. The test at 74 relies on those
    // references staying usable after the list is gone, and the caller must release every one of
    // them.
    EdsCameraListRef list = nullptr;
    EXPECT_EQ(EdsGetCameraList(&list), EDS_ERR_OK);
    EdsUInt32 count = 0;
    // If this call fails, count stays 0 and the result is an empty vector, not an error.
    EdsGetChildCount(list, &count);
    std::vector<EdsCameraRef> cameras(count);
    for (EdsUInt32 i = 0; i < count; ++i)
        EdsGetChildAtIndex(list, static_cast<EdsInt32>(i), &cameras[i]);
    // Releasing the list drops only the list's own reference. Without this release, the
    // live-object count checked at 87 would not reach zero.
    EdsRelease(list);
    return cameras;
}

// A reference to the first listed camera, owned by the caller.
EdsCameraRef first_camera()
{
    // Every reference except the first is released, so the caller owns exactly one. With no
    // cameras listed, the result is nullptr and nothing is released.
    std::vector<EdsCameraRef> cameras = listed_cameras();
    for (size_t i = 1; i < cameras.size(); ++i)
        EdsRelease(cameras[i]);
    return cameras.empty() ? nullptr : cameras[0];
}

// Loads a scenario of this text; answers what the simulation wrote to standard error.
std::string load_scenario(const std::string& text)
{
    // Every call writes to the same temporary path, so each load replaces the previous scenario
    // file.
    std::string path = testing::TempDir() + "/scenario.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulation reads it.
    std::ofstream(path) << text;
    testing::internal::CaptureStderr();
    // The load is still expected to succeed when lines are unreadable; those lines only produce
    // complaints on standard error, which come back as the result.
    EXPECT_TRUE(edssim_load_scenario(path.c_str()));
    return testing::internal::GetCapturedStderr();
}

TEST(EdsdkSim, ScenarioFileSetsUpCamerasAndProperties)
{
    // Scenario lines: "camera" takes a number, read back as deviceSubType at 84, followed by the
    // rest of the line as the description. "property" takes an id and a value. The value on the
    // "text" line is read back as the firmware version. Lines starting with # are skipped, and the
    // doubled space in the second description is kept verbatim.
    std::string complaints = load_scenario("# two cameras\n"
                                           "camera 1 Canon EOS 7D\n"
                                           "property 0x100 0x00640013\n"
                                           "text 7 2.0.3\n"
                                           "camera 0 Canon EOS  KISS X2\n"
                                           "nonsense here\n");
    EXPECT_NE(complaints.find("cannot read \"nonsense here\""), std::string::npos);

    std::vector<EdsCameraRef> cameras = listed_cameras();
    // ASSERT stops the test here, so the two indexes below are always in range.
    ASSERT_EQ(cameras.size(), 2u);
    EdsCameraRef first = cameras[0], second = cameras[1];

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
    // Zero here shows that the list release in listed_cameras and the two releases above leave no
    // simulated object behind.
    EXPECT_EQ(edssim_live_object_count(), 0);
}

TEST(EdsdkSim, MissingScenarioFileIsReported)
{
    // A missing file is reported as false rather than stopping the test.
    EXPECT_FALSE(edssim_load_scenario("/nonexistent/scenario.txt"));
}

// Records the thread the handler ran on, and the event plus its parameter as one number in the
// pair passed as context. For example, Shutdown raised with 2 is stored as kEdsStateEvent_Shutdown
// + 2.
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
    // The number returned here names the camera in the later edssim_ calls; the reference comes
    // from the listing.
    int number = edssim_add_camera("Canon EOS 50D", 1);
    EdsCameraRef camera = first_camera();

    std::pair<std::thread::id, EdsUInt32> seen{};
    // The handler is registered on the main thread, before the SDK is started on another thread.
    // The check at 124 shows that delivery follows the starting thread.
    EXPECT_EQ(EdsSetCameraStateEventHandler(camera, kEdsStateEvent_All, on_state, &seen),
              EDS_ERR_OK);

    std::thread::id sdk_thread;
    // Inside the worker, the SDK is started, an event is raised, and that event is received within
    // 5 seconds and dispatched. The handler runs during SendEventToEventTarget. A failing ASSERT
    // here leaves only the lambda.
    std::thread t([&] {
        sdk_thread = std::this_thread::get_id();
        EdsInitializeSDK();
        edssim_raise_state_event(number, kEdsStateEvent_Shutdown, 2);
        EventRef event = nullptr;
        ASSERT_EQ(ReceiveNextEvent(0, nullptr, 5.0, true, &event), noErr);
        SendEventToEventTarget(event, GetEventDispatcherTarget());
        ReleaseEvent(event);
    });
    // Joining before reading seen makes the worker's writes visible to this thread.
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

    // Two failures are armed, so exactly two calls answer busy and the third succeeds.
    edssim_fail("EdsSendCommand", number, EDS_ERR_DEVICE_BUSY, 2);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_DEVICE_BUSY);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_DEVICE_BUSY);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_OK);
    // With a count of -1, the fault does not run out: all five calls fail until the fault is
    // replaced at 143.
    edssim_fail("EdsSendCommand", 0, EDS_ERR_DEVICE_BUSY, -1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_DEVICE_BUSY);
    // A zero error with a zero count clears the fault.
    edssim_fail("EdsSendCommand", 0, 0, 0);
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_OK);

    edssim_remove_camera(number);
    // After the camera is removed, the reference still answers calls, with a disconnected error,
    // and still has to be released.
    EXPECT_EQ(EdsSendCommand(camera, 1, 0), EDS_ERR_COMM_DISCONNECTED);
    EdsRelease(camera);
}

// Settings, option lists and refused writes.

EdsUInt32 read_word(EdsCameraRef camera, EdsPropertyID id)
{
    // Reads a 4-byte property. On failure, the test records it and the result is 0.
    EdsUInt32 value = 0;
    EXPECT_EQ(EdsGetPropertyData(camera, id, 0, 4, &value), EDS_ERR_OK);
    return value;
}

// The signed value is written as 4 bytes, so this helper serves both Int32 and UInt32 properties.
EdsError write_word(EdsCameraRef camera, EdsPropertyID id, EdsInt32 value)
{
    return EdsSetPropertyData(camera, id, 0, 4, &value);
}

std::vector<EdsInt32> options(EdsCameraRef camera, EdsPropertyID id)
{
    // Copies numElements entries from the description. A property without a list gives an empty
    // vector, as checked at 319.
    EdsPropertyDesc desc = {};
    EXPECT_EQ(EdsGetPropertyDesc(camera, id, &desc), EDS_ERR_OK);
    return {desc.propDesc, desc.propDesc + desc.numElements};
}

// One live-view frame downloaded into a new memory stream; the stream is the caller's.
EdsStreamRef download_frame(EdsCameraRef camera, std::vector<uint8_t>* bytes)
{
    EdsStreamRef stream = nullptr;
    EdsEvfImageRef image = nullptr;
    EXPECT_EQ(EdsCreateMemoryStream(1000, &stream), EDS_ERR_OK);
    EXPECT_EQ(EdsCreateEvfImageRef(stream, &image), EDS_ERR_OK);
    EXPECT_EQ(EdsDownloadEvfImage(camera, image), EDS_ERR_OK);
    // Only the image wrapper is released here. The stream keeps the downloaded bytes and is
    // returned for the caller to release.
    EdsRelease(image);
    EdsUInt32 length = 0;
    void* data = nullptr;
    EXPECT_EQ(EdsGetLength(stream, &length), EDS_ERR_OK);
    EXPECT_EQ(EdsGetPointer(stream, &data), EDS_ERR_OK);
    const auto* from = static_cast<const uint8_t*>(data);
    // The bytes are copied out so they can be compared later, after the camera's frames change.
    bytes->assign(from, from + length);
    return stream;
}

// A stream holds its frame as delivered (shared with the camera, not copied): it stays whole when
// the camera drops its frames for a new size, and the camera delivers the same frame again later.
TEST(EdsdkSim, LiveViewFramesStayWholeInTheirStreamsWhateverTheCameraDoesNext)
{
    edssim_reset();
    int number = edssim_add_camera("Canon EOS 50D", 1);
    EdsCameraRef camera = first_camera();
    ASSERT_EQ(write_word(camera, kEdsPropID_Evf_Mode, 1), EDS_ERR_OK);
    ASSERT_EQ(write_word(camera, kEdsPropID_Evf_OutputDevice, kEdsEvfOutputDevice_PC), EDS_ERR_OK);
    // The queued frame opens with the JPEG start marker FF D8 and closes with the end marker FF
    // D9.
    const uint8_t queued[] = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    edssim_queue_evf_frame(number, queued, sizeof queued);

    std::vector<uint8_t> first, second, again;
    EdsStreamRef a = download_frame(camera, &first);
    EXPECT_EQ(first, std::vector<uint8_t>(queued, queued + sizeof queued)) << "queued frames first";
    // No queued frame is left, so this frame is the camera's own; only its leading JPEG marker is
    // checked.
    EdsStreamRef b = download_frame(camera, &second);
    ASSERT_GT(second.size(), 2u);
    EXPECT_EQ(second[0], 0xFF);
    EXPECT_EQ(second[1], 0xD8) << "a JPEG";
    edssim_set_evf_frame_size(number, 64, 48); // the camera's frames are made anew
    void* data = nullptr;
    // Stream b is read again after the resize at 209. Its bytes must still equal the copy taken at
    // 205.
    EXPECT_EQ(EdsGetPointer(b, &data), EDS_ERR_OK);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(data),
                                   static_cast<uint8_t*>(data) + second.size()),
              second);
    EdsRelease(a);
    EdsRelease(b);
    EdsRelease(download_frame(camera, &again));
    EXPECT_NE(again, second) << "a frame of the new size";
    EdsRelease(camera);
}

// Nobody may take the call log of a long-running process: it keeps the latest calls only.
TEST(EdsdkSim, TheCallLogKeepsTheLatestTenThousandCalls)
{
    edssim_reset();
    edssim_add_camera("Canon EOS 50D", 1);
    EdsCameraRef camera = first_camera();
    // Taking the log empties it, and the string is freed with std::free. The count below therefore
    // starts from this point.
    std::free(edssim_take_call_log());
    // 10004 property reads plus one command make 10005 calls. Keeping 10000 lines drops the five
    // oldest and leaves the command last.
    const int kCalls = 10005;
    EdsUInt32 value = 0;
    for (int i = 0; i < kCalls - 1; ++i)
        EdsGetPropertyData(camera, kEdsPropID_Tv, 0, 4, &value);
    EdsSendCommand(camera, 1, 0);
    char* log = edssim_take_call_log();
    std::string text = log;
    std::free(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10000);
    // 25 is the length of the expected last line, including its newline.
    EXPECT_EQ(text.substr(text.size() - 25), "EdsSendCommand 1 0x1 0x0\n") << "the last call kept";
    EdsRelease(camera);
}

// A setting of the default camera: its current value, the size, ends and one inner member of its
// list, a value it takes and one it refuses.
struct Described {
    EdsPropertyID id;
    EdsDataType type;
    // The default value, which every entry's taken value differs from, so the read at 304 shows
    // that the write took effect.
    EdsInt32 current;
    size_t count;
    // first and last are the list's two ends; inner is a member from its middle that is checked
    // for presence.
    EdsInt32 first, inner, last;
    // taken lies in the list and is accepted; refused lies outside it and is answered with
    // EDS_ERR_INVALID_PARAMETER.
    EdsInt32 taken, refused;
};

const Described kDescribed[] = {
    {kEdsPropID_ImageQuality, kEdsDataType_UInt32, 0x0013FF0F, 15, 0x0013FF0F, 0x00640013,
     0x0264FF0F, 0x00640013, 0x00130000 /* a legacy camera's code */},
    {kEdsPropID_Tv, kEdsDataType_UInt32, 0x60, 55, 0x10, 0x65 /* 1/50 */, 0xA0, 0x70,
     0x64 /* a half stop */},
    {kEdsPropID_Av, kEdsDataType_UInt32, 0x30, 19, 0x20, 0x35 /* f/7.1 */, 0x50, 0x28,
     0x18 /* f/2, beyond the lens */},
    {kEdsPropID_ISOSpeed, kEdsDataType_UInt32, 0x48, 17, 0x00, 0x4B /* ISO 125 */, 0x70, 0x50,
     0x78 /* ISO 6400 */},
    {kEdsPropID_WhiteBalance, kEdsDataType_Int32, 0, 9, 0, 8 /* shade */, 9, 3, 7},
    {kEdsPropID_DriveMode, kEdsDataType_UInt32, 0, 5, 0, 0x05, 0x11, 0x04, 0x01},
    {kEdsPropID_MeteringMode, kEdsDataType_UInt32, 3, 4, 3, 1, 5, 5, 2},
};

TEST(EdsdkSimSettings, TheDefaultCameraDescribesItsSettings)
{
    // The default camera comes with described settings, unlike one from edssim_add_camera, as
    // shown at 313 to 319.
    edssim_load_default();
    EdsCameraRef camera = first_camera();
    EXPECT_EQ(description(camera), "Canon EOS 50D");
    for (const Described& d : kDescribed) {
        // Tags any failure inside the loop with the property id.
        SCOPED_TRACE(d.id);
        EdsDataType type = kEdsDataType_Unknown;
        EdsUInt32 size = 0;
        ASSERT_EQ(EdsGetPropertySize(camera, d.id, 0, &type, &size), EDS_ERR_OK);
        EXPECT_EQ(type, d.type);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(read_word(camera, d.id), static_cast<EdsUInt32>(d.current));
        std::vector<EdsInt32> list = options(camera, d.id);
        ASSERT_EQ(list.size(), d.count);
        EXPECT_EQ(list.front(), d.first);
        EXPECT_EQ(list.back(), d.last);
        // current, inner and taken must all appear in the list; refused must not.
        for (EdsInt32 member : {d.current, d.inner, d.taken})
            EXPECT_NE(std::find(list.begin(), list.end(), member), list.end()) << member;
        EXPECT_EQ(std::find(list.begin(), list.end(), d.refused), list.end());
    }
    // Third stops, as the camera steps them.
    std::vector<EdsInt32> tv = options(camera, kEdsPropID_Tv);
    // The first five shutter codes, in the order the list gives them.
    EXPECT_EQ(std::vector<EdsInt32>(tv.begin(), tv.begin() + 5),
              (std::vector<EdsInt32>{0x10, 0x13, 0x15, 0x18, 0x1B}));
    EdsRelease(camera);
}

TEST(EdsdkSimSettings, AValueOutsideTheListIsRefusedAndTheValueKept)
{
    // Loading the default again gives each property its current value, whatever an earlier test
    // wrote.
    edssim_load_default();
    EdsCameraRef camera = first_camera();
    for (const Described& d : kDescribed) {
        SCOPED_TRACE(d.id);
        // A refused write must leave the value at current; only the taken write changes it.
        EXPECT_EQ(write_word(camera, d.id, d.refused), EDS_ERR_INVALID_PARAMETER);
        EXPECT_EQ(read_word(camera, d.id), static_cast<EdsUInt32>(d.current));
        EXPECT_EQ(write_word(camera, d.id, d.taken), EDS_ERR_OK);
        EXPECT_EQ(read_word(camera, d.id), static_cast<EdsUInt32>(d.taken));
    }
    EdsRelease(camera);
}

TEST(EdsdkSimSettings, APropertyTheCameraLacksIsNotWritten)
{
    edssim_reset();
    int number = edssim_add_camera("Canon EOS 50D", 1);
    EdsCameraRef camera = first_camera();
    // A camera added without asking has no ISO setting and no lists.
    EXPECT_EQ(write_word(camera, kEdsPropID_ISOSpeed, 0x48), EDS_ERR_PROPERTIES_UNAVAILABLE);
    // Checks that the refused write at 315 did not add an ISO property as a side effect.
    EXPECT_EQ(EdsGetPropertySize(camera, kEdsPropID_ISOSpeed, 0, nullptr, nullptr),
              EDS_ERR_PROPERTIES_UNAVAILABLE)
        << "a refused write does not create the property";
    EXPECT_TRUE(options(camera, kEdsPropID_Tv).empty());
    // Without a list, any value is accepted, including 0x64, which the described list refuses.
    EXPECT_EQ(write_word(camera, kEdsPropID_Tv, 0x64), EDS_ERR_OK);

    // Describing the camera adds the ISO property and the lists; afterwards the same Tv write is
    // refused.
    edssim_describe_settings(number);
    EXPECT_EQ(write_word(camera, kEdsPropID_ISOSpeed, 0x50), EDS_ERR_OK);
    EXPECT_EQ(write_word(camera, kEdsPropID_Tv, 0x64), EDS_ERR_INVALID_PARAMETER);
    EdsRelease(camera);
}

TEST(EdsdkSimSettings, AScenarioOverridesTheDescribedSettings)
{
    std::string complaints = load_scenario("settings\n"
                                           "camera 1 Canon EOS 50D\n"
                                           "settings\n"
                                           "options 0x406 0x60 0x68 0x70\n"
                                           "property 0x406 0x68\n"
                                           "options 0x402\n"
                                           "property 0x106 5\n"
                                           "options 0x401 0 x\n"
                                           "camera 1 Canon EOS 7D\n");
    EXPECT_NE(complaints.find(":1: cannot read \"settings\""), std::string::npos)
        << "no camera to describe yet";
    EXPECT_NE(complaints.find("cannot read \"options 0x401 0 x\""), std::string::npos);

    std::vector<EdsCameraRef> cameras = listed_cameras();
    ASSERT_EQ(cameras.size(), 2u);
    // Cameras are listed in scenario order: the described one first.
    EdsCameraRef described = cameras[0], plain = cameras[1];

    EXPECT_EQ(options(described, kEdsPropID_Tv), (std::vector<EdsInt32>{0x60, 0x68, 0x70}));
    EXPECT_EQ(read_word(described, kEdsPropID_Tv), 0x68u);
    EXPECT_EQ(write_word(described, kEdsPropID_Tv, 0x10), EDS_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(options(described, kEdsPropID_ISOSpeed).empty());
    EXPECT_EQ(write_word(described, kEdsPropID_ISOSpeed, 0x78), EDS_ERR_OK) << "no list: any value";
    EdsDataType type = kEdsDataType_Unknown;
    EdsGetPropertySize(described, kEdsPropID_WhiteBalance, 0, &type, nullptr);
    EXPECT_EQ(type, kEdsDataType_Int32) << "a new value keeps the property's type";
    // The value 5 set by the scenario reads back, and the check at 354 shows the property keeps
    // its Int32 type.
    EXPECT_EQ(read_word(described, kEdsPropID_WhiteBalance), 5u);
    EXPECT_EQ(options(described, kEdsPropID_DriveMode).size(), 5u)
        << "the bad line changed nothing";
    EXPECT_EQ(options(described, kEdsPropID_Av).size(), 19u);

    // The second camera has no "settings" line, so it has no lists and takes any value.
    EXPECT_TRUE(options(plain, kEdsPropID_Tv).empty()) << "a scenario camera has no lists unasked";
    EXPECT_EQ(write_word(plain, kEdsPropID_Tv, 0x64), EDS_ERR_OK);
    EdsRelease(described);
    EdsRelease(plain);
}

// Appends the file name of each object event's item to the vector passed as context, then releases
// the item.
EdsError collect_name(EdsObjectEvent, EdsBaseRef item, EdsVoid* context)
{
    EdsDirectoryItemInfo info = {};
    EdsGetDirectoryItemInfo(item, &info);
    static_cast<std::vector<std::string>*>(context)->push_back(info.szFileName);
    EdsRelease(item);
    return EDS_ERR_OK;
}

TEST(EdsdkSimSettings, AShotWritesTheFilesItsImageQualityNames)
{
    struct Case {
        EdsUInt32 quality;
        std::vector<std::string> files;
    };
    // File numbers count up by one per shot. RAW plus JPEG gives two files with the same number,
    // the CR2 name listed first.
    const Case cases[] = {
        {kEdsImageQuality_LJF, {"IMG_0001.JPG"}},
        {kEdsImageQuality_LRLJF, {"IMG_0002.CR2", "IMG_0002.JPG"}},
        {kEdsImageQuality_LR, {"IMG_0003.CR2"}},
        {kEdsImageQuality_SR, {"IMG_0004.CR2"}},
    };
    edssim_load_default();
    EdsCameraRef camera = first_camera();
    std::vector<std::string> names;
    // The handler is set before the SDK starts; events are received and dispatched on this thread.
    EdsSetObjectEventHandler(camera, kEdsObjectEvent_All, collect_name, &names);
    EdsInitializeSDK();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        // Cleared for each case, so only the files of the current shot are compared.
        names.clear();
        ASSERT_EQ(write_word(camera, kEdsPropID_ImageQuality, static_cast<EdsInt32>(c.quality)),
                  EDS_ERR_OK);
        ASSERT_EQ(EdsSendCommand(camera, kEdsCameraCommand_TakePicture, 0), EDS_ERR_OK);
        // Transfer requests and property events: everything the camera raised, until it is quiet.
        EventRef event = nullptr;
        // Events are drained until none arrives within 0.2 seconds, so all files are reported
        // before the comparison.
        while (ReceiveNextEvent(0, nullptr, 0.2, true, &event) == noErr) {
            SendEventToEventTarget(event, GetEventDispatcherTarget());
            ReleaseEvent(event);
        }
        EXPECT_EQ(names, c.files);
    }
    EdsTerminateSDK();
    EdsRelease(camera);
}

} // namespace
