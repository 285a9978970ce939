// Shots and image downloads through the helper build, where progress goes to the helper's sender:
// the shot table shared with the JUnit tests, paths, failures, the data and progress procedures,
// and captures that a release or a removal cuts short.
#include "live_settings_fixture.h"

#include "NikonRemote.h"
#include "maid_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using namespace nikontest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// One row of the shot table. The images are what the simulated source delivers for a shot. The
// files pair an extension with either a byte count, checked against generated content, or the word
// "jpeg", checked only for JPEG form. The count is what check must answer after a shot taken on
// the camera, and the progress holds the percents capture must report, in order.
struct ShotCase {
    std::string name;
    std::vector<maidsim_image> images;
    std::vector<std::pair<std::string, std::string>> files; // extension, bytes or "jpeg"
    // Compared only in the checkForImages round.
    int count;
    // Compared only in the CaptureImage round, where progress is collected.
    std::vector<int> progress;
};

// Only spaces are removed, not tabs; an empty or all-space string gives "". For example, "  a b "
// becomes "a b".
std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(' ');
    size_t b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Reads NIKON_SHOTS line by line, skipping blank and '#' lines, and splits each row on '|' into
// five trimmed fields: name, image specs, files, count and progress. An image spec is a comma list
// of type, size and pieces, with an optional fourth value for rowBytes; the specs are separated by
// whitespace.
std::vector<ShotCase> shot_table()
{
    std::vector<ShotCase> cases;
    std::ifstream table(NIKON_SHOTS);
    for (std::string row; std::getline(table, row);) {
        if (row.empty() || row[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream in(row);
        for (std::string f; std::getline(in, f, '|');)
            fields.push_back(trim(f));
        ShotCase c;
        c.name = fields[0];
        std::istringstream images(fields[1]);
        for (std::string spec; images >> spec;) {
            std::vector<std::string> v;
            std::istringstream parts(spec);
            for (std::string p; std::getline(parts, p, ',');)
                v.push_back(p);
            maidsim_image image = {};
            // Base 0 lets a type be written in hex or octal: "0x10" parses as 16 and "010" as 8.
            // The word "image" maps to MAIDSIM_IMAGE_FORM instead.
            image.fileType = v[0] == "image" ? MAIDSIM_IMAGE_FORM
                                             : static_cast<uint32_t>(std::stoul(v[0], nullptr, 0));
            image.size = static_cast<uint32_t>(std::stoul(v[1]));
            image.pieces = static_cast<uint32_t>(std::stoul(v[2]));
            // rowBytes is 0 when the spec gives only three values.
            image.rowBytes = v.size() > 3 ? static_cast<uint32_t>(std::stoul(v[3])) : 0;
            // Every table image asks for its object to be removed, which the open-count check in
            // TheShotTable relies on.
            image.removeObject = 1;
            c.images.push_back(image);
        }
        std::istringstream files(fields[2]);
        // Tokens are read in pairs; an unpaired last token fails the second read and is dropped.
        for (std::string ext, bytes; files >> ext >> bytes;)
            c.files.emplace_back(ext, bytes);
        c.count = std::stoi(fields[3]);
        std::istringstream percents(fields[4]);
        // Stops at the first token that is not an integer, so an empty field gives no progress.
        for (int p; percents >> p;)
            c.progress.push_back(p);
        cases.push_back(c);
    }
    return cases;
}

// Fixture for the shot tests. shots sets what kSource delivers for its next shot, and turn_module
// gives the module turns through pre_capture.
class NikonShootingRemote : public ShootingCamera {
protected:
    void shots(std::initializer_list<maidsim_image> images)
    {
        // maidsim_set_shot_images takes a pointer and a count, so the list is copied into
        // contiguous storage. An empty list passes 0.
        std::vector<maidsim_image> list(images);
        maidsim_set_shot_images(kSource, list.data(), static_cast<int>(list.size()));
    }
    // Lets the module work: MaidAsync calls through preCaptureImage.
    void turn_module(int times, const std::string& path)
    {
        // A failed ASSERT here returns only from this helper; the calling test goes on running.
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(pre_capture(camera, path), 0);
    }
};

// Each table row runs twice in a fresh folder. Round 0 takes the whole shot through capture and
// compares the progress. Round 1 takes the shot on the camera, gives the module two turns, and
// downloads through check. Both rounds must leave the same files.
TEST_F(NikonShootingRemote, TheShotTable)
{
    for (const ShotCase& c : shot_table()) {
        SCOPED_TRACE(c.name);
        maidsim_set_shot_images(kSource, c.images.data(), static_cast<int>(c.images.size()));
        // A base path without an extension; each expected file is base plus its extension.
        std::string base = (folder / "shot").string();
        for (int round = 0; round < 2; ++round) {
            // Emptying the folder each round lets the directory count below see only this round's
            // files.
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            if (round == 0) {
                // The whole shot through CaptureImage, with its progress.
                EXPECT_EQ(capture(camera, base), 0);
                EXPECT_THAT(take_progress(), ElementsAreArray(c.progress));
            } else {
                // A shot taken on the camera, downloaded by checkForImages.
                ASSERT_EQ(pre_capture(camera, base), 0);
                maidsim_take_shot(kSource);
                turn_module(2, base);
                EXPECT_EQ(check(camera), c.count);
                // Progress is not compared in this round, but it is drained so it cannot reach the
                // next row's round 0.
                take_progress();
            }
            size_t files = 0;
            for (auto& [ext, bytes] : c.files) {
                std::vector<uint8_t> content = read_file(base + ext);
                if (bytes == "jpeg") {
                    EXPECT_TRUE(is_jpeg(content)) << ext;
                } else {
                    // File entries line up with images by position. A "jpeg" entry also advances
                    // files, so a byte count always compares against the image at its own index.
                    uint32_t type = c.images[files].fileType;
                    EXPECT_EQ(content, generated(type, std::stoul(bytes))) << ext;
                }
                ++files;
            }
            // Exactly the expected files must exist, and no others.
            EXPECT_EQ(
                static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {})),
                c.files.size());
            // The count stays at 2 after each round: the objects opened for the download have been
            // closed again.
            EXPECT_EQ(maidsim_open_count(), 2) << "downloaded items leave the tree";
        }
    }
}

