// What the live-view and settings tests of the helper build share: their natives as the helper's
// channel calls them, a selected camera on a fresh module, and the arrays they answer as vectors.
#pragma once

#include "nikon_remote_fixture.h"

#include "maid_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nikontest {

const uint32_t kSource = 0x1001;

// The natives as the helper's channel calls them.
bool set_live_view(jlong camera, bool on);
bool is_live_view(jlong camera);
// The frame's bytes; `present` tells a null answer from an empty array.
std::vector<uint8_t> live_view_image(jlong camera, bool* present = nullptr);
void drive_focus(jlong camera, jint step);
void set_zoom_position(jlong camera, jint x, jint y);
// x, y, width, height
std::vector<jint> zoom_area(jlong camera);
jint get_setting(jlong camera, jint capability);
void set_setting(jlong camera, jint capability, jint value);
std::vector<std::string> setting_options(jlong camera, jint capability, bool* present = nullptr);
jint battery_level(jlong camera);
bool bracketing(jlong camera);
jint capture(jlong camera, std::string path);
jint pre_capture(jlong camera, std::string path);
jint check(jlong camera);

// A file's bytes; the bytes of a generated image of the simulated camera (byte i is
// (i * 7 + fileType) & 0xFF); whether bytes look like a whole JPEG file.
std::vector<uint8_t> read_file(const std::filesystem::path& file);
std::vector<uint8_t> generated(uint32_t fileType, size_t size);
bool is_jpeg(const std::vector<uint8_t>& bytes);

// A Nikon D90 on a fresh module, selected.
class SelectedCamera : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Has the bridge fetch the camera's capability list again, as after the module's notice.
    void refresh_caps();
    jlong module = 0;
    jlong camera = 0;
    Lines lines;
};

// The progress percentages reported since the last call (at most 4096).
std::vector<int> take_progress();

// A selected camera ready to shoot: a folder of the test's own for the files, no progress or
// removal notice left over from setting up, and no completion still owed at the end.
class ShootingCamera : public SelectedCamera {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path folder;
};

} // namespace nikontest
