// Loading the module from the module folder by type, and closing it: the helper build.
#include "nikon_remote_fixture.h"

#include "maid_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace nikontest;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Each test starts from a reset simulator with one D90 camera. Teardown requires every module
// object to be closed. lines collects the lines the code prints, and take() returns them and
// starts over.
class NikonStartupRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        maidsim_reset();
        maidsim_add_camera(0x10, "Nikon D90");
    }
    void TearDown() override { EXPECT_EQ(maidsim_open_count(), 0) << "a test left objects open"; }
    Lines lines;
};

// Each row of NIKON_MODULE_PATHS gives a module type, the bundle call that fails while the bundle
// is absent, and the bundle name added to the folder ("-" means the folder itself). Each type must
// fail with its two lines and then load once make_bundle has built the bundle.
TEST_F(NikonStartupRemote, EveryModuleTypeLoadsItsBundleFromTheFolderAndOnlyWhenItExists)
{
    std::ifstream table(NIKON_MODULE_PATHS);
    std::string row;
    int rows = 0;
    while (std::getline(table, row)) {
        if (row.empty() || row[0] == '#')
            continue;
        std::istringstream words(row);
        long long type = 0;
        std::string failure, name;
        words >> type >> failure;
        // The name is the rest of the row after leading whitespace, so names with spaces stay
        // whole. It is appended to the folder unchanged, so it carries its own separator.
        std::getline(words >> std::ws, name);
        SCOPED_TRACE(row);
        ++rows;
        std::filesystem::path folder = temp_folder("type" + std::to_string(type));
        std::string bundle = name == "-" ? folder.string() : folder.string() + name;
        EXPECT_EQ(initialize(folder, static_cast<jint>(type)), 0);
        const char* cf = failure == "create" ? "Can't CFBundleCreate"
                                             : "Can't CFBundleLoadExecutable";
        EXPECT_THAT(lines.take(), ElementsAre(cf, "Failed in loading " + bundle + "."));

        make_bundle(bundle);
        jlong module = initialize(folder, static_cast<jint>(type));
        ASSERT_NE(module, 0);
        EXPECT_EQ(camera_count(module), 1);
        EXPECT_EQ(terminate(module), 0);
        lines.take();
    }
    // Pinning the row count makes a shortened table fail.
    EXPECT_EQ(rows, 14);
}

// The driver is the folder plus "/libNkPTPDriver.dylib" (21 bytes) for every type. With a
// 1000-byte folder and 1024 bytes of room, the driver needs 1022 bytes and "/Type0001
// Module.bundle" (23 bytes) needs exactly 1024, so the call succeeds. A 1003-byte folder needs
// 1025 bytes for the driver and fails.
TEST_F(NikonStartupRemote, TheDriverPathIsTheFolderWithTheDriversNameWhateverTheType)
{
    char driver[1024], bundle[1024];
    for (jint type : {0, 8, 10, 11, -1}) {
        ASSERT_TRUE(nikon::BuildModulePaths("/m", 2, type, driver, bundle, sizeof driver));
        EXPECT_STREQ(driver, "/m/libNkPTPDriver.dylib");
    }
    ASSERT_TRUE(nikon::BuildModulePaths("", 0, 8, driver, bundle, sizeof driver));
    EXPECT_STREQ(driver, "/libNkPTPDriver.dylib");
    EXPECT_STREQ(bundle, "/Type0001 Module.bundle");
    std::string dir(1000, 'a');
    EXPECT_TRUE(nikon::BuildModulePaths(dir.c_str(), 1000, 8, driver, bundle, sizeof driver));
    EXPECT_FALSE(nikon::BuildModulePaths(dir.c_str(), 1000, 9, driver, bundle, 1023));
    std::string longer(1003, 'a');
    EXPECT_FALSE(nikon::BuildModulePaths(longer.c_str(), 1003, 99, driver, bundle, sizeof driver))
        << "no room for the driver's name";
}

