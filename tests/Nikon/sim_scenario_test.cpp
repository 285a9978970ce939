// The simulated module set up from a scenario file, as other processes set it up.
#include "nikon_remote_fixture.h"

#include "maid_control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime counts what it has allocated (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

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

// A module that answers "pending" at random and replaces its cameras at random, as a soak sets it
// up: a read answered "pending" counts as failed, the cameras stay two of the same types, and new
// source ids take the place of the first ones.
TEST(MaidSimScenario, PendingAnswersAndCameraReplacementsAtRandomFromAFile)
{
    std::filesystem::path file = temp_folder("scenario") / "random.txt";
    std::ofstream(file) << "camera 0x20 Nikon D3\n"
                           "camera 33 Nikon D700\n"
                           "defer-random 7 50 3\n"
                           "churn 7 40\n";
    ASSERT_TRUE(maidsim_load_scenario(file.c_str()));
    jlong module = 0;
    for (int i = 0; i < 20 && module == 0; ++i)
        module = initialize(); // its module mode may be answered "pending": tried again
    ASSERT_NE(module, 0);
    std::set<jint> counts;
    for (int i = 0; i < 60; ++i) {
        counts.insert(camera_count(module));
        EXPECT_EQ(maidsim_camera_count(), 2);
    }
    EXPECT_EQ(counts, (std::set<jint>{0, 2})) << "read at once, or answered pending";
    EXPECT_GE(maidsim_async_count(), 20);
    int replaced = 0;
    for (uint32_t id = 0x1003; id < 0x1003 + 64; ++id) {
        uint32_t type = maidsim_capability_value(id, 0, 0, MAIDSIM_CAP_CAMERA_TYPE);
        if (type != 0) {
            EXPECT_TRUE(type == 0x20 || type == 33) << type;
            ++replaced;
        }
    }
    EXPECT_GE(replaced, 1);
    EXPECT_LE(replaced, 2) << "two cameras listed at a time";
    maidsim_defer_at_random(0, 0, 0);
    maidsim_churn(0, 0);
    terminate(module);
    maidsim_reset();
}

// Bytes the process has allocated and not freed.
size_t allocated_bytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The module driven directly, as a client in a long session drives it.
class ModuleClient {
public:
    ModuleClient()
    {
        EXPECT_EQ(call(nullptr, kNkMAIDCommand_Open, 0, kNkMAIDDataType_ObjectPtr,
                       reinterpret_cast<uintptr_t>(&module_)),
                  kNkMAIDResult_NoError);
    }
    ~ModuleClient() { call(&module_, kNkMAIDCommand_Close, 0, kNkMAIDDataType_Null, 0); }
    void async() { call(&module_, kNkMAIDCommand_Async, 0, kNkMAIDDataType_Null, 0); }
    uint32_t module_mode()
    {
        uint32_t mode = 99;
        call(&module_, kNkMAIDCommand_CapGet, kNkMAIDCapability_ModuleMode,
             kNkMAIDDataType_UnsignedPtr, reinterpret_cast<uintptr_t>(&mode));
        return mode;
    }

private:
    static int32_t call(tagNkMAIDObject* object, uint32_t command, uint32_t param,
                        uint32_t dataType, uintptr_t data)
    {
        return maidsim_entry(object, command, param, dataType, data, nullptr, nullptr);
    }
    tagNkMAIDObject module_{};
};

// Shot after shot, each taken, delivered and gone, and a call for each: the module keeps the
// latest calls only and forgets the shots that have left, so a long session keeps flat memory.
TEST(MaidSimLongSession, KeepsTheLatestCallsAndForgetsShotsThatHaveLeft)
{
    maidsim_reset();
    uint32_t camera = maidsim_add_camera(0x10, "Nikon D90");
    ModuleClient client;
    uint32_t nextItem = 0x10001;
    auto round = [&] {
        maidsim_take_shot(camera);
        client.async();
        client.async(); // the shot's item arrives
        maidsim_remove_item(camera, nextItem++);
        EXPECT_EQ(client.module_mode(), 0u);
    };
    for (int i = 0; i < 10000; ++i) // the call log fills up
        round();
    size_t before = allocated_bytes();
    const int kRounds = 30000;
    for (int i = 0; i < kRounds; ++i)
        round();
    size_t after = allocated_bytes();
    EXPECT_LT(after, before + 64 * 1024) << "grew from " << before << " to " << after;
    std::string log = take_call_log();
    EXPECT_EQ(count_lines(log, "CapGet 1 0x0 0x8101 6"), 10000);
    EXPECT_EQ(take_call_log(), "") << "taken";
}

} // namespace
