// Settings, option texts, battery level and bracketing through the helper build.
#include "live_settings_fixture.h"

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace nikontest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class NikonSettingsRemote : public SelectedCamera {
protected:
    // An enum capability of the camera with these elements.
    void set_enum(uint32_t id, uint32_t arrayType, const void* elements, uint32_t count,
                  uint16_t bytes,
                  uint32_t ops = kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set |
                      kNkMAIDCapOperation_GetArray)
    {
        // Type, elements and array type are all set before refresh_caps, so the bridge sees the
        // finished capability. By default the capability can be read, written and listed.
        maidsim_set_capability(kSource, 0, 0, id, kNkMAIDCapType_Enum, ops, 0, "");
        maidsim_set_elements(kSource, 0, 0, id, elements, count, bytes);
        maidsim_set_array_type(kSource, 0, 0, id, arrayType);
        refresh_caps();
    }
};

const jint kExposureMode = kNkMAIDCapability_ExposureMode;

TEST_F(NikonSettingsRemote, TheDefaultCamerasExposureModeAndImageSizes)
{
    // The default camera starts at mode 0 and lists four mode texts.
    EXPECT_EQ(get_setting(camera, kExposureMode), 0);
    EXPECT_THAT(setting_options(camera, kExposureMode),
                ElementsAre("Program", "Aperture", "Speed", "Manual"));
    take_call_log();
    set_setting(camera, kExposureMode, 2);
    EXPECT_THAT(take_call_log(), HasSubstr("CapSet 2 0x1001 0x8111 16"));
    EXPECT_EQ(get_setting(camera, kExposureMode), 2);
    // The written value is held by the simulated camera itself.
    EXPECT_EQ(maidsim_capability_value(kSource, 0, 0, kNkMAIDCapability_ExposureMode), 2u);
    set_setting(camera, kExposureMode, 4); // beyond the list: the camera refuses
    EXPECT_EQ(get_setting(camera, kExposureMode), 2);
    EXPECT_THAT(setting_options(camera, MAIDSIM_CAP_IMAGE_SIZE),
                ElementsAre("4288x2848", "3216x2136", "2144x1424"));
}

TEST_F(NikonSettingsRemote, PackedStrings)
{
    // The count 5 includes the literal's own trailing zero, so both strings end with a terminator.
    set_enum(0x9001, kNkMAIDArrayType_PackedString, "A\0BB", 5, 1);
    EXPECT_THAT(setting_options(camera, 0x9001), ElementsAre("A", "BB"));
    // The last string's terminator missing: the string ends with the list's bytes.
    set_enum(0x9001, kNkMAIDArrayType_PackedString, "A\0BB", 4, 1);
    EXPECT_THAT(setting_options(camera, 0x9001), ElementsAre("A", "BB"));
    // Leading zeros give empty strings: "\0\0C" of 3 bytes yields "", "" and "C".
    set_enum(0x9001, kNkMAIDArrayType_PackedString, "\0\0C", 3, 1);
    EXPECT_THAT(setting_options(camera, 0x9001), ElementsAre("", "", "C"));
}

TEST_F(NikonSettingsRemote, UnsignedEnumTextsFromTheTable)
{
    // Values and texts are grouped per capability, in file order.
    std::map<uint32_t, std::vector<uint32_t>> values;
    std::map<uint32_t, std::vector<std::string>> texts;
    std::ifstream table(NIKON_ENUM_TEXTS);
    for (std::string row; std::getline(table, row);) {
        if (row.empty() || row[0] == '#')
            continue;
        std::istringstream words(row);
        std::string id, value;
        words >> id >> value;
        size_t open = row.find('"');
        size_t close = row.rfind('"');
        // Base 0 accepts ids and values in decimal or as hex with 0x.
        auto capability = static_cast<uint32_t>(std::stoul(id, nullptr, 0));
        values[capability].push_back(static_cast<uint32_t>(std::stoul(value, nullptr, 0)));
        // The text is whatever lies between the row's first and last double quote, so inner quotes
        // stay in it.
        texts[capability].push_back(row.substr(open + 1, close - open - 1));
    }
    ASSERT_FALSE(values.empty());
    for (auto& [capability, list] : values) {
        // Each capability becomes an unsigned enum of 4-byte values, and its texts must match the
        // table's in order.
        set_enum(capability, kNkMAIDArrayType_Unsigned, list.data(),
                 static_cast<uint32_t>(list.size()), 4);
        EXPECT_EQ(setting_options(camera, static_cast<jint>(capability)), texts[capability])
            << std::hex << capability;
    }
}

