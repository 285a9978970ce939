// The movie model: edit lists against a plain reference, track segments across time scales,
// matrices, the movie box.
#include <gtest/gtest.h>

#include <random>

#include "quicktime/movie_model.h"

using namespace qt;

namespace {

// A plain list of (duration, mediaTime) slots, one per movie time unit: the meaning of an edit list.
using Timeline = std::vector<int64_t>; // media time shown at each unit, -1 for empty

Timeline expand(const std::vector<Edit>& edits)
{
    Timeline t;
    for (const Edit& e : edits)
        for (int64_t i = 0; i < e.duration; ++i)
            t.push_back(e.mediaTime < 0 ? -1 : e.mediaTime + i);
    return t;
}

} // namespace

TEST(EditList, InsertsAndRemovesLikeAPlainTimeline)
{
    // Random insertions and deletions anywhere, compared with the same edits on a plain timeline
    // (media and movie time scales equal, so a unit of movie time is a unit of media time).
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        EditList list;
        Timeline ref;
        int64_t nextMedia = 0;
        for (int step = 0; step < 60; ++step) {
            int64_t total = int64_t(ref.size());
            if (rng() % 4 == 0 && total > 0) {
                int64_t from = rng() % total, len = 1 + rng() % 5;
                list.remove(from, len, 600, 600);
                ref.erase(ref.begin() + from, ref.begin() + std::min(total, from + len));
            } else {
                int64_t at = total ? rng() % (total + 3) : rng() % 3;
                int64_t dur = 1 + rng() % 4;
                bool empty = rng() % 5 == 0;
                Edit e{dur, empty ? -1 : nextMedia, 0x10000};
                nextMedia += 10;
                list.insert(at, {e}, 600, 600);
                if (at > int64_t(ref.size()))
                    ref.resize(size_t(at), -1);
                Timeline piece = expand({e});
                ref.insert(ref.begin() + at, piece.begin(), piece.end());
            }
            ASSERT_EQ(list.duration(), int64_t(ref.size()));
        }
        EXPECT_EQ(expand(list.edits()), ref);
        for (int64_t t = 0; t < int64_t(ref.size()); ++t) {
            auto found = list.editAt(t);
            ASSERT_TRUE(found);
            int64_t shown = found->first.mediaTime < 0
                ? -1
                : found->first.mediaTime + (t - found->second);
            EXPECT_EQ(shown, ref[size_t(t)]) << t;
        }
    }
}

TEST(EditList, SplitsConvertMediaTime)
{
    EditList list;
    list.insert(0, {{100, 0, 0x10000}}, 24000, 600); // 100 movie units show media 0..4000
    list.insert(25, {{25, -1, 0x10000}}, 24000, 600);
    auto edits = list.edits();
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(edits[0], (Edit{25, 0, 0x10000}));
    EXPECT_EQ(edits[1], (Edit{25, -1, 0x10000}));
    EXPECT_EQ(edits[2], (Edit{75, 1000, 0x10000}));
    list.remove(0, 60, 24000, 600);
    EXPECT_EQ(list.edits(), (std::vector<Edit>{{65, 1400, 0x10000}}));
}

TEST(EditList, TrackTimeMapsToMediaTimeAtTheEditsRate)
{
    // Movie scale 600, media scale 2400: a unit of movie time is 4 media units at rate 1.
    Movie movie;
    Track& track = movie.newTrack(fourcc("vide"), 2400);
    track.edits.assign({{100, 0, 0x20000}, {50, -1, 0x10000}, {100, 800, 0x8000}, {10, 40, 0}});
    struct Case {
        int64_t t;
        std::optional<int64_t> mediaTime;
    } cases[] = {
        {0, 0},     {10, 80},   {99, 792},  // rate 2
        {100, {}},  {149, {}},              // an empty edit
        {150, 800}, {160, 820}, {249, 998}, // rate 1/2, from media time 800
        {250, 40},  {259, 40},              // rate 0: one media time held
        {-1, {}},   {260, {}},              // outside the track
    };
    for (const auto& c : cases)
        EXPECT_EQ(mediaTimeAtTrackTime(movie, track, c.t), c.mediaTime) << c.t;
}

TEST(EditList, InsertPastTheEndFillsWithEmpty)
{
    EditList list;
    list.insert(10, {{5, 0, 0x10000}}, 600, 600);
    EXPECT_EQ(list.edits(), (std::vector<Edit>{{10, -1, 0x10000}, {5, 0, 0x10000}}));
}

namespace {

Track& imageTrack(Movie& movie, int images, int32_t mediaScale, uint32_t sampleDuration)
{
    Track& t = movie.newTrack(fourcc("vide"), mediaScale);
    for (int i = 0; i < images; ++i) {
        SampleDescription d{
            fourcc("jpeg"), t.media.dataRefFor("/img/" + std::to_string(i) + ".jpg"), {1, 2, 3}};
        t.media.appendRun({1, sampleDuration, 100u + uint32_t(i), 0, t.media.descriptionFor(d)});
    }
    t.edits.insert(0, {{convertTime(t.media.duration, mediaScale, movie.timeScale), 0, 0x10000}},
                   mediaScale, movie.timeScale);
    return t;
}

} // namespace

