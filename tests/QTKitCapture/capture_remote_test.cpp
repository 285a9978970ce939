// Frames, captures and releases of the capture bridge's helper build: the same behaviours the
// JUnit tests check through libFrameGrab, with the remote environment's arrays and senders.
#include "capture_remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace {

using namespace capture_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test opens one camera with open_only and TearDown releases it, then checks that no session,
// frame buffer or notification observer is left. A single Callbacks connection serves every test
// of the suite: SetUpTestSuite makes it and TearDownTestSuite deletes it.
class CaptureRemote : public ::testing::Test {
protected:
    // A stand-in with one video device, opened.
    jlong open_only(int w, int h, double fps, int padding = 0, int alpha = 255, bool paced = false)
    {
        // Resetting first leaves the added device as the only one, so select(0) below opens it.
        qtcapsim_reset();
        device = qtcapsim_add_device("video", "Cam", w, h, fps);
        qtcapsim_set_row_padding(device, padding);
        qtcapsim_set_alpha(device, alpha);
        qtcapsim_set_paced(device, paced);
        camera = select(0);
        EXPECT_NE(camera, 0);
        // Drains the messages sent while opening, so a later take in the test sees only what the
        // test itself caused.
        callbacks.take();
        return camera;
    }

    void TearDown() override
    {
        // Also runs when camera is 0 or already released.
        // ReleaseLogsItsStepsAndStaleHandlesGetNeutralAnswers shows that such handles are
        // accepted.
        release(camera);
        EXPECT_EQ(qtcapsim_running_sessions(), 0);
        EXPECT_EQ(qtcapsim_live_buffers(), 0) << "the released camera dropped its last frame";
        EXPECT_EQ(qtcapsim_observer_count(), 0) << "its notification registration ended";
    }

    static inline Callbacks* callbacks_ = nullptr;
    static void SetUpTestSuite() { callbacks_ = new Callbacks; }
    static void TearDownTestSuite()
    {
        delete callbacks_;
        callbacks_ = nullptr;
    }

    // Google Test builds each test object after SetUpTestSuite, so callbacks_ is set when this
    // reference binds. take is const while its mutex and lines are mutable, so the switcher thread
    // below can lock them through this const reference.
    const Callbacks& callbacks = *callbacks_;
    int device = 0;
    jlong camera = 0;
};

TEST_F(CaptureRemote, StoredSizeFollowsTheFramesThatAreRead)
{
    open_only(320, 240, 0.5); // the first frame after 2 s
    // Nothing has been read yet, so the stored size is 0 x 0 and read answers null.
    EXPECT_EQ(height(camera), 0);
    EXPECT_EQ(width(camera), 0);
    EXPECT_EQ(read(camera), nullptr);
    // Up to 1000 waits of 10 ms, 10 s in all, well past the first frame's 2 s.
    for (int i = 0; i < 1000 && width(camera) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(width(camera), 320);
    EXPECT_EQ(height(camera), 240);

    testing::internal::CaptureStdout();
    set_size(camera, 176, 144);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("  QTKitCapture: Updating size to 176 x 144\n"));
    // The request reaches the device's output at once, as 176 144 BGRA. The stored width stays 320
    // until a frame of the new size is read.
    EXPECT_EQ(take(qtcapsim_output_attributes(device)), "176 144 BGRA");
    EXPECT_EQ(width(camera), 320);
    EXPECT_NE(await_frame(camera, 176, 144), nullptr);
}

TEST_F(CaptureRemote, ReadsAtOneSizeFillTheKeptArrayAndANewSizeBringsANewOne)
{
    open_only(64, 48, 100);
    RemoteArray* first = await_frame(camera, 64, 48);
    ASSERT_NE(first, nullptr);
    std::vector<uint32_t> before = pixels_of(first);
    EXPECT_TRUE(is_pattern(before, 64, 48, 255));
    RemoteArray* again = first;
    // Reads for up to 10 s until the kept array's first pixel shows a newer frame number. Each
    // read must hand back the same array, so the newer frame is copied into it in place.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frame_number(pixels_of(first)) == frame_number(before) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        again = read(camera);
        ASSERT_EQ(again, first);
    }
    EXPECT_NE(frame_number(pixels_of(first)), frame_number(before))
        << "refilled with a newer frame";
    EXPECT_TRUE(is_pattern(pixels_of(again), 64, 48, 255));

    set_size(camera, 32, 40);
    RemoteArray* resized = await_frame(camera, 32, 40);
    ASSERT_NE(resized, nullptr);
    EXPECT_TRUE(is_pattern(pixels_of(resized), 32, 40, 255));
}

