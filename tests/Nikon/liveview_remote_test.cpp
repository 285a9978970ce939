// Live view, zoom and focus drive through the helper build.
#include "live_settings_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace nikontest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class NikonLiveViewRemote : public SelectedCamera {};

// A frame as the table file describes it.
std::vector<uint8_t> table_frame(uint32_t length, const std::string& jpegAt)
{
    // The first 24 bytes hold these twelve words high byte first, so byte 0 is 640 >> 8 = 2 and
    // byte 1 is 640 & 0xFF = 128. Every later byte i is i % 251, which is at most 250.
    const uint16_t words[12] = {640, 424, 4288, 2848, 0, 0, 0, 0, 640, 0, 1000, 800};
    std::vector<uint8_t> frame(length);
    for (uint32_t i = 0; i < length; ++i)
        frame[i] = static_cast<uint8_t>(i < 24 ? (i % 2 ? words[i / 2] & 0xFF : words[i / 2] >> 8)
                                               : i % 251);
    // jpegAt lists offsets separated by commas, with '-' for none. No header word has a 0xFF byte
    // and body bytes stop at 250, so the only FF D8 pairs in the frame are the ones written here.
    std::istringstream offsets(jpegAt);
    for (std::string at; std::getline(offsets, at, ',');) {
        if (at == "-")
            continue;
        frame[std::stoul(at)] = 0xFF;
        frame[std::stoul(at) + 1] = 0xD8;
    }
    return frame;
}

// Each table row gives a frame length, where JPEG starts go, the offset the image should begin at
// (null for no image), and whether the zoom area should come from the header ("read") or be all
// zeros.
TEST_F(NikonLiveViewRemote, FramesFromTheTable)
{
    std::ifstream table(NIKON_LIVE_VIEW_FRAMES);
    int rows = 0;
    for (std::string row; std::getline(table, row);) {
        if (row.empty() || row[0] == '#')
            continue;
        std::istringstream words(row);
        uint32_t length;
        std::string jpegAt, offset, header;
        words >> length >> jpegAt >> offset >> header;
        std::vector<uint8_t> frame = table_frame(length, jpegAt);
        // Each row gets a new selection, so each frame meets a camera whose live view was just
        // switched on.
        release_camera(camera);
        camera = select_camera(module, 0);
        set_live_view(camera, true);
        ASSERT_TRUE(is_live_view(camera));
        maidsim_queue_live_view_frame(kSource, frame.data(), length);
        bool present = false;
        std::vector<uint8_t> image = live_view_image(camera, &present);
        if (offset == "null") {
            EXPECT_FALSE(present) << row;
        } else {
            ASSERT_TRUE(present) << row;
            // The image is the frame's tail from the expected offset. For example, offset 64 of a
            // 1000-byte frame leaves 936 bytes.
            EXPECT_EQ(image, std::vector<uint8_t>(frame.begin() + std::stoul(offset), frame.end()))
                << row;
        }
        std::vector<jint> zoom = header == "read" ? std::vector<jint>{149, 119, 95, 63}
                                                  : std::vector<jint>{0, 0, 0, 0};
        EXPECT_EQ(zoom_area(camera), zoom) << row;
        ++rows;
    }
    // This catches a missing or empty table, which would otherwise pass with no row checked.
    EXPECT_GT(rows, 0);
}

