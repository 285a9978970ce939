// Atoms, alias records and the movie atom: what is written reads back, and broken input is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

#include "quicktime/QuickTime.h"
#include "quicktime/atoms.h"
#include "quicktime/image_sequence.h"
#include "quicktime/movie_file.h"

using namespace qt;

TEST(Atoms, NestedSizesAndBounds)
{
    AtomWriter w;
    w.begin(fourcc("moov"));
    w.begin(fourcc("mvhd"));
    w.u32(0xDEADBEEF);
    w.end();
    w.begin(fourcc("free"));
    w.end();
    w.end();
    const auto& d = w.data();
    ASSERT_EQ(d.size(), 8u + 12 + 8);
    auto top = parseAtoms(d.data(), d.size());
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 1u);
    auto kids = children((*top)[0]);
    ASSERT_TRUE(kids);
    ASSERT_EQ(kids->size(), 2u);
    EXPECT_EQ((*kids)[0].type, fourcc("mvhd"));
    EXPECT_EQ((*kids)[0].reader().u32(), 0xDEADBEEFu);
    EXPECT_EQ((*kids)[1].size, 0u);

    // A size running past the range, or smaller than the header, is refused.
    for (uint8_t bad : {0x7F, 0x04}) {
        auto broken = d;
        broken[3] = bad;
        EXPECT_FALSE(parseAtoms(broken.data(), broken.size())) << int(bad);
    }
    ByteReader r(d.data(), 4);
    r.u64();
    EXPECT_TRUE(r.failed());
}

TEST(AliasRecord, RoundTripsAndRelativeLevels)
{
    auto rec = makeAliasRecord("/data/shots/take 1/img:01.jpg", "/data/movies/out.mov");
    EXPECT_EQ(resolveAliasRecord(rec.data(), rec.size(), ""), "/data/shots/take 1/img:01.jpg");
    // Levels: up from /data/movies to /data (2), down to "take 1" (3).
    EXPECT_EQ((rec[130] << 8) | rec[131], 2);
    EXPECT_EQ((rec[132] << 8) | rec[133], 3);
    // The file name field and the record size that readers rely on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[51]), rec[50]), "img:01.jpg");
    EXPECT_EQ(size_t((rec[4] << 8) | rec[5]), rec.size());
    // Truncated records resolve to nothing rather than reading past their end.
    EXPECT_EQ(resolveAliasRecord(rec.data(), 100, ""), "");
}

namespace {

std::string tempDir()
{
    char tmpl[] = "/tmp/qtfileXXXXXX";
    return mkdtemp(tmpl);
}

void touch(const std::string& path, const std::string& content = "x")
{
    std::ofstream(path) << content;
}

} // namespace

TEST(MovieAtom, RoundTrip)
{
    qt::Movie movie;
    movie.clip = Rect16{60, 0, 420, 640};
    qt::Track& v = movie.newTrack(fourcc("vide"), 24000);
    v.width = 640 << 16;
    v.height = 480 << 16;
    scaleMatrix(v.matrix, -1, 1, 320, 0);
    for (int i = 0; i < 3; ++i) {
        SampleDescription d{
            fourcc("jpeg"), v.media.dataRefFor("/shots/" + std::to_string(i) + ".jpg"), {0, 1, 2}};
        v.media.appendRun({1, 1000, 500u + uint32_t(i), 0, v.media.descriptionFor(d)});
    }
    v.edits.insert(0, {{75, 0, 0x10000}}, 24000, 600);
    v.edits.insert(25, {{25, -1, 0x10000}}, 24000, 600);
    qt::Track& s = movie.newTrack(fourcc("soun"), 22050);
    uint32_t sd = s.media.descriptionFor({fourcc("sowt"), s.media.dataRefFor("/a.wav"), {0, 0}});
    s.media.appendRun({22050, 1, 2, 44, sd});
    s.edits.insert(0, {{100, 0, 0x10000}}, 22050, 600);

    auto atom = writeMovieAtom(movie, "/movies/out.mov");
    auto top = parseAtoms(atom.data(), atom.size());
    ASSERT_TRUE(top);
    ASSERT_EQ((*top)[0].type, fourcc("moov"));
    qt::Movie back;
    ASSERT_EQ(parseMovieAtom((*top)[0].payload, (*top)[0].size, "/movies/out.mov", back), 0);
    EXPECT_EQ(back.timeScale, 600);
    EXPECT_EQ(back.clip, movie.clip);
    ASSERT_EQ(back.tracks.size(), 2u);
    const qt::Track& bv = *back.tracks[0];
    EXPECT_EQ(bv.matrix, v.matrix);
    EXPECT_EQ(bv.width, v.width);
    EXPECT_EQ(bv.edits.edits(), v.edits.edits());
    EXPECT_EQ(bv.media.dataRefs, v.media.dataRefs);
    EXPECT_EQ(bv.media.timeScale, 24000);
    auto at = sampleAtTrackTime(back, bv, 60);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->path, "/shots/1.jpg");
    EXPECT_EQ(at->size, 501u);
    EXPECT_FALSE(sampleAtTrackTime(back, bv, 30));
    const qt::Track& bs = *back.tracks[1];
    EXPECT_EQ(bs.media.sampleCount, 22050u);
    EXPECT_EQ(bs.media.runs.size(), 1u); // constant-size sound reads back as one run
    EXPECT_EQ(bs.duration(), 100);
    EXPECT_EQ(back.duration(), 100);

    // Every truncation of the atom is refused or read without crossing its end.
    for (size_t cut = 0; cut < (*top)[0].size; cut += 7) {
        qt::Movie partial;
        parseMovieAtom((*top)[0].payload, cut, "/movies/out.mov", partial);
    }
}

