// The movie model: edit lists against a plain reference, track segments across time scales,
// matrices, the movie box.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

namespace {

// A picture track whose samples are stored as an encoder with B-frames stores them: groups of
// pictures starting at a sync sample, each later anchor picture decoded before the B pictures that
// show before it, and in an open group the B pictures after the sync sample showing before it.
// Composition offsets put every picture at its own frame; every sample has an offset of its own,
// which names it.
Track& reorderedTrack(Movie& movie, std::mt19937& rng, const std::string& path, int32_t scale,
                      uint32_t frame, int pictures)
{
    std::vector<std::pair<int, bool>> order; // (frame shown, sync) in decoding order
    int next = 0;                            // the first frame not yet stored
    while (next < pictures) {
        bool open = next > 0 && rng() % 3 == 0;
        int leading = open ? std::min<int>(1 + rng() % 2, pictures - next - 1) : 0;
        order.push_back({next + leading, true});
        for (int f = next; f < next + leading; ++f)
            order.push_back({f, false});
        next += leading + 1;
        int group = 1 + int(rng() % 8);
        for (int g = 0; g < group && next < pictures;) {
            int bs = std::min<int>(rng() % 3, pictures - next - 1);
            order.push_back({next + bs, false});
            for (int f = next; f < next + bs; ++f)
                order.push_back({f, false});
            next += bs + 1;
            g += bs + 1;
        }
    }
    int delay = 0;
    for (size_t k = 0; k < order.size(); ++k)
        delay = std::max(delay, int(k) - order[k].first);
    Track& t = movie.newTrack(fourcc("vide"), scale);
    uint32_t desc = t.media.descriptionFor({fourcc("avc1"), t.media.dataRefFor(path), {}});
    for (size_t k = 0; k < order.size(); ++k) {
        int32_t offset = (order[k].first + delay - int32_t(k)) * int32_t(frame);
        t.media.appendRun({1, frame, 1, 1000 + k, desc, offset, order[k].second});
    }
    return t;
}

// A media's samples in decoding order, read straight from its runs.
struct Flat {
    std::string path;
    uint64_t offset;
    int64_t start; // presentation time
    bool sync;
};

std::vector<Flat> flatten(const Media& m)
{
    std::vector<Flat> out;
    for (size_t r = 0; r < m.runs.size(); ++r)
        for (uint32_t k = 0; k < m.runs[r].count; ++k) {
            const SampleRun& run = m.runs[r];
            out.push_back({m.dataRefs[m.descriptions[run.descIndex - 1].dataRefIndex - 1],
                           run.offset + k * run.size,
                           m.runStart[r] + int64_t(k) * run.duration + run.compositionOffset,
                           run.sync});
        }
    return out;
}

// The samples a reader decodes to show the picture of a track at a movie time, up to that picture
// (decoding order), named by file and offset: from the sync sample before it, or the one before
// that while the sync sample shows after it. Empty when nothing shows.
std::vector<std::pair<std::string, uint64_t>> decodedFor(const Movie& movie, const Track& track,
                                                         int64_t t)
{
    auto mediaTime = mediaTimeAtTrackTime(movie, track, t);
    if (!mediaTime)
        return {};
    std::vector<Flat> s = flatten(track.media);
    std::optional<size_t> shown;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i].start <= *mediaTime && (!shown || s[i].start >= s[*shown].start))
            shown = i;
    if (!shown)
        return {};
    auto syncAtOrBefore = [&](size_t i) {
        while (i > 0 && !s[i].sync)
            --i;
        return i;
    };
    size_t start = syncAtOrBefore(*shown);
    while (start > 0 && s[start].start > s[*shown].start)
        start = syncAtOrBefore(start - 1);
    std::vector<std::pair<std::string, uint64_t>> out;
    for (size_t i = start; i <= *shown; ++i)
        out.push_back({s[i].path, s[i].offset});
    return out;
}

} // namespace

