// The helper build under calls from several threads and cameras that leave mid-call: shots that
// take turns on one camera, files that cannot be written, a removal during any waiting native, and
// a command that never completes on one camera while the others go on.
#include "live_settings_fixture.h"

#include "NikonRemote.h"
#include "maid_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace nikontest;
using namespace std::chrono_literals;

// Whether a call started on a thread of its own has returned within the time (the test then fails
// instead of hanging; the thread is left behind).
template <typename T> bool finishes(std::future<T>& result, std::chrono::seconds limit = 10s)
{
    return result.wait_for(limit) == std::future_status::ready;
}

class NikonRacesRemote : public ShootingCamera {
protected:
    // The shots of the camera: one file-form image of `size` bytes (its bytes tell the shot).
    static void one_image(uint32_t source, uint32_t size)
    {
        maidsim_image image = {kNkMAIDFileDataType_JPEG, size, 3, 0, 1};
        maidsim_set_shot_images(source, &image, 1);
    }
};

// A path that cannot be written fails the shot, and the image leaves the camera: the next shot
// writes its own picture, by CaptureImage and by checkForImages alike.
TEST_F(NikonRacesRemote, AFileThatCannotBeWrittenShiftsNoLaterShot)
{
    std::filesystem::path plain = folder / "plain";
    std::ofstream(plain) << "a regular file";
    std::filesystem::create_directories(folder / "taken.jpg");
    struct Unwritable {
        const char* what;
        std::filesystem::path base;
    };
    const Unwritable table[] = {
        {"a folder that is missing", folder / "missing" / "f"},
        {"a folder that is a regular file", plain / "f"},
        {"a folder where the file should be", folder / "taken"},
    };
    uint32_t size = 1000;
    for (const Unwritable& row : table) {
        for (bool byCheck : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (byCheck ? ", checkForImages" : ", CaptureImage"));
            one_image(kSource, ++size);
            if (byCheck) {
                ASSERT_EQ(pre_capture(camera, row.base.string()), 0);
                maidsim_take_shot(kSource);
                for (int i = 0; i < 3; ++i)
                    pre_capture(camera, row.base.string());
                EXPECT_EQ(check(camera), -60);
            } else {
                EXPECT_EQ(capture(camera, row.base.string()), -60);
            }
            EXPECT_FALSE(std::filesystem::is_regular_file(row.base.string() + ".jpg"));

            uint32_t good = ++size;
            one_image(kSource, good);
            std::string base = (folder / ("good" + std::to_string(good))).string();
            EXPECT_EQ(capture(camera, base), 0);
            EXPECT_EQ(read_file(base + ".jpg"), generated(kNkMAIDFileDataType_JPEG, good))
                << "the good shot has its own picture";
            EXPECT_EQ(check(camera), 0) << "nothing is left in the camera";
        }
    }
    EXPECT_EQ(maidsim_open_count(), 2) << "the failed shots' items left the tree";
}

// Two threads shoot on one camera at once, each to its own paths, many rounds: every shot's file is
// written once, under its own name.
TEST_F(NikonRacesRemote, ShotsOnOneCameraTakeTurns)
{
    const int rounds = 12;
    const jint busy = -70; // another call shoots on the camera: answered at once
    auto shooter = [this, busy](const std::string& name) {
        for (int i = 0; i < rounds; ++i) {
            jint result;
            while ((result = capture(camera, (folder / (name + std::to_string(i))).string())) ==
                   busy)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(result, 0);
        }
    };
    // Announcing a path and looking for images beside the shots moves no shot's file.
    auto announcer = [this, busy]() {
        for (int i = 0; i < rounds * 4; ++i) {
            jint announced = pre_capture(camera, (folder / "announced").string());
            EXPECT_TRUE(announced == 0 || announced == busy) << announced;
            jint checked = check(camera);
            EXPECT_TRUE(checked >= 0 || checked == busy) << checked;
        }
    };
    std::thread a(shooter, "a");
    std::thread b(shooter, "b");
    std::thread c(announcer);
    a.join();
    b.join();
    c.join();
    std::set<std::vector<uint8_t>> pictures;
    for (const char* name : {"a", "b"}) {
        for (int i = 0; i < rounds; ++i) {
            std::vector<uint8_t> picture = read_file(folder / (name + std::to_string(i) + ".jpg"));
            EXPECT_TRUE(is_jpeg(picture)) << name << i;
            pictures.insert(picture);
        }
    }
    EXPECT_EQ(pictures.size(), 2u * rounds) << "no picture written twice";
}