TEST_F(NikonLiveViewRemote, TheCamerasOwnFramesAreJpegAfterAHeaderOf64Or128Bytes)
{
    bool present = true;
    live_view_image(camera, &present);
    EXPECT_FALSE(present) << "live view is off";
    EXPECT_FALSE(is_live_view(camera));
    ASSERT_TRUE(set_live_view(camera, true));
    EXPECT_TRUE(is_live_view(camera));
    take_call_log();
    // Switching to the state already held returns false and writes nothing to the camera.
    EXPECT_FALSE(set_live_view(camera, true)) << "already on";
    EXPECT_THAT(take_call_log(), Not(HasSubstr("CapSet")));

    std::vector<uint8_t> image = live_view_image(camera);
    ASSERT_GT(image.size(), 1000u);
    EXPECT_EQ(image[0], 0xFF);
    EXPECT_EQ(image[1], 0xD8);
    EXPECT_EQ(image[image.size() - 2], 0xFF);
    EXPECT_EQ(image[image.size() - 1], 0xD9);
    // 1072 x 712 at (1608, 1068) of 4288 x 2848, seen in 640 x 424
    EXPECT_EQ(zoom_area(camera), (std::vector<jint>{240, 159, 160, 106}));

    // This gives a 128-byte header and a 320 x 212 view of the same full image.
    maidsim_set_live_view(kSource, 128, 320, 212, 4288, 2848);
    std::vector<uint8_t> longer = live_view_image(camera);
    ASSERT_GT(longer.size(), 1000u);
    EXPECT_EQ(longer[0], 0xFF);
    EXPECT_EQ(longer[1], 0xD8);
    // In the 640 x 424 view the area was 1608 * 640 / 4288 = 240 and 1068 * 424 / 2848 = 159. At
    // 320 x 212 the same area gives 120, 79 for 79.5, then 80 and 53.
    EXPECT_EQ(zoom_area(camera), (std::vector<jint>{120, 79, 80, 53}));

    EXPECT_TRUE(set_live_view(camera, false));
    EXPECT_FALSE(is_live_view(camera));
}

TEST_F(NikonLiveViewRemote, AZoomPositionIsSentInFullImagePixels)
{
    set_zoom_position(camera, 320, 212);
    // Until a frame arrives the view and image sizes are unknown, so the position is dropped.
    EXPECT_THAT(take_call_log(), Not(HasSubstr("0x824A"))) << "no frame has told the sizes yet";
    ASSERT_TRUE(set_live_view(camera, true));
    live_view_image(camera);
    take_call_log();
    set_zoom_position(camera, 320, 212);
    EXPECT_THAT(take_call_log(), HasSubstr("CapSet 2 0x1001 0x824A 8"));
    int32_t x = 0, y = 0;
    ASSERT_TRUE(maidsim_point_value(kSource, 0, 0, kNkMAIDCapability_ContrastAFArea, &x, &y));
    // 320, 212 in the 640 x 424 view scales to 320 * 4288 / 640 = 2144 and 212 * 2848 / 424 =
    // 1424.
    EXPECT_EQ(x, 2144);
    EXPECT_EQ(y, 1424);
    // Far outside the picture: the arithmetic holds and the camera keeps its area inside.
    set_zoom_position(camera, 2000000000, -2000000000);
    ASSERT_TRUE(maidsim_point_value(kSource, 0, 0, kNkMAIDCapability_ContrastAFArea, &x, &y));
    // The scaled values lie far outside the int32 range, and they come out pinned at its limits
    // rather than wrapped.
    EXPECT_EQ(x, 2147483647);
    EXPECT_EQ(y, -2147483647 - 1);

    // Without the area capability, a zoom position sends no CapSet.
    maidsim_remove_capability(kSource, 0, 0, kNkMAIDCapability_ContrastAFArea);
    refresh_caps();
    set_zoom_position(camera, 1, 1);
    EXPECT_THAT(take_call_log(), Not(HasSubstr("0x824A")));
}

TEST_F(NikonLiveViewRemote, FocusDriveSteps)
{
    struct Case {
        jint step;
        double amount;
        uint32_t direction;
    };
    // Each case first resets the step to 77 within 1..32767 and the drive to 9. Magnitudes 1, 2
    // and 3 write 5, 50 and 500, and any other magnitude leaves 77. The drive ends up 1 for
    // negative steps and 0 otherwise.
    for (const Case& c :
         {Case{3, 500, 0}, Case{-3, 500, 1}, Case{2, 50, 0}, Case{-2, 50, 1}, Case{1, 5, 0},
          Case{-1, 5, 1}, Case{0, 77, 0}, Case{4, 77, 0}, Case{-9, 77, 1}}) {
        maidsim_set_range(kSource, 0, 0, kNkMAIDCapability_MFDriveStep, 77, 1, 32767);
        maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_MFDrive, kNkMAIDCapType_Unsigned,
                               kNkMAIDCapOperation_Set, 9, "");
        drive_focus(camera, c.step);
        EXPECT_EQ(maidsim_range_value(kSource, 0, 0, kNkMAIDCapability_MFDriveStep), c.amount)
            << c.step;
        EXPECT_EQ(maidsim_capability_value(kSource, 0, 0, kNkMAIDCapability_MFDrive), c.direction)
            << c.step;
    }
    std::string log = take_call_log();
    EXPECT_THAT(log, HasSubstr("CapSet 2 0x1001 0x8248 14"));
    EXPECT_THAT(log, HasSubstr("CapSet 2 0x1001 0x8249 3"));

    // A step the camera cannot read is not driven.
    maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_MFDriveStep, MAIDSIM_CAPTYPE_RANGE,
                           kNkMAIDCapOperation_Set, 0, "");
    // The step here can be set but not read, so nothing is driven.
    drive_focus(camera, 3);
    maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_MFDriveStep, MAIDSIM_CAPTYPE_RANGE,
                           kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set, 0, "");
    // The step is readable again but its next read fails, and neither attempt may write.
    maidsim_fail(kNkMAIDCommand_CapGet, kNkMAIDObjectType_Source, -5, 1);
    drive_focus(camera, 3);
    EXPECT_EQ(count_lines(take_call_log(), "CapSet"), 0);
}