TEST(NikonEnumStrings, TheLongestTextFillsTheBufferExactly)
{
    char text[nikon::kEnumTextSize + 1];
    // The byte past the buffer is an 'x' sentinel.
    std::memset(text, 'x', sizeof text);
    nikon::GetEnumString(kNkMAIDCapability_LiveViewImageZoomRate, 4294967295u, text);
    // The capability name, a space and the largest 32-bit value make 21 + 1 + 10 = 32 characters.
    EXPECT_EQ(std::strlen(text), 32u);
    EXPECT_STREQ(text, "LiveViewImageZoomRate 4294967295");
    // The sentinel at index kEnumTextSize is untouched, so the text and its terminator stay inside
    // the buffer.
    EXPECT_EQ(text[nikon::kEnumTextSize], 'x');
}

TEST_F(NikonSettingsRemote, ListsThatCannotBeRead)
{
    // Not an enum, or not readable: -1 and null.
    maidsim_set_capability(kSource, 0, 0, 0x9002, kNkMAIDCapType_Unsigned, kNkMAIDCapOperation_Get,
                           1, "");
    refresh_caps();
    const uint32_t values[] = {0, 1};
    set_enum(0x9003, kNkMAIDArrayType_Unsigned, values, 2, 4, kNkMAIDCapOperation_GetArray);
    // 0x9002 is readable but not an enum, 0x9003 is an enum that can be listed but not read, and
    // 0x9999 does not exist. Each gives -1 and no list.
    for (jint id : {0x9002, 0x9003, 0x9999}) {
        bool present = true;
        EXPECT_EQ(get_setting(camera, id), -1) << id;
        setting_options(camera, id, &present);
        EXPECT_FALSE(present) << id;
    }
    // No elements.
    set_enum(0x9004, kNkMAIDArrayType_Unsigned, nullptr, 0, 4);
    // This drops earlier output so only this read's line is checked.
    lines.take();
    EXPECT_EQ(get_setting(camera, 0x9004), -1);
    EXPECT_THAT(lines.take(),
                ElementsAre("There is no element in this capability. Enter '0' to exit."));
    bool present = true;
    setting_options(camera, 0x9004, &present);
    EXPECT_FALSE(present);
    // Values of two bytes are not 32-bit values: no list rather than a read past them.
    const uint16_t narrow[] = {0, 1, 2};
    // Elements 2 bytes wide under an unsigned array type yield no list at all.
    set_enum(0x9005, kNkMAIDArrayType_Unsigned, narrow, 3, 2);
    setting_options(camera, 0x9005, &present);
    EXPECT_FALSE(present);
    // An element type the bridge does not know: logged, and an empty list.
    set_enum(0x9006, 8, values, 2, 4);
    // An unknown array type still answers present, with no texts.
    EXPECT_THAT(setting_options(camera, 0x9006, &present), IsEmpty());
    EXPECT_TRUE(present);
    EXPECT_THAT(lines.take(), ElementsAre("Unsupported type!"));
    // The elements cannot be read.
    maidsim_fail(kNkMAIDCommand_CapGetArray, kNkMAIDObjectType_Source, -5, 2);
    // When the array read fails, the current value comes back -1 as well.
    EXPECT_EQ(get_setting(camera, kExposureMode), -1);
    setting_options(camera, kExposureMode, &present);
    EXPECT_FALSE(present);
}