TEST(MovieAtom, StreamedToAFileItIsTheAtomBuiltWhole)
{
    // Thousands of images, in runs of differing sizes and a ctts: the atom is several times the
    // writer's buffer, so the headers of 'moov', 'trak', 'dref' and the sample tables go out before
    // their atoms end and their sizes are written in place afterwards.
    qt::Movie movie;
    qt::Track& v = movie.newTrack(fourcc("vide"), 24000);
    v.width = 64 << 16;
    v.height = 48 << 16;
    for (int i = 0; i < 6000; ++i) {
        SampleDescription d{fourcc("jpeg"),
                            v.media.dataRefFor("/shots/take " + std::to_string(i) + ".jpg"),
                            std::vector<uint8_t>(70, uint8_t(i))};
        SampleRun run{1, 1000, 500u + uint32_t(i % 7), 0, v.media.descriptionFor(d)};
        run.compositionOffset = i % 3;
        v.media.appendRun(run);
    }
    v.edits.insert(0, {{int64_t(6000) * 25, 0, 0x10000}}, 24000, 600);
    const std::string dir = tempDir(), path = dir + "/out.mov";
    std::vector<uint8_t> whole = writeMovieAtom(movie, path);
    ASSERT_GT(whole.size(), 1000000u);

    const std::string before = "bytes already in the file, kept";
    touch(path, before);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writeMovieAtom(fd, before.size(), movie, path), 0);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(file.size(), before.size() + whole.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + long(before.size())), before);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), file.begin() + long(before.size())));

    // A file that cannot be written gives the write's error.
    fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(writeMovieAtom(fd, 0, movie, path), EBADF);
    close(fd);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The movie atom of a movie with one video track: one run of samples (its count, duration and
// size filled in) in one JPEG file, and the given edit list.
std::vector<uint8_t> oneTrackMovieAtom(SampleRun run, const std::vector<Edit>& edits)
{
    qt::Movie movie;
    qt::Track& v = movie.newTrack(fourcc("vide"), 600);
    v.width = 64 << 16;
    v.height = 48 << 16;
    SampleDescription d{fourcc("jpeg"), v.media.dataRefFor("/shots/1.jpg"), {0, 1, 2}};
    run.offset = 0;
    run.descIndex = v.media.descriptionFor(d);
    v.media.appendRun(run);
    v.edits.assign(edits);
    return writeMovieAtom(movie, "/movies/out.mov");
}

TEST(MovieAtom, EditTimesThatOverflowAreRefused)
{
    // 64-bit edit lists: long ones read back; ones whose times cannot be added up or converted to
    // the media's time scale in 64 bits are a damaged movie atom, not arithmetic that overflows.
    const int64_t wide = int64_t(1) << 33; // forces 64-bit edit entries
    struct Case {
        const char* name;
        std::vector<Edit> edits;
        int64_t patchedDuration;  // written over every edit duration `wide` (0: none)
        int64_t patchedMediaTime; // written over every media time `wide` (0: none)
        int status;
    } cases[] = {
        {"long edits", {{wide, 0, 0x10000}, {wide, 5, 0x10000}}, 0, 0, 0},
        {"durations that add up past 2^63",
         {{wide, 0, 0x10000}, {wide, 5, 0x10000}},
         int64_t(1) << 62,
         0,
         badPublicMovieAtom},
        {"a media time at the 64-bit limit",
         {{1000, wide, 0x10000}},
         0,
         INT64_MAX - 10,
         badPublicMovieAtom},
    };
    for (const auto& c : cases) {
        // Media long enough for both long edits: 2^35 units.
        auto atom = oneTrackMovieAtom({1u << 22, 1u << 13, 500}, c.edits);
        auto patch = [&](int64_t from, int64_t to) {
            for (size_t i = 0; to && i + 8 <= atom.size(); ++i) {
                ByteReader r(atom.data() + i, 8);
                if (r.s64() != from)
                    continue;
                for (int k = 0; k < 8; ++k)
                    atom[i + k] = uint8_t(uint64_t(to) >> (56 - 8 * k));
            }
        };
        if (c.patchedDuration)
            patch(wide, c.patchedDuration);
        if (c.patchedMediaTime)
            patch(wide, c.patchedMediaTime);
        auto top = parseAtoms(atom.data(), atom.size());
        ASSERT_TRUE(top);
        qt::Movie back;
        ASSERT_EQ(parseMovieAtom((*top)[0].payload, (*top)[0].size, "/movies/out.mov", back),
                  c.status)
            << c.name;
        if (c.status == 0) {
            ASSERT_EQ(back.tracks.size(), 1u);
            EXPECT_EQ(back.tracks[0]->edits.edits(), c.edits) << c.name;
            EXPECT_TRUE(sampleAtTrackTime(back, *back.tracks[0], 100)) << c.name;
        }
    }
}

TEST(MovieAtom, EditsLastNoLongerThanTheirMediaCanShow)
{
    // One track whose media lasts 10 samples of 100 units (time scales of 600): an edit ends where
    // its media ends; empty time after the last edit that shows media takes the movie at most as
    // far again; empty time before media is kept whatever its length (a reference movie's gap
    // before a blank frame far down its frame map).
    const int64_t huge = 0x7FFFFFFF;
    struct Case {
        const char* name;
        int32_t compositionOffset;
        std::vector<Edit> edits, expected;
    } cases[] = {
        {"edits within the media", 0,
         {{400, 0, 0x10000}, {300, -1, 0x10000}, {100, 900, 0x10000}, {50, -1, 0x10000}},
         {{400, 0, 0x10000}, {300, -1, 0x10000}, {100, 900, 0x10000}, {50, -1, 0x10000}}},
        {"a long gap before media", 0,
         {{1000, 0, 0x10000}, {huge - 2000, -1, 0x10000}, {100, 0, 0x10000}, {60, -1, 0x10000}},
         {{1000, 0, 0x10000}, {huge - 2000, -1, 0x10000}, {100, 0, 0x10000}, {60, -1, 0x10000}}},
        {"an edit of 2^31 units", 0, {{huge, 0, 0x10000}}, {{1000, 0, 0x10000}}},
        {"an edit of 2^31 units at half speed", 0, {{huge, 500, 0x8000}}, {{1000, 500, 0x8000}}},
        {"an edit starting past the media's end", 0,
         {{100, 0, 0x10000}, {huge, 5000, 0x10000}, {100, 0, 0x10000}},
         {{100, 0, 0x10000}, {100, 0, 0x10000}}},
        {"an empty edit of 2^31 units at the end", 0,
         {{1000, 0, 0x10000}, {huge, -1, 0x10000}},
         {{1000, 0, 0x10000}, {1000, -1, 0x10000}}},
        {"pictures shown after their decoding", 200, {{1000, 200, 0x10000}},
         {{1000, 200, 0x10000}}},
        {"only empty edits", 0, {{huge, -1, 0x10000}}, {}},
    };
    for (const auto& c : cases) {
        SampleRun run{10, 100, 500};
        run.compositionOffset = c.compositionOffset;
        auto atom = oneTrackMovieAtom(run, c.edits);
        auto top = parseAtoms(atom.data(), atom.size());
        ASSERT_TRUE(top);
        qt::Movie back;
        ASSERT_EQ(parseMovieAtom((*top)[0].payload, (*top)[0].size, "/movies/out.mov", back), 0)
            << c.name;
        EXPECT_EQ(back.tracks.at(0)->edits.edits(), c.expected) << c.name;
    }
}

TEST(MovieAtom, HugeSampleTablesReadAsOneRunOrAreRefused)
{
    // A sample table of one size may claim billions of samples in a few bytes: samples that share
    // their duration, composition offset and sync flag read as one run at once; one whose total
    // duration passes 2^48 units is a damaged atom.
    struct Case {
        const char* name;
        uint32_t count;
        uint32_t duration;
        bool sync;
        int32_t compositionOffset;
        int status;
    } cases[] = {
        {"four billion samples of one byte", 0xFFFFFFFFu, 1, true, 0, 0},
        {"four billion samples, none of them sync", 0xFFFFFFFFu, 1, false, 0, 0},
        {"four billion samples with a composition offset", 0xFFFFFFFFu, 1, true, 2, 0},
        {"a million samples of four billion units", 1u << 20, 0xFFFFFFFFu, true, 0,
         badPublicMovieAtom},
        {"a million samples of four billion units, none of them sync", 1u << 20, 0xFFFFFFFFu, false,
         0, badPublicMovieAtom},
    };
    for (const auto& c : cases) {
        SampleRun run{c.count, c.duration, 1};
        run.sync = c.sync;
        run.compositionOffset = c.compositionOffset;
        auto atom = oneTrackMovieAtom(run, {{1000, 0, 0x10000}});
        auto top = parseAtoms(atom.data(), atom.size());
        ASSERT_TRUE(top);
        qt::Movie back;
        ASSERT_EQ(parseMovieAtom((*top)[0].payload, (*top)[0].size, "/movies/out.mov", back),
                  c.status)
            << c.name;
        if (c.status == 0) {
            ASSERT_EQ(back.tracks.size(), 1u);
            const qt::Media& media = back.tracks[0]->media;
            EXPECT_EQ(media.sampleCount, c.count) << c.name;
            EXPECT_EQ(media.duration, int64_t(c.count) * c.duration) << c.name;
            ASSERT_EQ(media.runs.size(), 1u) << c.name;
            EXPECT_EQ(media.runs[0].sync, c.sync) << c.name;
            EXPECT_EQ(media.runs[0].compositionOffset, c.compositionOffset) << c.name;
        }
    }
}

TEST(MovieAtom, TableCountsBeyondTheirAtomsAreRefused)
{
    // Each table's entry count is checked against the bytes of its atom before anything walks it:
    // a time-to-sample table claiming four billion entries, one sample short of the sample sizes,
    // would otherwise be walked four billion times.
    struct Patch {
        const char* atom;
        size_t at; // offset in the atom's payload
        uint32_t value;
    };
    struct Case {
        const char* name;
        std::vector<Patch> patches;
    } cases[] = {
        {"time-to-sample entries", {{"stts", 4, 0xFFFFFFFFu}}},
        {"time-to-sample entries, one sample short",
         {{"stts", 4, 0xFFFFFFFFu}, {"stts", 8, 2}, {"stsz", 8, 3}}},
        {"composition offset entries", {{"ctts", 4, 0xFFFFFFFFu}}},
        {"composition offset entries, one sample short",
         {{"ctts", 4, 0xFFFFFFFFu}, {"ctts", 8, 2}}},
        {"one more time-to-sample entry than there is", {{"stts", 4, 2}}},
        {"sample descriptions", {{"stsd", 4, 0xFFFFFFFFu}}},
        {"data references", {{"dref", 4, 0x10000000u}}},
    };
    for (const auto& c : cases) {
        SampleRun run{3, 100, 10};
        run.compositionOffset = 5;
        auto atom = oneTrackMovieAtom(run, {{100, 0, 0x10000}});
        for (const Patch& p : c.patches) {
            std::string type = p.atom;
            auto at = std::search(atom.begin(), atom.end(), type.begin(), type.end());
            ASSERT_NE(at, atom.end()) << c.name;
            size_t field = size_t(at - atom.begin()) + 4 + p.at;
            for (int k = 0; k < 4; ++k)
                atom[field + k] = uint8_t(p.value >> (24 - 8 * k));
        }
        auto top = parseAtoms(atom.data(), atom.size());
        ASSERT_TRUE(top);
        qt::Movie back;
        EXPECT_EQ(parseMovieAtom((*top)[0].payload, (*top)[0].size, "/movies/out.mov", back),
                  badPublicMovieAtom)
            << c.name;
    }
}

TEST(MovieFile, PictureSamplesMustBeBackedByBytes)
{
    // A reference movie of a kilobyte or two lists its picture samples (one byte each here) in a
    // file of its own: it opens while that file holds a byte for each of them. Sound samples do not
    // count: a reference movie's sound file, one sample per sound frame, may be gone.
    struct Case {
        const char* name;
        uint32_t pictures;
        long pictureFileSize; // -1: no such file
        uint32_t sounds;      // in a file that does not exist
        int status;
    } cases[] = {
        {"pictures backed by their file", 100000, 100000, 0, 0},
        {"pictures beyond their file's bytes", 100000, 1000, 0, badPublicMovieAtom},
        {"pictures in a file that is gone", 100000, -1, 0, badPublicMovieAtom},
        {"few pictures in a file that is gone", 10, -1, 0, 0},
        {"ten million sound samples in a file that is gone", 10, 10, 10000000, 0},
    };
    std::string dir = tempDir();
    for (const auto& c : cases) {
        std::string pictures = dir + "/pictures.raw", sounds = dir + "/gone.pcm",
                    path = dir + "/reference.mov";
        std::remove(pictures.c_str());
        if (c.pictureFileSize >= 0)
            touch(pictures, std::string(size_t(c.pictureFileSize), 'p'));
        qt::Movie movie;
        auto addTrack = [&](FourCC handler, const std::string& file, uint32_t count) {
            qt::Track& t = movie.newTrack(handler, 600);
            t.width = 64 << 16;
            t.height = 48 << 16;
            SampleDescription d{handler == fourcc("vide") ? fourcc("raw ") : fourcc("lpcm"),
                                t.media.dataRefFor(file), {}};
            SampleRun run{count, 1, 1};
            run.descIndex = t.media.descriptionFor(d);
            t.media.appendRun(run);
            t.edits.assign({{int64_t(count), 0, 0x10000}});
        };
        addTrack(fourcc("vide"), pictures, c.pictures);
        if (c.sounds)
            addTrack(fourcc("soun"), sounds, c.sounds);
        auto atom = writeMovieAtom(movie, path);
        ASSERT_LT(atom.size(), 2000u) << c.name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(atom.data()), std::streamsize(atom.size()));
        qt::Movie back;
        EXPECT_EQ(readMovieFile(path, back), c.status) << c.name;
    }
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(MovieFile, ReadsOnlyMovies)
{
    std::string dir = tempDir();
    qt::Movie m;
    EXPECT_EQ(readMovieFile(dir + "/missing.mov", m), fnfErr);
    touch(dir + "/text.txt", "just some text that is not a movie at all");
    EXPECT_EQ(readMovieFile(dir + "/text.txt", m), noMovieFound);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(MovieFile, AtomSizesBeyondTheFileAreRefused)
{
    // Atom sizes from damaged files: none may send the walk back to an atom already read, nor make
    // the reader take more memory than the few bytes the file holds.
    auto atom = [](uint64_t size, const char* type, bool wide) {
        AtomWriter w;
        w.u32(wide ? 1 : uint32_t(size));
        w.u32(fourccOf(type));
        if (wide)
            w.u64(size);
        return w.data();
    };
    auto join = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    std::vector<uint8_t> pad(8, 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int status;
    } cases[] = {
        // 16 bytes of 'free', then an atom whose 64-bit size adds up to 2^64: back to offset 0.
        {"wraps to the start",
         join({atom(16, "free", false), pad, atom(~uint64_t(0) - 15, "free", true)}), noMovieFound},
        {"moov of 2 GB in 40 bytes",
         join({atom((uint64_t(1) << 31) + 16, "moov", true), pad, pad, pad}), badPublicMovieAtom},
        {"moov of 2 GB - 1 in 32 bytes", join({atom(0x7FFFFFFF, "moov", false), pad, pad, pad}),
         badPublicMovieAtom},
        {"free past the end, then nothing", join({atom(1000, "free", false), pad}), noMovieFound},
    };
    std::string dir = tempDir();
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    for (const auto& c : cases) {
        std::string path = dir + "/damaged.mov";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), long(c.bytes.size()));
        qt::Movie m;
        EXPECT_EQ(readMovieFile(path, m), c.status) << c.name;
    }
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "peak memory grew by KB";
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(ImageSequence, NumbersCountUpKeepingPadding)
{
    struct Case {
        const char* first;
        std::vector<std::string> next; // the names after the first
    } cases[] = {{"/d/a0098.jpg", {"/d/a0099.jpg", "/d/a0100.jpg", "/d/a0101.jpg"}},
                 {"/d/b9.png", {"/d/b10.png", "/d/b11.png"}},
                 {"/d/9999", {"/d/10000"}},
                 {"/d2/x.0.99.tif", {"/d2/x.0.100.tif"}},
                 {"/d3/c.jpg", {}},
                 {"/4/5", {"/4/6"}},
                 {"/d/7.jpg/plain", {}}};
    for (const auto& c : cases) {
        SequenceNames names(c.first);
        EXPECT_EQ(names.path(), c.first);
        for (const auto& expected : c.next) {
            ASSERT_TRUE(names.next()) << c.first;
            EXPECT_EQ(names.path(), expected);
        }
        if (c.next.empty()) {
            EXPECT_FALSE(names.next()) << c.first;
        }
    }
}

TEST(FileSpec, ExistingNewAndFailing)
{
    std::string dir = tempDir();
    touch(dir + "/there.mov");
    FSSpec spec;
    ASSERT_EQ(PathToFSSpec((dir + "/there.mov").c_str(), &spec), 0);
    EXPECT_EQ(FSSpecToPath(spec), dir + "/there.mov");
    ASSERT_EQ(PathToFSSpec((dir + "/new.mov").c_str(), &spec), 0);
    EXPECT_EQ(FSSpecToPath(spec), dir + "/new.mov");
    EXPECT_EQ(PathToFSSpec((dir + "/" + std::string(64, 'n')).c_str(), &spec), fnfErr);

    static std::vector<std::pair<std::string, int>> steps;
    steps.clear();
    EXPECT_EQ(PathToFSSpec((dir + "/no/such.mov").c_str(), &spec,
                           [](const char* step, OSErr err) {
                               steps.push_back({step, err});
                           }),
              fnfErr);
    std::vector<std::pair<std::string, int>> expected = {
        {"FSPathMakeRef", -43},
        {"CFStringCreateWithCString", 0},
        {"CFURLCreateWithFileSystemPath", 0},
        {"CFURLCreateCopyDeletingLastPathComponent", 0},
        {"CFURLGetFSRef", -43},
        {"FSGetCatalogInfo", -43},
        {"CFURLCopyLastPathComponent", -43}};
    EXPECT_EQ(steps, expected);

    // An existing file with a long name gets a short name that still leads to it.
    std::string longName = dir + "/" + std::string(80, 'l') + ".jpg";
    touch(longName);
    ASSERT_EQ(PathToFSSpec(longName.c_str(), &spec), 0);
    EXPECT_LE(spec.name[0], 63);
    EXPECT_EQ(FSSpecToPath(spec), longName);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(FileSpec, RefsCompareFilesNotSpellings)
{
    std::string dir = tempDir();
    touch(dir + "/a.jpg");
    touch(dir + "/b.jpg");
    ASSERT_EQ(link((dir + "/a.jpg").c_str(), (dir + "/hard.jpg").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/a.jpg").c_str(), (dir + "/soft.jpg").c_str()), 0);
    FSRef a, other;
    ASSERT_EQ(FSPathMakeRef((dir + "/a.jpg").c_str(), &a, nullptr), 0);
    for (const char* same : {"/hard.jpg", "/soft.jpg", "/./a.jpg"}) {
        ASSERT_EQ(FSPathMakeRef((dir + same).c_str(), &other, nullptr), 0);
        EXPECT_EQ(FSCompareFSRefs(&a, &other), 0) << same;
    }
    ASSERT_EQ(FSPathMakeRef((dir + "/b.jpg").c_str(), &other, nullptr), 0);
    EXPECT_EQ(FSCompareFSRefs(&a, &other), errFSRefsDifferent);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(FSCompareFSRefs(&a, &other), fnfErr); // neither exists any more
}

namespace {

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

TEST(MovieFile, SelfContainedMoviesFromFFmpegMatchItsPackets)
{
    // Movies ffmpeg writes (QuickTime with Motion JPEG, MP4 with H.264 and B-frames, fragmented MP4
    // of several kinds): every video sample's place and size as we read them equals ffprobe's
    // packet list, and the track lasts as long as its samples.
    struct Case {
        const char* name;
        const char* options;
    } cases[] = {
        {"mjpeg.mov", "-c:v mjpeg"},
        {"h264.mp4", "-c:v libx264 -bf 2"},
        {"fragments.mp4", "-c:v libx264 -bf 2 -g 5 -movflags frag_keyframe+empty_moov"},
        {"fragments-moof-base.mp4",
         "-c:v libx264 -bf 2 -g 5 -movflags frag_keyframe+empty_moov+default_base_moof"},
        {"first-fragment-in-moov.mp4", "-c:v libx264 -g 5 -movflags frag_keyframe"},
        {"fragments-with-sound.mp4",
         "-c:v libx264 -g 5 -c:a aac -shortest -movflags frag_keyframe+empty_moov"},
        {"fragments-every-frame.mov", "-c:v mjpeg -frag_duration 1 -movflags empty_moov"},
    };
    std::string dir = tempDir();
    for (const auto& c : cases) {
        std::string path = dir + "/" + c.name;
        std::string sound = std::string(c.options).find("aac") != std::string::npos
            ? " -f lavfi -i sine=frequency=440:sample_rate=48000"
            : "";
        ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=25" + sound +
                               " -frames:v 12 " + c.options + " " + path)
                                  .c_str()),
                  0)
            << c.name;
        std::string expected = run(
            "ffprobe -v error -select_streams v -show_entries packet=pos,size -of csv=p=0 " + path);
        qt::Movie movie;
        ASSERT_EQ(readMovieFile(path, movie), 0) << c.name;
        auto video = std::find_if(movie.tracks.begin(), movie.tracks.end(),
                                  [](const auto& t) { return t->media.handler == fourcc("vide"); });
        ASSERT_NE(video, movie.tracks.end()) << c.name;
        const qt::Track& track = **video;
        const qt::Media& media = track.media;
        std::string ours;
        for (int64_t t = 0; t < media.duration;) {
            auto s = media.sampleAt(t);
            ASSERT_TRUE(s) << c.name;
            EXPECT_EQ(s->path, path);
            ours += std::to_string(s->size) + "," + std::to_string(s->offset) + "\n";
            t += s->duration;
        }
        EXPECT_EQ(ours, expected) << c.name;
        EXPECT_EQ(media.sampleCount, 12u) << c.name;
        EXPECT_EQ(track.duration(), convertTime(media.duration, media.timeScale, movie.timeScale))
            << c.name;
        EXPECT_EQ(movieBox(movie), (Rect16{0, 0, 64, 96}));
    }
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(MovieFile, AFragmentCutShortIsTakenBackWhole)
{
    // A movie of one picture per fragment, its last fragment cut short: that fragment's sample is
    // taken back, and with it the time it would have shown (nothing is placed after it later).
    std::string dir = tempDir();
    std::string path = dir + "/cut.mov";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=25 -frames:v 12 "
                           "-c:v mjpeg -frag_duration 1 -movflags empty_moov " +
                           path)
                              .c_str()),
              0);
    // Past the closing index (mfra, 276 bytes here) into the last fragment's picture.
    ASSERT_EQ(truncate(path.c_str(), off_t(std::filesystem::file_size(path)) - 400), 0);
    qt::Movie movie;
    ASSERT_EQ(readMovieFile(path, movie), 0);
    const qt::Media& media = movie.tracks.at(0)->media;
    EXPECT_EQ(media.sampleCount, 11u);
    EXPECT_EQ(media.presentationEnd, media.duration);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