TEST_F(NikonShootingRemote, PathsUpTo1013ModifiedUtf8Bytes)
{
    // "é" counts two bytes: 1011 + 2 = 1013 is taken, one more is refused and keeps the path.
    std::string dir = folder.string() + "/";
    std::string name = "\xC3\xA9" + std::string(1013 - 2 - dir.size(), 'a');
    std::string accepted = dir + name;
    ASSERT_EQ(accepted.size(), 1013u);
    // Exactly 1013 bytes, so the path is accepted.
    EXPECT_EQ(pre_capture(camera, accepted), 0);
    // 1014 bytes is refused with -2 by both pre_capture and capture.
    EXPECT_EQ(pre_capture(camera, accepted + "b"), -2);
    EXPECT_EQ(capture(camera, accepted + "b"), -2);
    EXPECT_EQ(maidsim_async_count(), 1) << "refused paths send nothing";
    EXPECT_EQ(take_call_log(), "");
    maidsim_add_item(kSource, 1);
    // The name is longer than a file name may be: the file cannot be created, the call fails, and
    // the image leaves the camera all the same.
    EXPECT_EQ(check(camera), -60);
    // One more turn lets the module finish removing the item whose file could not be written.
    turn_module(1, accepted);
    EXPECT_FALSE(maidsim_is_open(kSource, 0x10001, 0));

    shots({{kNkMAIDFileDataType_NDF, 10, 1, 0, 1}});
    // A short path right after the refused ones still works; the 10-byte image lands in base.ndf.
    std::string shorter = dir + "x";
    EXPECT_EQ(capture(camera, shorter), 0);
    EXPECT_EQ(read_file(shorter + ".ndf").size(), 10u);
}