TEST_F(CaptureRemote, PaddedRowsAreCopiedRowByRow)
{
    // Pairs of width and padding: rows padded or not, an odd width, and a 640-wide row. An alpha
    // of 0x80 checks that alpha is copied as it is.
    const int cases[][2] = {{100, 12}, {101, 0}, {100, 2}, {640, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << " wide, padded by " << c[1]);
        // In the first pass camera is still 0. Later passes release the previous case's camera
        // before open_only resets the device list.
        release(camera);
        open_only(c[0], 30, 100, c[1], 0x80);
        RemoteArray* frame = await_frame(camera, c[0], 30);
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(is_pattern(pixels_of(frame), c[0], 30, 0x80));
    }
}

TEST_F(CaptureRemote, AFrameBeyondNineMillionPixelsIsNotCopiedButItsSizeIsStored)
{
    open_only(320, 240, 30);
    ASSERT_NE(await_frame(camera, 320, 240), nullptr);
    // 3001 x 3000 is 9,003,000 pixels, just over nine million, and is the dataLength the bail line
    // below logs.
    set_size(camera, 3001, 3000);
    testing::internal::CaptureStdout();
    // Reads every 5 ms, up to 4000 times or 20 s, until the stored width turns 3001. Meanwhile
    // read keeps answering null.
    for (int i = 0; i < 4000 && width(camera) != 3001; ++i) {
        read(camera);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read(camera), nullptr);
    EXPECT_EQ(width(camera), 3001);
    EXPECT_EQ(height(camera), 3000);
    EXPECT_EQ(capture(camera, 1, 3001, 3000), std::nullopt) << "the buffer holds another size";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(
        out, std::regex("  QTKitCapture: Bail test pixels = 0x[0-9a-f]+, dataLength = 9003000\n")));
    EXPECT_THAT(out,
                HasSubstr("  QTKitCapture: Incorrect dimensions width 3001 != 3001 or height "
                          "3000 != 3000\n"));
}

TEST_F(CaptureRemote, FrameCountsAreKeptWithinOneTo120WithProgressAfterEachFrame)
{
    open_only(64, 48, 200);
    RemoteArray* live = await_frame(camera, 64, 48);
    ASSERT_NE(live, nullptr);
    // A count of 0 still gives one frame's 64 x 48 pixels and sends no progress line.
    auto single = capture(camera, 0, 64, 48);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->size(), 64u * 48u);
    EXPECT_EQ(callbacks.take(), "");

    // 121 frames are kept to 120, with one progress line per frame.
    ASSERT_TRUE(capture(camera, 121, 64, 48));
    std::string expected;
    for (int i = 0; i < 120; ++i)
        expected += "progress " + std::to_string(100 * i / 120) + "\n";
    EXPECT_EQ(callbacks.take(), expected);

    ASSERT_TRUE(capture(camera, 4, 64, 48));
    EXPECT_EQ(callbacks.take(), "progress 0\nprogress 25\nprogress 50\nprogress 75\n");
    EXPECT_EQ(read(camera), live) << "captures never replace the kept array at one size";
}

TEST_F(CaptureRemote, AFrameThatDoesNotComeInTimeLeavesTheLatestOneToBeUsed)
{
    open_only(64, 48, 0.2); // the next frame 5 s after the first
    RemoteArray* live = await_frame(camera, 64, 48);
    ASSERT_NE(live, nullptr);
    // The frame number held before the capture. At 0.2 fps no newer frame comes for 5 s, and the
    // capture returns with this one.
    int n = frame_number(pixels_of(live));
    auto still = capture(camera, 1, 64, 48);
    ASSERT_TRUE(still);
    EXPECT_EQ(frame_number(*still), n) << "the frame that was already there";
    EXPECT_TRUE(is_pattern(*still, 64, 48, 255));
}

TEST_F(CaptureRemote, AveragingTruncatesEachChannelAndMakesThePixelsOpaque)
{
    // Paced: the capture averages two frames in a row, whose blue bytes differ by one.
    open_only(64, 48, 100, 0, 0x40, true);
    ASSERT_NE(await_frame(camera, 64, 48), nullptr);
    auto average = capture(camera, 2, 64, 48);
    ASSERT_TRUE(average);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            uint32_t p = (*average)[y * 64 + x];
            // Each channel is averaged with truncation. For x = 3 the blues are 6 and 7, and (6 +
            // 7) / 2 gives 6, that is 2 * x. Green holds y in both frames, and alpha becomes 0xFF
            // although the device's is 0x40.
            ASSERT_EQ(p >> 24, 0xFFu);
            ASSERT_EQ((p >> 8) & 0xFF, static_cast<uint32_t>(y));
            ASSERT_EQ(p & 0xFF, static_cast<uint32_t>(2 * x))
                << "blue of " << 2 * x << " and " << 2 * x + 1;
        }
    auto single = capture(camera, 1, 64, 48);
    ASSERT_TRUE(single);
    EXPECT_TRUE(is_pattern(*single, 64, 48, 0x40)) << "a single frame keeps its own alpha";
}