TEST(TrackSegment, SegmentsOfReorderedPicturesShowWhatTheirSourceShows)
{
    // Segments of tracks with B pictures, open groups, composition offsets and edit lists (rates,
    // dwells, empty time), inserted anywhere in a track of still images, and segments of that track
    // inserted into itself: at every movie time the destination shows the picture its source shows
    // there, decoded from the same samples, and the images show where they should.
    // A seed from the environment repeats a run.
    const char* given = std::getenv("MODEL_TEST_SEED");
    const unsigned seed = given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("seed %u (MODEL_TEST_SEED)\n", seed);
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Media scales whose frame is a whole number of units of the destination's media scale.
    const std::pair<int32_t, uint32_t> scales[] = {{600, 25}, {2400, 100}, {6000, 250}};
    const int32_t rates[] = {0x10000, 0x10000, 0x8000, 0x18000, 0x20000, 0};
    for (int round = 0; round < 40; ++round) {
        Movie dest; // 600 units per second
        Track& images = imageTrack(dest, 1 + rng() % 4, 24000, 1000);
        // What each movie time unit of the destination shows: an image, a source's time, or nothing.
        struct Expect {
            int source = -1; // -1: image `at` (-2: nothing)
            int64_t at = 0;
        };
        std::vector<Expect> expected;
        for (int64_t t = 0; t < images.duration(); ++t)
            expected.push_back({-1, t / 25});
        std::vector<std::unique_ptr<Movie>> sources;
        for (int s = 0; s < 2; ++s) {
            auto m = std::make_unique<Movie>();
            auto [scale, frame] = scales[rng() % 3];
            Track& t = reorderedTrack(*m, rng, "/src" + std::to_string(s) + ".mov", scale, frame,
                                      2 + int(rng() % 30));
            // Edits in movie units: pieces of the media at random rates, now and then empty time.
            const int64_t framesLong = int64_t(t.media.sampleCount);
            std::vector<Edit> edits;
            for (int e = 1 + rng() % 3; e > 0; --e) {
                if (rng() % 6 == 0) {
                    edits.push_back({int64_t(1 + rng() % 40), -1, 0x10000});
                    continue;
                }
                int64_t firstFrame = rng() % framesLong;
                int64_t mediaTime = t.media.presentationEnd - int64_t(frame) * framesLong +
                    firstFrame * frame - (rng() % 2) * (frame / 2);
                edits.push_back({int64_t(1 + rng() % (25 * (framesLong - firstFrame))),
                                 mediaTime, rates[rng() % 6]});
            }
            t.edits.assign(edits);
            sources.push_back(std::move(m));
        }
        for (int insert = 0; insert < 5; ++insert) {
            // Now and then a segment of the destination itself, which then shows what it showed.
            int s = int(rng() % 3);
            const Movie& srcMovie = s < 2 ? *sources[size_t(s)] : dest;
            const Track& src = s < 2 ? *srcMovie.tracks[0] : images;
            int64_t srcIn = rng() % src.duration();
            int64_t length = 1 + rng() % (src.duration() - srcIn);
            int64_t dstIn = rng() % (images.duration() + 10);
            std::vector<Expect> piece;
            for (int64_t u = 0; u < length; ++u)
                piece.push_back(s < 2 ? Expect{s, srcIn + u} : expected[size_t(srcIn + u)]);
            ASSERT_EQ(insertTrackSegment(srcMovie, src, srcIn, length, dest, images, dstIn), 0);
            if (dstIn > int64_t(expected.size()))
                expected.resize(size_t(dstIn), {-2, 0});
            expected.insert(expected.begin() + dstIn, piece.begin(), piece.end());
        }
        ASSERT_EQ(images.duration(), int64_t(expected.size()));
        for (int64_t t = 0; t < images.duration(); ++t) {
            const Expect& e = expected[size_t(t)];
            auto shown = decodedFor(dest, images, t);
            if (e.source == -1) {
                ASSERT_EQ(shown.size(), 1u) << "round " << round << " time " << t;
                EXPECT_EQ(shown[0].first, "/img/" + std::to_string(e.at) + ".jpg")
                    << "round " << round << " time " << t;
            } else if (e.source == -2) {
                EXPECT_TRUE(shown.empty()) << "round " << round << " time " << t;
            } else {
                const Movie& m = *sources[size_t(e.source)];
                ASSERT_EQ(shown, decodedFor(m, *m.tracks[0], e.at))
                    << "round " << round << " time " << t << " source " << e.source << " at "
                    << e.at;
            }
        }
    }
}