TEST_F(NikonLiveViewRemote, NeutralAnswersForCamerasThatAreNotThere)
{
    ASSERT_TRUE(set_live_view(camera, true));
    live_view_image(camera);
    jlong first = camera;
    camera = select_camera(module, 0); // leaves the first selection inert
    live_view_image(camera);
    maidsim_remove_camera(kSource);
    maidsim_defer(kNkMAIDCommand_CapGet, 1); // the removal arrives during the wait
    camera_count(module);
    maidsim_defer(kNkMAIDCommand_CapGet, 0);
    take_call_log();
    // Zero, the displaced first handle, the removed camera and a number never handed out all get
    // the neutral answers, and none of them reaches the simulator.
    for (jlong handle : {jlong{0}, first, camera, camera + 1000}) {
        bool present = true;
        EXPECT_FALSE(set_live_view(handle, false));
        EXPECT_FALSE(is_live_view(handle));
        live_view_image(handle, &present);
        EXPECT_FALSE(present);
        drive_focus(handle, 1);
        set_zoom_position(handle, 1, 1);
        EXPECT_EQ(zoom_area(handle), (std::vector<jint>{0, 0, 0, 0}));
    }
    EXPECT_EQ(take_call_log(), "");
    release_camera(first);
}

// A frame fetched on one thread while another releases the camera, or the camera leaves the
// module; run many times under the sanitizers.
TEST(NikonLiveViewRaceRemote, FetchingWhileTheCameraIsReleasedOrRemoved)
{
    // There are forty rounds, each on a fresh simulator, module and selection.
    for (int round = 0; round < 40; ++round) {
        maidsim_reset();
        uint32_t source = maidsim_add_camera(0x10, "Nikon D90");
        jlong module = initialize();
        ASSERT_NE(module, 0);
        jlong camera = select_camera(module, 0);
        ASSERT_TRUE(set_live_view(camera, true));
        // The array read is deferred by 0, 1 or 2 in turn, which varies where a fetch stands when
        // the camera goes.
        maidsim_defer(kNkMAIDCommand_CapGetArray, round % 3);
        std::atomic<bool> stop{false};
        std::thread fetcher([&] {
            while (!stop.load()) {
                bool present = false;
                std::vector<uint8_t> image = live_view_image(camera, &present);
                if (present) {
                    EXPECT_EQ(image.at(0), 0xFF);
                }
                zoom_area(camera);
            }
        });
        // A pause of 0 to 4 ms varies whether the release or removal lands before, during or after
        // a fetch.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        // Odd rounds release the handle under the fetcher; even rounds take the camera out of the
        // simulator.
        if (round % 2)
            release_camera(camera);
        else
            maidsim_remove_camera(source);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.store(true);
        fetcher.join();
        // The handle is released in every round, a second time in odd rounds, and nothing may then
        // stay open or pending.
        release_camera(camera);
        maidsim_defer(kNkMAIDCommand_CapGetArray, 0);
        EXPECT_EQ(terminate(module), 0);
        EXPECT_EQ(maidsim_open_count(), 0);
        EXPECT_EQ(maidsim_pending_count(), 0);
    }
}

} // namespace