// Loads two cameras from a scenario file. The first camera's shot gives a .nef and a .jpg. The
// second camera is set for no shot and is removed while capture waits.
TEST_F(NikonShootingRemote, AScenarioFileDescribesTheShots)
{
    std::filesystem::path file = folder / "shots.scenario";
    std::ofstream(file) << "camera 0x10 Nikon D90\n"
                           "shot 4 4000 4\n"
                           "shot 1 0 4\n"
                           "camera 0x22 Nikon D300\n"
                           "shot none\n";
    // Released before the load and selected again by index afterwards.
    release_camera(camera);
    ASSERT_TRUE(maidsim_load_scenario(file.c_str()));
    camera = select_camera(module, 0);
    std::string base = (folder / "s").string();
    EXPECT_EQ(capture(camera, base), 0);
    EXPECT_EQ(read_file(base + ".nef"), generated(kNkMAIDFileDataType_NIKON, 4000));
    EXPECT_TRUE(is_jpeg(read_file(base + ".jpg")));
    release_camera(camera);
    camera = select_camera(module, 1);
    // Source 0x1002 is removed while the capture is running. The call still answers 0, and no
    // image file appears.
    maidsim_remove_camera_later(0x1002, 5);
    EXPECT_EQ(capture(camera, base + "2"), 0) << "returns once the camera has left";
    EXPECT_FALSE(std::filesystem::exists(base + "2.jpg"));
}

TEST_F(NikonShootingRemote, HandlesThatAreNotLiveAnswer0)
{
    // Handle 0 and a handle that is not live both answer 0 to capture, pre_capture and check.
    for (jlong handle : {jlong{0}, camera + 1000}) {
        EXPECT_EQ(capture(handle, "/tmp/x"), 0);
        EXPECT_EQ(pre_capture(handle, "/tmp/x"), 0);
        EXPECT_EQ(check(handle), 0);
    }
    maidsim_remove_camera(kSource);
    // One turn lets the module report the removal, so the handle below belongs to a camera that is
    // gone.
    turn_module(1, "/tmp/x");
    // Empties the log, so the check at the end sees only the calls made by capture and check.
    take_call_log();
    EXPECT_EQ(capture(camera, "/tmp/x"), 0);
    EXPECT_EQ(check(camera), 0);
    EXPECT_EQ(take_call_log(), "") << "a gone camera is not asked";
}

// With nothing new listed, check makes its one capability read and nothing more: no download and
// no progress.
TEST_F(NikonShootingRemote, CheckWithoutANewItemAnswers0AndSendsNothingElse)
{
    EXPECT_EQ(check(camera), 0);
    EXPECT_EQ(take_call_log(), "CapGet 2 0x1001 0x7 16\n");
    EXPECT_THAT(take_progress(), ElementsAre());
}

// Shows how each failing module command maps to a return code. A capture start that fails gives -3
// and a failing MaidAsync gives -31. On the download side, a failed data-procedure set or start
// gives -60, an item that can't be opened gives -4, and a data object that can't be opened gives
// -5.
TEST_F(NikonShootingRemote, FailuresOfTheShotAndTheDownload)
{
    std::string base = (folder / "f").string();
    shots({});
    maidsim_fail(kNkMAIDCommand_CapStart, kNkMAIDObjectType_Source, -5, 1);
    EXPECT_EQ(capture(camera, base), -3);
    maidsim_fail(kNkMAIDCommand_Async, kNkMAIDObjectType_Source, -5, 1);
    EXPECT_EQ(capture(camera, base), -31);
    maidsim_fail(kNkMAIDCommand_Async, kNkMAIDObjectType_Source, -5, 1);
    EXPECT_EQ(pre_capture(camera, base), -31);
    // Discards the lines printed by the failures above.
    lines.take();

    uint32_t item = maidsim_add_item(kSource, 1);
    turn_module(1, base); // the bridge opens the item and its data object through the events
    maidsim_fail(kNkMAIDCommand_CapSet, kNkMAIDObjectType_DataObj, -5, 1);
    EXPECT_EQ(check(camera), -60) << "the data procedure could not be set";
    maidsim_fail(kNkMAIDCommand_CapStart, kNkMAIDObjectType_DataObj, -5, 1);
    EXPECT_EQ(check(camera), -60) << "the module refused the start";
    // After both -60 failures the item is still open on the camera.
    EXPECT_TRUE(maidsim_is_open(kSource, item, 1)) << "every failure leaves the tree";

    // A new item the bridge has not opened yet.
    maidsim_remove_item(kSource, item);
    uint32_t next = maidsim_add_item(kSource, 1);
    maidsim_fail(kNkMAIDCommand_Open, kNkMAIDObjectType_Item, -5, 1);
    EXPECT_EQ(check(camera), -4);
    EXPECT_THAT(lines.take(), Contains("Item object can't be opened."));
    maidsim_fail(kNkMAIDCommand_Open, kNkMAIDObjectType_DataObj, -5, 1);
    EXPECT_EQ(check(camera), -5);
    EXPECT_THAT(lines.take(), Contains("Image object can't be opened."));
    // With no failure armed the download goes through: both items are closed and the JPEG is
    // written.
    EXPECT_EQ(check(camera), 1);
    EXPECT_FALSE(maidsim_is_open(kSource, item, 0));
    EXPECT_FALSE(maidsim_is_open(kSource, next, 0));
    EXPECT_TRUE(is_jpeg(read_file(base + ".jpg")));
}