TEST(TrackSegment, BlankInsertionsShiftImagesAcrossTimeScales)
{
    Movie movie;                                       // 600 units per second
    Track& images = imageTrack(movie, 3, 24000, 1000); // 24 fps: 25 movie units per image
    Movie blank;
    blank.timeScale = 600;
    Track& b = imageTrack(blank, 1, 30, 1); // one frame at 30 fps, shorter than 25 units
    b.edits.insert(b.duration(), {{25 - b.duration(), -1, 0x10000}}, 30, 600);

    for (int64_t slot : {0, 2})
        ASSERT_EQ(insertTrackSegment(blank, b, 0, 25, movie, images, slot * 25), 0);
    EXPECT_EQ(images.duration(), 5 * 25);
    std::vector<std::string> shown;
    for (int slot = 0; slot < 5; ++slot) {
        auto s = sampleAtTrackTime(movie, images, slot * 25 + 1);
        shown.push_back(s ? s->path : "");
    }
    EXPECT_EQ(shown,
              (std::vector<std::string>{"/img/0.jpg", "/img/0.jpg", "/img/0.jpg", "/img/1.jpg",
                                        "/img/2.jpg"}));
    // Slot 0 shows the blank's sample (named /img/0.jpg in the blank movie) for 20 units, then nothing.
    EXPECT_FALSE(sampleAtTrackTime(movie, images, 22));
    auto blankSample = sampleAtTrackTime(movie, images, 1);
    ASSERT_TRUE(blankSample);
    EXPECT_EQ(blankSample->size, 100u);
    EXPECT_EQ(blankSample->duration, 800u); // 1/30 s in the image media's 24000 scale
    // One data reference per file; the blank's file is referenced once however often it is used.
    EXPECT_EQ(images.media.dataRefs.size(), 3u);
}

TEST(TrackSegment, MismatchedMediaAndBadTimes)
{
    Movie movie, other;
    Track& v = imageTrack(movie, 2, 600, 25);
    Track& s = other.newTrack(fourcc("soun"), 44100);
    EXPECT_EQ(insertTrackSegment(other, s, 0, 10, movie, v, 0), -2018);
    EXPECT_EQ(insertTrackSegment(movie, v, -1, 10, movie, v, 0), -2015);
}

TEST(TrackSegment, AMediaNamesAtMost65535Files)
{
    // A sample description names its file in 16 bits: the 65,536th file gets no index (0) instead
    // of wrapping around to the first ones, and an insertion that would need it is refused.
    Movie movie;
    Track& full = imageTrack(movie, 65535, 600, 25);
    EXPECT_EQ(full.media.dataRefs.size(), 65535u);
    EXPECT_EQ(full.media.dataRefFor("/img/65534.jpg"), 65535);
    Movie other;
    Track& fresh = other.newTrack(fourcc("vide"), 600); // one image from a file `full` lacks
    fresh.media.appendRun(
        {1, 25, 100, 0,
         fresh.media.descriptionFor({fourcc("jpeg"), fresh.media.dataRefFor("/blank.jpg"), {}})});
    fresh.edits.insert(0, {{25, 0, 0x10000}}, 600, 600);
    EXPECT_EQ(insertTrackSegment(other, fresh, 0, 25, movie, full, 0), -2050);
    EXPECT_EQ(full.media.dataRefFor("/blank.jpg"), 0);
    EXPECT_EQ(full.media.dataRefs.size(), 65535u);
    // A file the media already names can still be inserted.
    Track& known = imageTrack(other, 1, 600, 25);
    int64_t before = full.duration();
    EXPECT_EQ(insertTrackSegment(other, known, 0, 25, movie, full, 0), 0);
    EXPECT_EQ(full.duration(), before + 25);
    EXPECT_EQ(sampleAtTrackTime(movie, full, 1)->path, "/img/0.jpg");
}

TEST(Matrix, ScaleTurnMirrorKeepThePictureOnItsBox)
{
    // 1280 x 960 scaled by 0.5 and turned about (320, 240): the box stays (0, 0)-(640, 480).
    Movie movie;
    Track& t = imageTrack(movie, 1, 600, 25);
    t.width = 1280 << 16;
    t.height = 960 << 16;
    Matrix m;
    scaleMatrix(m, 0.5, 0.5, 0, 0);
    rotateMatrix(m, 180, 320, 240);
    t.matrix = m;
    EXPECT_EQ(movieBox(movie), (Rect16{0, 0, 480, 640}));
    EXPECT_EQ(m.m[0][0], -32768);
    EXPECT_EQ(m.m[1][1], -32768);
    EXPECT_EQ(m.m[2][0], 640 << 16);
    EXPECT_EQ(m.m[2][1], 480 << 16);
    double x = 0, y = 0;
    transformPoint(m, x, y);
    EXPECT_DOUBLE_EQ(x, 640);
    EXPECT_DOUBLE_EQ(y, 480);

    scaleMatrix(m, -1, 1, 320, 0); // mirror about x = 320
    t.matrix = m;
    EXPECT_EQ(movieBox(movie), (Rect16{0, 0, 480, 640}));
    x = 0, y = 0;
    transformPoint(m, x, y);
    EXPECT_DOUBLE_EQ(x, 0);
    EXPECT_DOUBLE_EQ(y, 480);
}

TEST(Media, SampleLookupAcrossRuns)
{
    Media m;
    m.timeScale = 100;
    uint32_t d = m.descriptionFor({fourcc("sowt"), m.dataRefFor("/a.wav"), {}});
    m.appendRun({10, 1, 4, 44, d});
    m.appendRun({10, 1, 4, 84, d}); // continues the first run
    m.appendRun({5, 2, 4, 1000, d});
    EXPECT_EQ(m.runs.size(), 2u);
    EXPECT_EQ(m.sampleCount, 25u);
    EXPECT_EQ(m.duration, 30);
    auto s = m.sampleAt(15);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->offset, 44u + 15 * 4);
    s = m.sampleAt(23);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->offset, 1000u + 4);
    EXPECT_EQ(s->mediaStart, 22);
    EXPECT_FALSE(m.sampleAt(30));
    EXPECT_FALSE(m.sampleAt(-1));
}