TEST_F(NikonStartupRemote, AnEmptyFolderNamesBundlesAtTheRoot)
{
    // An empty folder puts the bundle at the root.
    EXPECT_EQ(initialize("", 8), 0);
    EXPECT_THAT(lines.take(),
                ElementsAre("Can't CFBundleCreate", "Failed in loading /Type0001 Module.bundle."));
    // For type 99 the bundle path is the folder itself; an empty folder leaves it empty, and only
    // the loading line is printed.
    EXPECT_EQ(initialize("", 99), 0);
    EXPECT_THAT(lines.take(), ElementsAre("Failed in loading ."));
}

TEST_F(NikonStartupRemote, PathsThatNameNoBundle)
{
    std::filesystem::path tmp = temp_folder("nobundle");
    std::filesystem::path file = tmp / "plain.bundle";
    std::ofstream(file) << "not a bundle";
    EXPECT_EQ(initialize(file, 99), 0);
    EXPECT_THAT(lines.take(),
                ElementsAre("Can't CFBundleCreate", "Failed in loading " + file.string() + "."));

    std::filesystem::path noEntry = tmp / "Other.bundle";
    // A bundle whose executable is the driver library loads but has no entry point to look up.
    make_bundle(noEntry, std::filesystem::path(MAID_MODULE_DIR) / "libNkPTPDriver.dylib");
    EXPECT_EQ(initialize(noEntry, 99), 0);
    EXPECT_THAT(lines.take(),
                ElementsAre("Can't CFBundleGetFunctionPointerForName",
                            "Failed in loading " + noEntry.string() + "."));

}

// The folder's name as the file system spells it: accents and all.
TEST_F(NikonStartupRemote, AModuleFolderNamedWithAccentsLoads)
{
    // The path is built from UTF-8 bytes and must appear byte for byte in the printed bundle path.
    std::filesystem::path folder =
        temp_folder("accents") / "Modules caf\xC3\xA9 \xC3\x85ngstr\xC3\xB6m";
    std::string bundle = folder.string() + "/Type0001 Module.bundle";
    EXPECT_EQ(initialize(folder, kType0001), 0);
    EXPECT_THAT(lines.take(),
                ElementsAre("Can't CFBundleCreate", "Failed in loading " + bundle + "."));
    make_bundle(bundle);
    jlong module = initialize(folder, kType0001);
    ASSERT_NE(module, 0);
    EXPECT_EQ(camera_count(module), 1);
    EXPECT_EQ(terminate(module), 0);
}

TEST_F(NikonStartupRemote, AFolderTooLongForThePathsIsRefusedWithoutLoading)
{
    // A 1000-byte folder is still accepted and only fails to find a bundle; 1001 bytes is refused
    // before any load is tried.
    std::string fits = "/" + std::string(999, 'a');
    EXPECT_EQ(initialize(fits, 8), 0);
    EXPECT_THAT(lines.take(),
                ElementsAre("Can't CFBundleCreate",
                            "Failed in loading " + fits + "/Type0001 Module.bundle."));
    EXPECT_EQ(initialize(fits + "a", 8), 0);
    EXPECT_THAT(lines.take(), ElementsAre("Module folder path is too long."));
    // The helper passes folders of up to 2048 bytes.
    EXPECT_EQ(initialize("/" + std::string(2047, 'b'), 99), 0);
    EXPECT_THAT(lines.take(), ElementsAre("Module folder path is too long."));
}

// After terminate, every call on the module answers its empty value without calling the module:
// count 0, type 65535 and select 0. terminate also answers 0 for a handle already closed, for 0,
// and for a handle that never existed.
TEST_F(NikonStartupRemote, TerminateClosesEverythingAndASecondTerminateAnswersZero)
{
    jlong module = initialize();
    ASSERT_NE(module, 0);
    EXPECT_EQ(camera_type(module, 0), 0x10);
    EXPECT_EQ(maidsim_open_count(), 2);
    EXPECT_EQ(terminate(module), 0);
    EXPECT_EQ(maidsim_open_count(), 0);
    take_call_log();
    EXPECT_EQ(terminate(module), 0);
    EXPECT_EQ(camera_count(module), 0);
    EXPECT_EQ(camera_type(module, 0), 65535);
    EXPECT_EQ(select_camera(module, 0), 0);
    EXPECT_EQ(take_call_log(), "") << "a closed module is not called";
    EXPECT_EQ(terminate(0), 0);
    EXPECT_EQ(terminate(0x7fff00000001LL), 0);
}