// The subfolder "missing" does not exist and is not created, so the file can't be opened and check
// answers -60. The image is still removed from the camera on the next turn, and a later check
// finds nothing and answers 0.
TEST_F(NikonShootingRemote, AFileThatCannotBeCreatedFailsTheCall)
{
    std::string base = (folder / "missing" / "f").string();
    ASSERT_EQ(pre_capture(camera, base), 0);
    uint32_t item = maidsim_add_item(kSource, 1);
    EXPECT_EQ(check(camera), -60);
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    turn_module(1, base);
    EXPECT_FALSE(maidsim_is_open(kSource, item, 0)) << "the image left the camera";
    EXPECT_EQ(check(camera), 0);
}

// The image's last field is 0 here, unlike the other shots. After the capture the item stays open,
// so check lists and downloads it again. It closes only once the simulator removes it and the
// module turns.
TEST_F(NikonShootingRemote, AnItemTheModuleDoesNotFlagStaysInTheTree)
{
    std::string base = (folder / "k").string();
    shots({{kNkMAIDFileDataType_JPEG, 100, 2, 0, 0}});
    EXPECT_EQ(capture(camera, base), 0);
    EXPECT_TRUE(maidsim_is_open(kSource, 0x10001, 1));
    EXPECT_EQ(check(camera), 1) << "it is listed still, and downloaded again";
    maidsim_remove_item(kSource, 0x10001);
    turn_module(1, base);
    EXPECT_FALSE(maidsim_is_open(kSource, 0x10001, 0));
}

// Many pieces, one file: created and written once, after the last piece, at the total length.
TEST_F(NikonShootingRemote, AnImageInManyPiecesIsWrittenOnce)
{
    std::string base = (folder / "once").string();
    shots({{kNkMAIDFileDataType_NIKON, 100000, 37, 0, 1}});
    // The watch counts create, open and close-after-write events on the folder during the capture.
    // The descriptor is non-blocking, so the read loop drains the queued events and ends when none
    // are left.
    int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_OPEN | IN_CLOSE_WRITE), 0);
    EXPECT_EQ(capture(camera, base), 0);
    int creates = 0, opens = 0, closes = 0;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            creates += (e->mask & IN_CREATE) ? 1 : 0;
            opens += (e->mask & IN_OPEN) ? 1 : 0;
            closes += (e->mask & IN_CLOSE_WRITE) ? 1 : 0;
            // Each record is a header followed by e->len bytes of name.
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(fd);
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(read_file(base + ".nef"), generated(kNkMAIDFileDataType_NIKON, 100000));
    // A 37-piece image gives 40 progress reports in all.
    EXPECT_EQ(take_progress().size(), 2u + 38u);
}