TEST_F(CaptureRemote, FewerThanAThousandPixelsAreRefused)
{
    open_only(320, 240, 100);
    // 37 x 27 is 999 pixels, one short of the 1000 a capture needs. 40 x 25 below is exactly 1000
    // and is accepted.
    set_size(camera, 37, 27);
    ASSERT_NE(await_frame(camera, 37, 27), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(capture(camera, 1, 37, 27), std::nullopt);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("  QTKitCapture: Incorrect dimensions width 37, height 27\n"));
    set_size(camera, 40, 25);
    ASSERT_NE(await_frame(camera, 40, 25), nullptr);
    auto pixels = capture(camera, 1, 40, 25);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->size(), 1000u);
}

TEST_F(CaptureRemote, ASizeThatNeverArrivesEndsWithIncorrectDimensionsAndStaysAsked)
{
    open_only(320, 240, 100);
    ASSERT_NE(await_frame(camera, 320, 240), nullptr);
    testing::internal::CaptureStdout();
    // Asked at 160 x 120 while the stored size is 320 x 240, the capture asks for the new size,
    // gives up with the stored size in its line, and returns null.
    EXPECT_EQ(capture(camera, 1, 160, 120), std::nullopt);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("  QTKitCapture: Updating size to 160 x 120\n"));
    EXPECT_THAT(out,
                HasSubstr("  QTKitCapture: Incorrect dimensions width 320 != 160 or height "
                          "240 != 120\n"));
    // The failed capture leaves the asked size in place: no request back to 320 x 240 is logged,
    // and the output attributes stay 160 120.
    EXPECT_THAT(out, Not(HasSubstr("Updating size to 320 x 240")));
    EXPECT_EQ(take(qtcapsim_output_attributes(device)), "160 120 BGRA");

    ASSERT_NE(await_frame(camera, 160, 120), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(capture(camera, 1, 160, 120));
    // Once frames at 160 x 120 are stored, the same capture needs no size change and succeeds.
    EXPECT_THAT(testing::internal::GetCapturedStdout(), Not(HasSubstr("Updating size")));
}

// A frame of another shape with as many pixels is no still of the size asked for: with the output
// asked for 120 x 160 just before a capture at the stored 160 x 120, or while an averaged capture
// at 160 x 120 runs, the capture answers null with its line, never pixels in the wrong rows.
TEST_F(CaptureRemote, AFrameOfAnotherShapeWithAsManyPixelsIsNoStill)
{
    const std::string incorrect =
        "  QTKitCapture: Incorrect dimensions width 120 != 160 or height 160 != 120\n";
    open_only(160, 120, 100);
    ASSERT_NE(await_frame(camera, 160, 120), nullptr);
    set_size(camera, 120, 160);
    const int delivered = qtcapsim_frames_delivered(device);
    // Waits for two more delivered frames, up to 2000 x 5 ms, so that 120 x 160 frames are coming.
    // These have the same 19,200 pixels as the stored 160 x 120.
    for (int i = 0; i < 2000 && qtcapsim_frames_delivered(device) < delivered + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testing::internal::CaptureStdout();
    EXPECT_EQ(capture(camera, 1, 160, 120), std::nullopt) << "asked for just before";
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(incorrect));

    set_size(camera, 160, 120);
    ASSERT_NE(await_frame(camera, 160, 120), nullptr);
    // Drains older messages so that the progress 0 searched for below comes from this capture.
    callbacks.take();
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        // Once the capture has taken its first frame (its progress 0 has come).
        for (bool first = false; !first && !done.load();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> lock(callbacks.mutex);
            first = callbacks.lines.find("progress 0\n") != std::string::npos;
        }
        set_size(camera, 120, 160);
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(capture(camera, 30, 160, 120), std::nullopt) << "switched during the capture";
    done.store(true);
    switcher.join();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(incorrect));
    std::string progress = callbacks.take();
    EXPECT_THAT(progress, HasSubstr("progress 0\n"));
    // A full 30-frame run would reach 100 * 29 / 30 = 96, so its absence shows that the capture
    // stopped early.
    EXPECT_THAT(progress, Not(HasSubstr("progress 96\n"))) << "it ended at the switch";
}