TEST_F(NikonSettingsRemote, AWriteTheCameraRefusesGoesUnnoticed)
{
    const uint32_t values[] = {0, 1, 2};
    // The capability can be read and listed but has no Set.
    set_enum(0x9007, kNkMAIDArrayType_Unsigned, values, 3, 4,
             kNkMAIDCapOperation_Get | kNkMAIDCapOperation_GetArray);
    take_call_log();
    // The bridge sends the CapSet anyway; the camera keeps 0 and nothing reports the refusal.
    set_setting(camera, 0x9007, 1);
    EXPECT_THAT(take_call_log(), HasSubstr("CapSet 2 0x1001 0x9007 16"));
    EXPECT_EQ(get_setting(camera, 0x9007), 0);
}

TEST_F(NikonSettingsRemote, BatteryLevel)
{
    // The default camera reports 87.
    EXPECT_EQ(battery_level(camera), 87);
    maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_BatteryLevel, MAIDSIM_CAPTYPE_INTEGER,
                           kNkMAIDCapOperation_Get, 42, "");
    EXPECT_EQ(battery_level(camera), 42);
    maidsim_fail(kNkMAIDCommand_CapGet, kNkMAIDObjectType_Source, -5, 1);
    // A failed read gives -1, and so does a level without Get below.
    EXPECT_EQ(battery_level(camera), -1);
    maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_BatteryLevel, MAIDSIM_CAPTYPE_INTEGER,
                           0, 42, "");
    EXPECT_EQ(battery_level(camera), -1);
}

TEST_F(NikonSettingsRemote, BracketingIsSwitchedOffThenItsCountRead)
{
    // Bracketing is on and no count is readable yet, so it is switched off and false comes back.
    maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_EnableBracketing,
                           kNkMAIDCapType_Boolean,
                           kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set, 1, "");
    EXPECT_FALSE(bracketing(camera));
    EXPECT_EQ(maidsim_capability_value(kSource, 0, 0, kNkMAIDCapability_EnableBracketing), 0u);
    maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_BracketingCount,
                           kNkMAIDCapType_Unsigned, kNkMAIDCapOperation_Get, 3, "");
    // With a readable count of 3 the answer is true.
    EXPECT_TRUE(bracketing(camera));
    // No readable count: switched off all the same, and false.
    maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_EnableBracketing,
                           kNkMAIDCapType_Boolean,
                           kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set, 1, "");
    maidsim_set_capability(kSource, 0, 0, kNkMAIDCapability_BracketingCount,
                           kNkMAIDCapType_Unsigned, 0, 3, "");
    take_call_log();
    EXPECT_FALSE(bracketing(camera));
    // The switch-off write is sent even though the count cannot be read.
    EXPECT_THAT(take_call_log(), HasSubstr("CapSet 2 0x1001 0x81AF 1"));
    EXPECT_EQ(maidsim_capability_value(kSource, 0, 0, kNkMAIDCapability_EnableBracketing), 0u);
}

TEST_F(NikonSettingsRemote, NeutralAnswersForCamerasThatAreNotThere)
{
    jlong first = camera;
    camera = select_camera(module, 0); // leaves the first selection inert
    take_call_log();
    // For zero, the displaced first handle and an unknown number, settings read 0 (not the -1 of
    // an unreadable setting) and the battery reads 0. None of these calls is sent to the camera.
    for (jlong handle : {jlong{0}, first, camera + 1000}) {
        bool present = true;
        EXPECT_EQ(get_setting(handle, kExposureMode), 0);
        set_setting(handle, kExposureMode, 1);
        setting_options(handle, kExposureMode, &present);
        EXPECT_FALSE(present);
        EXPECT_EQ(battery_level(handle), 0);
        EXPECT_FALSE(bracketing(handle));
    }
    EXPECT_EQ(take_call_log(), "");
    release_camera(first);
}

} // namespace