TEST_F(NikonShootingRemote, TheDataProcedureNeverRunsPastItsBuffer)
{
    // Calls DataProc directly with a context built by hand; FreeAcquireContext at the end releases
    // it.
    auto cam = nikon::CameraOfHandle(camera);
    std::string base = (folder / "d").string();
    // snprintf truncates the path to the size of cam->path.
    std::snprintf(cam->path, sizeof cam->path, "%s", base.c_str());
    auto* context = new nikon::AcquireContext{nullptr, 0, cam, 0};
    tagNkMAIDFileInfo info = {};
    info.base.ulType = kNkMAIDDataObjType_File | kNkMAIDDataObjType_Image;
    info.ulFileDataType = kNkMAIDFileDataType_JPEG;
    info.ulTotalLength = 10;
    // A first piece of 6 bytes out of 10 in total.
    info.ulLength = 6;
    std::vector<uint8_t> bytes(64, 0x41);
    EXPECT_EQ(nikon::DataProc(context, &info, bytes.data()), 0);
    info.ulTotalLength = 60; // a later delivery that claims more is held to the first total
    info.ulLength = 60;
    info.fRemoveObject = 1;
    EXPECT_EQ(nikon::DataProc(context, &info, bytes.data()), 0);
    // The file holds the 10 bytes of the first total, not the 60 of the later claim.
    EXPECT_EQ(read_file(base + ".jpg").size(), 10u);
    EXPECT_EQ(cam->removeItem, 1);
    // After the delivery that removes the object, the buffer has been released and the item is
    // flagged for removal.
    EXPECT_EQ(context->buffer, nullptr);

    tagNkMAIDImageInfo huge = {};
    huge.base.ulType = kNkMAIDDataObjType_Image;
    // 0x10000 rows of 0x10000 bytes each asks for 4294967296 bytes. DataProc answers -118 and
    // prints the memory line.
    huge.ulTotalRows = 0x10000;
    huge.ulRowBytes = 0x10000;
    huge.ulDataRows = 1;
    lines.take();
    EXPECT_EQ(nikon::DataProc(context, &huge, bytes.data()), -118);
    EXPECT_THAT(lines.take(), ElementsAre("There is not enough memory."));
    nikon::FreeAcquireContext(context);
}

// ProgressProc turns done and total into a percent using the camera's imagesDone and
// ulSingleDualImage. Traced through the rows: a zero total gives 0, and done equal to total gives
// 100 even at 0xFFFFFFFF. With dual set, 50 of 100 on the first image gives 25 and 0 of 100 on the
// second gives 50. With imagesDone 1 and dual clear, 10 of 100 gives 110, that is 100 plus 10.
TEST_F(NikonShootingRemote, PercentRules)
{
    auto cam = nikon::CameraOfHandle(camera);
    nikon::LPRefObj source = cam->source;
    struct Row {
        uint32_t imagesDone, dual, done, total;
        int percent;
    } rows[] = {
        {0, 0, 5, 0, 0},          {0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 100},
        {0, 1, 50, 100, 25},      {1, 1, 0, 100, 50},
        {1, 1, 100, 100, 100},    {1, 0, 10, 100, 110},
        {0, 0, 3, 0xFFFFFFFF, 0},
    };
    for (const Row& r : rows) {
        cam->imagesDone = r.imagesDone;
        cam->ulSingleDualImage = r.dual;
        nikon::ProgressProc(0, 0, source, r.done, r.total);
    }
    // With a null source, no camera state is used: 1 of 2 gives 50.
    nikon::ProgressProc(0, 0, nullptr, 1, 2);
    EXPECT_THAT(take_progress(), ElementsAre(0, 100, 25, 50, 100, 110, 0, 50));
}

TEST_F(NikonShootingRemote, TheWaitsArePacedAndEndWhenTheCameraIsRemoved)
{
    // With no shot images set, capture waits until the camera is removed after six calls, then
    // answers 0. The removal is counted once, and MaidAsync calls stay at least 9 ms apart.
    maidsim_set_shot_images(kSource, nullptr, 0); // the shot never comes
    maidsim_remove_camera_later(kSource, 6);
    EXPECT_EQ(capture(camera, (folder / "w").string()), 0);
    EXPECT_EQ(NikonRemote_takeCameraRemovedCount(), 1);
    EXPECT_GE(maidsim_min_async_gap_us(), 9000);

    // The second image of a dual shot that never comes.
    release_camera(camera);
    // The new camera's source is expected to take id 0x1002, the id used as second below.
    maidsim_add_camera(0x10, "Nikon D90");
    camera = select_camera(module, 0);
    ASSERT_NE(camera, 0);
    uint32_t second = 0x1002;
    std::vector<maidsim_image> one = {{kNkMAIDFileDataType_NIKON, 100, 1, 0, 1},
                                      {kNkMAIDFileDataType_JPEG, 100, 1, 0, 1}};
    maidsim_set_shot_images(second, one.data(), 2);
    maidsim_take_shot(second);
    turn_module(2, (folder / "d").string());
    // The removal comes before the second image of the pair. check answers 1, for the first image,
    // and the removal is counted once.
    maidsim_remove_camera_later(second, 2); // before the second item, due 3 calls after the first
    EXPECT_EQ(check(camera), 1);
    EXPECT_EQ(NikonRemote_takeCameraRemovedCount(), 1);
}

