// The sizes the movie exporter accepts in its settings are those FFmpeg's encoders open with: for
// every width, the tallest picture FFmpeg takes is accepted and one row more is refused.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <cstdint>

#include "quicktime/MovieExport.h"

namespace {

// What an encoder checks when it opens (no pixel format: the widest one counts).
bool ffmpegTakes(int width, int height)
{
    return av_image_check_size2(unsigned(width), unsigned(height), INT64_MAX, AV_PIX_FMT_NONE, 0,
                                nullptr) >= 0;
}

TEST(ExporterSizes, AcceptedSizesAreThoseFFmpegTakes)
{
    ComponentInstance exporter = 0;
    ASSERT_EQ(OpenADefaultComponent(MovieExportType, MovieFileType, &exporter), noErr);
    auto accepted = [&](int width, int height) {
        ExportSettings s;
        s.width = width;
        s.height = height;
        return MovieExportSetSettings(exporter, s);
    };
    constexpr int kSide = 16384;
    for (int width = 1; width <= kSide; ++width) {
        // The tallest picture FFmpeg takes at this width, found by halving.
        int lo = 0, hi = kSide;
        while (lo < hi) {
            int mid = (lo + hi + 1) / 2;
            if (ffmpegTakes(width, mid))
                lo = mid;
            else
                hi = mid - 1;
        }
        ASSERT_GT(lo, 0) << width;
        ASSERT_TRUE(accepted(width, lo)) << width << " x " << lo;
        if (lo < kSide) {
            ASSERT_FALSE(accepted(width, lo + 1)) << width << " x " << lo + 1;
        }
    }
    // The sizes a user asked for, and the bounds of each side.
    struct Case {
        int width, height;
        bool accepted;
    } cases[] = {{16200, 16200, true}, {16300, 16300, false}, {16384, 16384, false},
                 {16384, 64, true},    {64, 16384, true},     {16385, 64, false},
                 {64, 16385, false},   {0, 0, true},          {0, 64, false}};
    for (const Case& c : cases)
        EXPECT_EQ(accepted(c.width, c.height), c.accepted) << c.width << " x " << c.height;
    EXPECT_EQ(CloseComponent(exporter), noErr);
}

} // namespace