TEST_F(NikonStartupRemote, AModuleThatFailsAfterOpeningIsClosedBeforeItsRecordsGo)
{
    struct Fault {
        uint32_t command;
        const char* line;
    };
    // Fails module Open, GetCapCount and CapSet in turn. Each failure prints its line, initialize
    // answers 0, and the module object is left closed.
    for (Fault f : {Fault{kNkMAIDCommand_Open, "Module object can't be opened."},
                    Fault{kNkMAIDCommand_GetCapCount, "Failed in enumeration of capabilities."},
                    Fault{kNkMAIDCommand_CapSet, "Failed in setting a call back function."}}) {
        SCOPED_TRACE(f.line);
        maidsim_fail(f.command, kNkMAIDObjectType_Module, -5, 1);
        EXPECT_EQ(initialize(), 0);
        EXPECT_THAT(lines.take(), ElementsAre(f.line));
        EXPECT_FALSE(maidsim_is_open(0, 0, 0));
    }
    // A read-only module mode can't be set, yet initialize still succeeds and the mode stays 0.
    maidsim_set_capability(0, 0, 0, kNkMAIDCapability_ModuleMode, kNkMAIDCapType_Unsigned,
                           kNkMAIDCapOperation_Get, 0, "Module mode, read only");
    jlong module = initialize();
    ASSERT_NE(module, 0);
    EXPECT_EQ(maidsim_capability_value(0, 0, 0, kNkMAIDCapability_ModuleMode), 0u);
    EXPECT_EQ(terminate(module), 0);

    maidsim_reset();
    jlong again = initialize();
    ASSERT_NE(again, 0);
    // With the default capability, initialize sets the mode to 1 and registers an event procedure.
    EXPECT_EQ(maidsim_capability_value(0, 0, 0, kNkMAIDCapability_ModuleMode), 1u);
    EXPECT_NE(maidsim_event_proc(0, 0, 0), nullptr);
    EXPECT_EQ(terminate(again), 0);
}

TEST_F(NikonStartupRemote, ACountThatChangedIsAskedForAgain)
{
    // A -124 answer means the count changed and is asked for again. One -124 from each call gives
    // three count calls and two info calls.
    maidsim_fail(kNkMAIDCommand_GetCapCount, kNkMAIDObjectType_Module, -124, 1);
    maidsim_fail(kNkMAIDCommand_GetCapInfo, kNkMAIDObjectType_Module, -124, 1);
    jlong module = initialize();
    ASSERT_NE(module, 0);
    std::string log = take_call_log();
    EXPECT_EQ(count_lines(log, "GetCapCount 1 "), 3) << log;
    EXPECT_EQ(count_lines(log, "GetCapInfo 1 "), 2) << log;
    EXPECT_EQ(camera_count(module), 1);
    EXPECT_EQ(terminate(module), 0);
}

TEST_F(NikonStartupRemote, APendingCommandIsPolledEvery10MsUntilItCompletes)
{
    // GetCapCount answers "pending" for three MaidAsync polls, spaced at least 10 ms apart, before
    // it completes.
    maidsim_defer(kNkMAIDCommand_GetCapCount, 3);
    int before = maidsim_async_count();
    jlong module = initialize();
    ASSERT_NE(module, 0);
    EXPECT_EQ(maidsim_async_count() - before, 3);
    EXPECT_GE(maidsim_min_async_gap_us(), 10000);
    // Deferral is turned off again so later counts complete at once.
    maidsim_defer(kNkMAIDCommand_GetCapCount, 0);

    maidsim_defer(kNkMAIDCommand_CapGet, 2);
    before = maidsim_async_count();
    // When the capability read is still pending after the polls, it counts as failed and the
    // camera count is 0.
    EXPECT_EQ(camera_count(module), 0) << "a read answered 1 counts as failed";
    EXPECT_EQ(maidsim_async_count() - before, 2);
    maidsim_defer(kNkMAIDCommand_CapGet, 0);
    before = maidsim_async_count();
    EXPECT_EQ(camera_count(module), 1);
    EXPECT_EQ(maidsim_async_count(), before) << "a command completed at once is not polled";
    EXPECT_EQ(terminate(module), 0);
}

} // namespace
