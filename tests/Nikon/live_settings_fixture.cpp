/*
 * Each helper calls one NikonMaid native, passing the global environment as both env and object,
 * and the array answers are copied into vectors and then freed. SelectedCamera resets the
 * simulator, starts a module and selects its one camera; its TearDown releases that camera before
 * terminating, so no object stays open. ShootingCamera adds a folder of the test's own, drains
 * leftover progress and removal notices, and also checks at the end that no completion is still
 * pending.
 */
#include "live_settings_fixture.h"

#include "NikonRemote.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace nikontest {

namespace {
JNIEnv* env() { return GetGlobalEnv(); }
} // namespace

bool set_live_view(jlong camera, bool on)
{
    return Java_com_brelon_camera_nikon_NikonMaid_SetLiveView(env(), env(), camera, on);
}
bool is_live_view(jlong camera)
{
    return Java_com_brelon_camera_nikon_NikonMaid_IsLiveView(env(), env(), camera);
}

std::vector<uint8_t> live_view_image(jlong camera, bool* present)
{
    RemoteArray* array = Java_com_brelon_camera_nikon_NikonMaid_getLiveViewImage(env(), env(),
                                                                                 camera);
    // present separates a null answer from an empty array; freeByteArray is called in both cases,
    // including with null.
    if (present)
        *present = array != nullptr;
    std::vector<uint8_t> bytes;
    if (array && array->length > 0) {
        const auto* p = static_cast<const uint8_t*>(array->data);
        bytes.assign(p, p + array->length);
    }
    freeByteArray(array);
    return bytes;
}

void drive_focus(jlong camera, jint step)
{
    Java_com_brelon_camera_nikon_NikonMaid_driveFocus(env(), env(), camera, step);
}
void set_zoom_position(jlong camera, jint x, jint y)
{
    Java_com_brelon_camera_nikon_NikonMaid_SetLiveViewZoomPosition(env(), env(), camera, x, y);
}
std::vector<jint> zoom_area(jlong camera)
{
    return {Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomPositionX(env(), env(), camera),
            Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomPositionY(env(), env(), camera),
            Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomWidth(env(), env(), camera),
            Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomHeight(env(), env(), camera)};
}

jint get_setting(jlong camera, jint capability)
{
    return Java_com_brelon_camera_nikon_NikonMaid_GetSetting(env(), env(), camera, capability);
}
void set_setting(jlong camera, jint capability, jint value)
{
    Java_com_brelon_camera_nikon_NikonMaid_SetSetting(env(), env(), camera, capability, value);
}

std::vector<std::string> setting_options(jlong camera, jint capability, bool* present)
{
    RemoteArray* array = Java_com_brelon_camera_nikon_NikonMaid_GetSettingOptions(
        env(), env(), camera, capability);
    if (present)
        *present = array != nullptr;
    std::vector<std::string> texts;
    // array is tested in the loop condition, so a null answer yields an empty vector.
    for (int32_t i = 0; array && i < array->length; ++i) {
        const char* text = static_cast<char**>(array->data)[i];
        texts.emplace_back(text ? text : ""); // an unset string goes out as ""
    }
    freeStringArray(array);
    return texts;
}

jint battery_level(jlong camera)
{
    return Java_com_brelon_camera_nikon_NikonMaid_getBatteryLevel(env(), env(), camera);
}
bool bracketing(jlong camera)
{
    return Java_com_brelon_camera_nikon_NikonMaid_getBracketing(env(), env(), camera);
}

jint capture(jlong camera, std::string path)
{
    // path is taken by value, so data() points at a NUL-terminated copy that lives for the whole
    // call.
    return Java_com_brelon_camera_nikon_NikonMaid_CaptureImage(env(), env(), camera, path.data());
}
jint pre_capture(jlong camera, std::string path)
{
    return Java_com_brelon_camera_nikon_NikonMaid_preCaptureImage(env(), env(), camera,
                                                                  path.data());
}
jint check(jlong camera)
{
    return Java_com_brelon_camera_nikon_NikonMaid_checkForImages(env(), env(), camera);
}

std::vector<uint8_t> read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> generated(uint32_t fileType, size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + fileType) & 0xFF);
    return bytes;
}

bool is_jpeg(const std::vector<uint8_t>& b)
{
    // The bytes must be more than four long, start FF D8 and end FF D9, the JPEG start and end
    // markers.
    return b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF &&
        b[b.size() - 1] == 0xD9;
}

void SelectedCamera::SetUp()
{
    maidsim_reset();
    maidsim_add_camera(0x10, "Nikon D90");
    module = initialize();
    ASSERT_NE(module, 0);
    camera = select_camera(module, 0);
    ASSERT_NE(camera, 0);
    take_call_log();
    lines.take();
}

void SelectedCamera::refresh_caps()
{
    // A CapChange with datum 0 on the source asks for the whole list again.
    maidsim_raise_event(kSource, 0, 0, kNkMAIDEvent_CapChange, 0);
    maidsim_defer(kNkMAIDCommand_CapGet, 1); // the notice arrives during the wait
    camera_count(module);
    maidsim_defer(kNkMAIDCommand_CapGet, 0);
    take_call_log();
}

void SelectedCamera::TearDown()
{
    release_camera(camera);
    EXPECT_EQ(terminate(module), 0);
    EXPECT_EQ(maidsim_open_count(), 0) << "a test left objects open";
}

std::vector<int> take_progress()
{
    std::vector<int> percents(4096);
    int n = NikonRemote_takeProgress(percents.data(), static_cast<int>(percents.size()));
    // Clamping keeps the resize within the buffer whatever n is: -1 gives an empty vector, and
    // 5000 gives 4096.
    percents.resize(static_cast<size_t>(std::clamp(n, 0, 4096)));
    return percents;
}

void ShootingCamera::SetUp()
{
    SelectedCamera::SetUp();
    // A fatal failure in the base SetUp leaves no camera, so the rest of the setup is skipped.
    if (HasFatalFailure())
        return;
    folder = temp_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    NikonRemote_takeCameraRemovedCount();
    // Progress is drained in batches until a call returns none.
    while (!take_progress().empty()) {
    }
}

void ShootingCamera::TearDown()
{
    // The camera is released and the module terminated first, so a completion still pending after
    // that is counted here.
    SelectedCamera::TearDown();
    EXPECT_EQ(maidsim_pending_count(), 0) << "a completion is still owed";
}

} // namespace nikontest
