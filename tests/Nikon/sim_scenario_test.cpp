// The simulated module set up from a scenario file, as other processes set it up.
#include "nikon_remote_fixture.h"

#include "maid_control.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace nikontest;

TEST(MaidSimScenario, CamerasCapabilitiesFaultsAndARemovalFromAFile)
{
    std::filesystem::path file = temp_folder("scenario") / "cameras.txt";
    std::ofstream(file) << "# two cameras\n"
                           "camera 0x20 Nikon D3\n"
                           "capability 0x823C 3 6 1\n"
                           "camera 33 Nikon D700\n"
                           "fail 3 2 -124 1\n"
                           "defer 7 2\n"
                           "remove 0x1001 2\n";
    ASSERT_TRUE(maidsim_load_scenario(file.c_str()));
    EXPECT_EQ(maidsim_camera_count(), 2);
    jlong module = initialize();
    ASSERT_NE(module, 0);
    take_call_log();
    maidsim_defer(kNkMAIDCommand_CapGet, 0);
    EXPECT_EQ(camera_type(module, 1), 33);
    EXPECT_EQ(count_lines(take_call_log(), "GetCapCount 2 "), 2) << "-124 once, then asked again";
    EXPECT_EQ(maidsim_capability_value(0x1001, 0, 0, MAIDSIM_CAP_LIVE_VIEW_MODE), 1u);

    maidsim_defer(kNkMAIDCommand_CapGet, 2); // two MaidAsync calls: the camera leaves in the second
    camera_count(module);
    maidsim_defer(kNkMAIDCommand_CapGet, 0);
    EXPECT_EQ(camera_count(module), 1);
    EXPECT_EQ(camera_type(module, 0), 33);
    EXPECT_EQ(terminate(module), 0);
    EXPECT_EQ(maidsim_open_count(), 0);

    EXPECT_FALSE(maidsim_load_scenario((file.string() + ".missing").c_str()));
}

} // namespace