// A release from another thread while CaptureImage waits, or while an image arrives in pieces; a
// removal in the module meanwhile. Run many times under the sanitizers.
TEST_F(NikonShootingRemote, ReleaseOrRemovalWhileACaptureWaitsOrAnImageArrives)
{
    // 24 rounds cover both kinds of shot and both kinds of interruption: odd rounds deliver a slow
    // 12-piece image, and every third round removes the camera instead of releasing it. The sleep,
    // from 5 to 33 ms, moves the interruption to different points of the capture.
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        bool slowImage = round % 2 == 1;
        bool removal = round % 3 == 0;
        if (slowImage)
            shots({{kNkMAIDFileDataType_NIKON, 50000, 12, 0, 1}});
        else
            shots({});
        // The starting value 99 is in neither accepted set, so a shooter that never stored a
        // result fails the check.
        std::atomic<jint> result{99};
        take_call_log();
        std::thread shooter(
            [&] { result = capture(camera, (folder / ("r" + std::to_string(round))).string()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * (round % 5)));
        if (removal)
            maidsim_remove_camera(kSource);
        else
            release_camera(camera);
        shooter.join();
        // A removal before the shot started makes the Capture start or the MaidAsync fail.
        jint r = result.load();
        EXPECT_TRUE(r == 0 || (removal && (r == -3 || r == -31))) << r;
        // Each round ends with a reset simulator and a newly selected camera, so the rounds do not
        // share state.
        release_camera(camera);
        maidsim_reset();
        maidsim_add_camera(0x10, "Nikon D90");
        camera = select_camera(module, 0);
        ASSERT_NE(camera, 0);
        take_progress();
    }
}

// The wait for the download ends early (a MaidAsync fails); the completion and the deliveries that
// follow find their context, even once the camera was released.
TEST_F(NikonShootingRemote, DeliveriesAndCompletionAfterTheWaitEndedEarly)
{
    // A data-object MaidAsync fails during the download. The wait ends, the data procedure is
    // cleared, and check counts the image while one transfer is still pending in the module.
    std::string base = (folder / "late").string();
    ASSERT_EQ(pre_capture(camera, base), 0);
    shots({{kNkMAIDFileDataType_NIKON, 3000, 3, 0, 1}});
    maidsim_take_shot(kSource);
    turn_module(2, base);
    maidsim_fail(kNkMAIDCommand_Async, kNkMAIDObjectType_DataObj, -5, 1);
    EXPECT_EQ(check(camera), 1) << "the data procedure was cleared: the image counts";
    EXPECT_EQ(maidsim_pending_count(), 1);
    // With no data procedure left, the pending transfer completes with an error, and no .nef is
    // written.
    turn_module(1, base); // the transfer finds no data procedure and completes with an error
    EXPECT_EQ(maidsim_pending_count(), 0);
    EXPECT_FALSE(std::filesystem::exists(base + ".nef"));

    // Once more (the item is still listed), and the camera is released before the module goes on.
    maidsim_fail(kNkMAIDCommand_Async, kNkMAIDObjectType_DataObj, -5, 1);
    EXPECT_EQ(check(camera), 1) << "the clearing succeeded";
    EXPECT_EQ(maidsim_pending_count(), 1);
    // Releasing the camera closes its objects, which completes the pending transfer.
    release_camera(camera);
    EXPECT_EQ(maidsim_pending_count(), 0) << "closing the objects completed it";
    // Zeroed, so the released handle is not used again.
    camera = 0;
}

} // namespace