TEST_F(CaptureRemote, TheLivePictureCarriesTheSizeSwitchAndTheOldSizeComesBack)
{
    open_only(320, 240, 100);
    ASSERT_NE(await_frame(camera, 320, 240), nullptr);
    std::atomic<bool> running{true};
    // Keeps reading every 2 ms for as long as the capture runs.
    std::thread live([&] {
        while (running.load()) {
            read(camera);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    testing::internal::CaptureStdout();
    auto average = capture(camera, 3, 160, 120);
    running.store(false);
    live.join();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(average);
    EXPECT_EQ(average->size(), 160u * 120u);
    // The capture asks for 160 x 120 and later for 320 x 240 again, so back must come after there
    // and the output must end at 320 240.
    size_t there = out.find("Updating size to 160 x 120\n");
    size_t back = out.find("Updating size to 320 x 240\n");
    EXPECT_NE(there, std::string::npos);
    EXPECT_NE(back, std::string::npos);
    EXPECT_GT(back, there);
    EXPECT_EQ(take(qtcapsim_output_attributes(device)), "320 240 BGRA");
}

TEST_F(CaptureRemote, ReleaseLogsItsStepsAndStaleHandlesGetNeutralAnswers)
{
    open_only(64, 48, 100);
    ASSERT_NE(await_frame(camera, 64, 48), nullptr);
    testing::internal::CaptureStdout();
    release(camera);
    std::string out = testing::internal::GetCapturedStdout();
    // The line is at most 52 characters: 35 before the hex digits, up to 16 digits, and the
    // newline, which fits in 64.
    char first[64];
    std::snprintf(first, sizeof first, "  QTKitCapture: Releasing camera 0x%llx\n",
                  static_cast<unsigned long long>(camera));
    EXPECT_THAT(out, HasSubstr(first));
    // The session, the output and the data buffer must be released in this order.
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex("Releasing camera cameraData->mCaptureSession 0x[0-9a-f]+\n[^\n]*"
                   "Releasing camera cameraData->mCaptureDecompressedVideoOutput 0x[0-9a-f]+\n"
                   "[^\n]*Releasing camera cameraData->dataBuffer 0x[0-9a-f]+\n")))
        << out;
    // The released handle, 0, and two never-issued values all get null or 0. The setters and a
    // repeated release accept them.
    for (jlong handle : {camera, jlong{0}, jlong{123456789}, jlong{-1}}) {
        EXPECT_EQ(read(handle), nullptr);
        EXPECT_EQ(capture(handle, 1, 64, 48), std::nullopt);
        EXPECT_EQ(width(handle), 0);
        EXPECT_EQ(height(handle), 0);
        set_size(handle, 10, 10);
        NATIVE(SetNoiseReduction)(env(), env(), handle, 1);
        release(handle);
    }
    EXPECT_EQ(NATIVE(Initialize)(env(), env()), 0);
    NATIVE(Terminate)(env(), env());
}

TEST_F(CaptureRemote, ReleasingWhileFramesAreDeliveredReadAndCapturedIsSafe)
{
    // Each of 25 rounds releases the camera while one thread reads and asks the width and another
    // captures three frames. The release comes after 0, 3, 6, 9 or 12 ms, that is round % 5 * 3.
    for (int round = 0; round < 25; ++round) {
        open_only(64, 48, 1000);
        std::atomic<bool> gone{false};
        jlong handle = camera;
        std::thread reader([&] {
            while (!gone.load()) {
                read(handle);
                width(handle);
            }
        });
        std::thread capturer([&] {
            while (!gone.load())
                capture(handle, 3, 64, 48);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 * 3));
        release(handle);
        // gone is set only after the release, so both threads may still call with the released
        // handle.
        gone.store(true);
        reader.join();
        capturer.join();
        // The released handle reads null and no session keeps running. TearDown's final release is
        // of this same handle.
        EXPECT_EQ(read(handle), nullptr);
        EXPECT_EQ(qtcapsim_running_sessions(), 0);
    }
}

} // namespace

namespace qtkitcapture {
void HandleStatus(JNIEnv* env, jobject obj, jint status);
}

TEST(CaptureSendersRemote, TheStatusUpcallIsAStateEventOnTheCallbackConnection)
{
    // This test builds its own Callbacks connection rather than using CaptureRemote's.
    Callbacks callbacks;
    // The status arrives as a type 3 message, which Callbacks writes as status 7.
    qtkitcapture::HandleStatus(capture_test::env(), capture_test::env(), 7);
    EXPECT_EQ(callbacks.take(), "status 7\n");
}