// A camera that leaves while a native waits on it: the wait ends, the camera is marked gone with
// one notice, and the natives answer as for a gone camera from then on.
TEST_F(NikonRacesRemote, ARemovalDuringAnyWaitingNativeIsApplied)
{
    release_camera(camera);
    camera = 0;
    struct Waiting {
        const char* native;
        uint32_t command; // the command that never completes
        std::function<void(jlong)> call;
        bool liveView = false; // live view on first
    };
    const std::string base = (folder / "r").string();
    const Waiting table[] = {
        {"getBatteryLevel", kNkMAIDCommand_CapGet, [](jlong c) { battery_level(c); }},
        {"GetSetting", kNkMAIDCommand_CapGet, [](jlong c) { get_setting(c, 0x8111); }},
        {"SetSetting", kNkMAIDCommand_CapSet, [](jlong c) { set_setting(c, 0x8111, 2); }},
        {"GetSettingOptions", kNkMAIDCommand_CapGetArray,
         [](jlong c) { setting_options(c, 0x8111); }},
        {"getBracketing", kNkMAIDCommand_CapGet, [](jlong c) { bracketing(c); }},
        {"SetLiveView", kNkMAIDCommand_CapSet, [](jlong c) { set_live_view(c, true); }},
        {"IsLiveView", kNkMAIDCommand_CapGet, [](jlong c) { is_live_view(c); }},
        {"getLiveViewImage", kNkMAIDCommand_CapGet, [](jlong c) { live_view_image(c); }, true},
        {"driveFocus", kNkMAIDCommand_CapSet, [](jlong c) { drive_focus(c, 2); }},
        {"CaptureImage", kNkMAIDCommand_CapStart, [base](jlong c) { capture(c, base); }},
        {"checkForImages", kNkMAIDCommand_CapGet, [](jlong c) { check(c); }},
    };
    for (const Waiting& row : table) {
        SCOPED_TRACE(row.native);
        uint32_t source = maidsim_add_camera(0x10, "Nikon D90");
        jlong c = select_camera(module, maidsim_camera_count() - 1);
        ASSERT_NE(c, 0);
        if (row.liveView) {
            ASSERT_TRUE(set_live_view(c, true));
        }
        maidsim_defer_on(source, row.command, -1);
        maidsim_remove_camera_later(source, 2);
        auto result = std::async(std::launch::async, row.call, c);
        ASSERT_TRUE(finishes(result)) << "the wait ends once the camera has left";
        EXPECT_EQ(NikonRemote_takeCameraRemovedCount(), 1);
        take_call_log();
        EXPECT_EQ(battery_level(c), 0);
        EXPECT_EQ(capture(c, base), 0);
        EXPECT_EQ(take_call_log(), "") << "a gone camera is not asked";
        maidsim_defer_on(source, row.command, 0); // the release clears its procedures
        release_camera(c);
        EXPECT_FALSE(maidsim_is_open(source, 0, 0));
    }
}

// The camera leaves while it is being selected: the selection answers a camera that is gone, with
// the notice, instead of a live one whose calls fail.
TEST_F(NikonRacesRemote, ARemovalDuringSelectionIsApplied)
{
    release_camera(camera);
    maidsim_defer_on(kSource, kNkMAIDCommand_CapGet, 3);
    maidsim_remove_camera_later(kSource, 1);
    camera = select_camera(module, 0);
    EXPECT_EQ(NikonRemote_takeCameraRemovedCount(), 1);
    take_call_log();
    EXPECT_EQ(battery_level(camera), 0);
    EXPECT_EQ(take_call_log(), "");
}

// A command on camera A that never completes holds up no other camera, nor A's release or the
// module's close; nor does A's removal leave its wait running.
TEST_F(NikonRacesRemote, AStuckCommandFreezesNoOtherCall)
{
    maidsim_add_camera(0x22, "Nikon D300");
    pre_capture(camera, (folder / "x").string());
    jlong b = select_camera(module, 1);
    ASSERT_NE(b, 0);
    ASSERT_TRUE(set_live_view(b, true));

    for (bool byRemoval : {false, true}) {
        SCOPED_TRACE(byRemoval ? "A removed" : "A released");
        maidsim_defer_on(kSource, kNkMAIDCommand_CapGet, -1);
        auto stuck = std::async(std::launch::async, [this]() { return battery_level(camera); });
        while (maidsim_pending_count() == 0)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(finishes(stuck, 0s));
        auto view = std::async(std::launch::async, [b]() { return live_view_image(b).size(); });
        ASSERT_TRUE(finishes(view));
        EXPECT_GT(view.get(), 0u) << "the other camera's live view";
        EXPECT_EQ(battery_level(b), 87);
        if (byRemoval) {
            maidsim_remove_camera(kSource);
        } else {
            auto release = std::async(std::launch::async, [this]() { release_camera(camera); });
            ASSERT_TRUE(finishes(release));
            camera = 0;
        }
        ASSERT_TRUE(finishes(stuck));
        EXPECT_EQ(NikonRemote_takeCameraRemovedCount(), byRemoval ? 1 : 0);
        maidsim_defer_on(kSource, kNkMAIDCommand_CapGet, 0);
        if (!byRemoval) {
            EXPECT_FALSE(maidsim_is_open(kSource, 0, 0));
            camera = select_camera(module, 0);
            ASSERT_NE(camera, 0);
        }
    }
    // Stuck again, and the module closed under it.
    release_camera(camera);
    camera = 0;
    maidsim_add_camera(0x10, "Nikon D90");
    pre_capture(b, (folder / "x").string());
    jlong c = select_camera(module, 1);
    ASSERT_NE(c, 0);
    uint32_t third = 0x1003;
    maidsim_defer_on(third, kNkMAIDCommand_CapGet, -1);
    auto stuck = std::async(std::launch::async, [c]() { return battery_level(c); });
    while (maidsim_pending_count() == 0)
        std::this_thread::sleep_for(1ms);
    auto close = std::async(std::launch::async, [this]() { return terminate(module); });
    ASSERT_TRUE(finishes(close));
    EXPECT_EQ(close.get(), 0);
    ASSERT_TRUE(finishes(stuck));
    EXPECT_EQ(maidsim_open_count(), 0);
    release_camera(b);
    release_camera(c);
    module = initialize();
}

} // namespace
