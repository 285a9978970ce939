// Frame images are drawn into a buffer the movie keeps: an image that is kept keeps its bytes, and
// the buffer serves the next frame once no image holds it. Movies made by ffmpeg at test time: still
// JPEG samples (decoded by libjpeg-turbo) and H.264 (decoded by FFmpeg).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qtkit/QTKit.h"

namespace {

// name labels the test instance and its temporary directory. codec is the ffmpeg encoder option
// text pasted into the command.
struct Case {
    const char* name;
    const char* codec;
};

class FrameImageTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // Putting the process id and case name in the directory keeps concurrent runs and the two
        // cases apart.
        dir_ = std::filesystem::temp_directory_path() /
            ("qtkit-frame-image-" + std::to_string(getpid()) + "-" + GetParam().name);
        std::filesystem::create_directories(dir_);
        movie_ = (dir_ / "movie.mov").string();
        // One second at 10 frames per second of a 200x120 pattern makes 10 frames.
        std::string cmd = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                      "testsrc2=size=200x120:rate=10 -t 1 ") +
            GetParam().codec + " " + movie_;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::string movie_;
};

TEST_P(FrameImageTest, AKeptImageStaysAsItIsAndTheBufferServesTheNextFrameOnceLetGo)
{
    auto movie = qtkit::QTMovie::movieWithFile(movie_);
    ASSERT_TRUE(movie);
    qtkit::QTTime d = movie->duration();
    // at(frame) is the middle of a frame, (2*frame+1)*timeScale/20, which is (frame+0.5)/10
    // seconds. With a time scale of 600, at(0) is 30 and at(5) is 330.
    auto at = [&](int frame) { return qtkit::QTTime{(2 * frame + 1) * d.timeScale / 20, d.timeScale, 0}; };

    auto first = movie->frameImageAtTime(at(0));
    ASSERT_TRUE(first);
    const std::vector<uint8_t> firstBytes = first->TIFFRepresentation();
    // The bytes must exceed an 8-byte header plus 200x120 pixels at 3 bytes each (72,000), and
    // start with the little-endian TIFF mark.
    ASSERT_GT(firstBytes.size(), size_t(8 + 200 * 120 * 3));
    EXPECT_EQ(std::memcmp(firstBytes.data(), "II*\0", 4), 0);
    // The pixels sit directly after the 8-byte header.
    EXPECT_EQ(first->pixels(), first->TIFFRepresentation().data() + 8);

    auto later = movie->frameImageAtTime(at(5));
    ASSERT_TRUE(later);
    // While first is still held, frame 5 must go into another buffer and first's bytes must stay
    // unchanged.
    EXPECT_NE(later->file, first->file);
    EXPECT_EQ(first->TIFFRepresentation(), firstBytes) << "a kept image changed";
    EXPECT_NE(later->TIFFRepresentation(), firstBytes);

    // After the only image holding later's buffer is dropped, the next request should reuse that
    // buffer. Redrawing frame 0 there must give exactly first's bytes.
    const std::vector<uint8_t>* buffer = later->file.get();
    later.reset();
    auto again = movie->frameImageAtTime(at(0));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file.get(), buffer) << "the movie's buffer was not reused";
    EXPECT_EQ(again->TIFFRepresentation(), firstBytes) << "drawn over the last frame, it differs";
}

// The H.264 movie uses two B-frames, so decode order differs from display order.
INSTANTIATE_TEST_SUITE_P(Codecs, FrameImageTest,
                         ::testing::Values(Case{"StillJpeg", "-c:v mjpeg -q:v 3"},
                                           Case{"H264", "-c:v libx264 -pix_fmt yuv420p -bf 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
