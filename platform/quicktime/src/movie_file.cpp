// Writing and reading the movie atom.
#include "quicktime/movie_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "quicktime/QuickTime.h"

namespace qt {

namespace {

constexpr uint32_t kTrackEnabled = 1, kTrackInMovie = 2, kTrackInPreview = 4, kTrackInPoster = 8;

void matrix(AtomWriter& w, const Matrix& m)
{
    for (const auto& row : m.m)
        for (int32_t v : row)
            w.u32(uint32_t(v));
}

bool fits32(int64_t v) { return v >= 0 && v <= int64_t(std::numeric_limits<uint32_t>::max()); }

void writeMvhd(AtomWriter& w, const Movie& movie, int64_t duration)
{
    bool wide = !fits32(duration);
    w.begin(fourcc("mvhd"));
    w.fullHeader(wide ? 1 : 0, 0);
    if (wide) {
        w.u64(0);
        w.u64(0);
        w.u32(uint32_t(movie.timeScale));
        w.u64(uint64_t(duration));
    } else {
        w.u32(0);
        w.u32(0);
        w.u32(uint32_t(movie.timeScale));
        w.u32(uint32_t(duration));
    }
    w.u32(uint32_t(movie.preferredRate));
    w.u16(uint16_t(movie.preferredVolume));
    w.zeros(10);
    matrix(w, movie.matrix);
    w.u32(0); // preview time
    w.u32(0); // preview duration
    w.u32(0); // poster time
    w.u32(uint32_t(movie.selectionStart));
    w.u32(uint32_t(movie.selectionDuration));
    w.u32(0); // current time
    w.u32(movie.nextTrackId);
    w.end();
}

void writeHdlr(AtomWriter& w, FourCC componentType, FourCC subType, const std::string& name)
{
    w.begin(fourcc("hdlr"));
    w.fullHeader(0, 0);
    w.u32(componentType);
    w.u32(subType);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.u8(uint8_t(name.size()));
    w.bytes(name.data(), name.size());
    w.end();
}

void writeSampleTable(AtomWriter& w, const Media& media)
{
    w.begin(fourcc("stbl"));

    w.begin(fourcc("stsd"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(media.descriptions.size()));
    for (const auto& d : media.descriptions) {
        w.u32(uint32_t(16 + d.body.size()));
        w.u32(d.format);
        w.zeros(6);
        w.u16(d.dataRefIndex);
        w.bytes(d.body.data(), d.body.size());
        w.flushIfFull();
    }
    w.end();

    // Time to sample, run-length coded.
    std::vector<std::pair<uint32_t, uint32_t>> stts;
    for (const auto& r : media.runs) {
        if (!stts.empty() && stts.back().second == r.duration)
            stts.back().first += r.count;
        else
            stts.push_back({r.count, r.duration});
    }
    w.begin(fourcc("stts"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(stts.size()));
    for (auto [count, duration] : stts) {
        w.u32(count);
        w.u32(duration);
        w.flushIfFull();
    }
    w.end();

    bool anyOffset = std::any_of(media.runs.begin(), media.runs.end(),
                                 [](const SampleRun& r) { return r.compositionOffset != 0; });
    if (anyOffset) {
        std::vector<std::pair<uint32_t, int32_t>> ctts;
        for (const auto& r : media.runs) {
            if (!ctts.empty() && ctts.back().second == r.compositionOffset)
                ctts.back().first += r.count;
            else
                ctts.push_back({r.count, r.compositionOffset});
        }
        w.begin(fourcc("ctts"));
        w.fullHeader(0, 0);
        w.u32(uint32_t(ctts.size()));
        for (auto [count, offset] : ctts) {
            w.u32(count);
            w.u32(uint32_t(offset));
            w.flushIfFull();
        }
        w.end();
    }

    bool allSync = std::all_of(media.runs.begin(), media.runs.end(),
                               [](const SampleRun& r) { return r.sync; });
    if (!allSync) {
        std::vector<uint32_t> sync;
        uint64_t n = 1;
        for (const auto& r : media.runs) {
            if (r.sync)
                for (uint32_t i = 0; i < r.count; ++i)
                    sync.push_back(uint32_t(n + i));
            n += r.count;
        }
        w.begin(fourcc("stss"));
        w.fullHeader(0, 0);
        w.u32(uint32_t(sync.size()));
        for (uint32_t s : sync) {
            w.u32(s);
            w.flushIfFull();
        }
        w.end();
    }

    // Every run is one chunk.
    struct StscEntry {
        uint32_t firstChunk, samplesPerChunk, descIndex;
    };
    std::vector<StscEntry> stsc;
    for (size_t i = 0; i < media.runs.size(); ++i) {
        const auto& r = media.runs[i];
        if (!stsc.empty() && stsc.back().samplesPerChunk == r.count &&
            stsc.back().descIndex == r.descIndex)
            continue;
        stsc.push_back({uint32_t(i + 1), r.count, r.descIndex});
    }
    w.begin(fourcc("stsc"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(stsc.size()));
    for (const auto& e : stsc) {
        w.u32(e.firstChunk);
        w.u32(e.samplesPerChunk);
        w.u32(e.descIndex);
        w.flushIfFull();
    }
    w.end();

    bool sameSize = !media.runs.empty() &&
        std::all_of(media.runs.begin(), media.runs.end(),
                    [&](const SampleRun& r) { return r.size == media.runs[0].size; });
    w.begin(fourcc("stsz"));
    w.fullHeader(0, 0);
    if (sameSize) {
        w.u32(media.runs[0].size);
        w.u32(uint32_t(media.sampleCount));
    } else {
        w.u32(0);
        w.u32(uint32_t(media.sampleCount));
        for (const auto& r : media.runs) {
            for (uint32_t i = 0; i < r.count; ++i)
                w.u32(r.size);
            w.flushIfFull();
        }
    }
    w.end();

    bool wide = std::any_of(media.runs.begin(), media.runs.end(),
                            [](const SampleRun& r) { return r.offset > 0xFFFFFFFFull; });
    w.begin(wide ? fourcc("co64") : fourcc("stco"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(media.runs.size()));
    for (const auto& r : media.runs) {
        if (wide)
            w.u64(r.offset);
        else
            w.u32(uint32_t(r.offset));
        w.flushIfFull();
    }
    w.end();

    w.end(); // stbl
}

void writeTrack(AtomWriter& w, const Track& track, const std::string& moviePath)
{
    const Media& media = track.media;
    bool video = media.handler == fourcc("vide");
    int64_t duration = track.duration();
    std::vector<Edit> edits = track.edits.edits();
    bool wideEdits = !fits32(duration) ||
        std::any_of(edits.begin(), edits.end(), [](const Edit& e) {
            return !fits32(e.duration) || e.mediaTime > std::numeric_limits<int32_t>::max();
        });

    w.begin(fourcc("trak"));

    w.begin(fourcc("tkhd"));
    bool wide = !fits32(duration);
    uint32_t flags = kTrackInMovie | kTrackInPreview | kTrackInPoster |
        (track.enabled ? kTrackEnabled : 0);
    w.fullHeader(wide ? 1 : 0, flags);
    if (wide) {
        w.u64(0);
        w.u64(0);
        w.u32(track.id);
        w.u32(0);
        w.u64(uint64_t(duration));
    } else {
        w.u32(0);
        w.u32(0);
        w.u32(track.id);
        w.u32(0);
        w.u32(uint32_t(duration));
    }
    w.zeros(8);
    w.u16(uint16_t(track.layer));
    w.u16(uint16_t(track.alternateGroup));
    w.u16(uint16_t(track.volume));
    w.u16(0);
    matrix(w, track.matrix);
    w.u32(uint32_t(track.width));
    w.u32(uint32_t(track.height));
    w.end();

    w.begin(fourcc("edts"));
    w.begin(fourcc("elst"));
    w.fullHeader(wideEdits ? 1 : 0, 0);
    w.u32(uint32_t(edits.size()));
    for (const Edit& e : edits) {
        if (wideEdits) {
            w.u64(uint64_t(e.duration));
            w.u64(uint64_t(e.mediaTime));
        } else {
            w.u32(uint32_t(e.duration));
            w.u32(uint32_t(int32_t(e.mediaTime)));
        }
        w.u32(uint32_t(e.rate));
        w.flushIfFull();
    }
    w.end();
    w.end();

    w.begin(fourcc("mdia"));
    w.begin(fourcc("mdhd"));
    bool wideMedia = !fits32(media.duration);
    w.fullHeader(wideMedia ? 1 : 0, 0);
    if (wideMedia) {
        w.u64(0);
        w.u64(0);
        w.u32(uint32_t(media.timeScale));
        w.u64(uint64_t(media.duration));
    } else {
        w.u32(0);
        w.u32(0);
        w.u32(uint32_t(media.timeScale));
        w.u32(uint32_t(media.duration));
    }
    w.u16(media.language);
    w.u16(0); // quality
    w.end();
    writeHdlr(w, fourcc("mhlr"), media.handler,
              video ? "Video Media Handler" : "Sound Media Handler");

    w.begin(fourcc("minf"));
    if (video) {
        w.begin(fourcc("vmhd"));
        w.fullHeader(0, 1);
        w.u16(0x40); // dither copy
        w.u16(0x8000);
        w.u16(0x8000);
        w.u16(0x8000);
        w.end();
    } else {
        w.begin(fourcc("smhd"));
        w.fullHeader(0, 0);
        w.u16(0); // balance
        w.u16(0);
        w.end();
    }
    writeHdlr(w, fourcc("dhlr"), fourcc("alis"), "Alias Data Handler");
    w.begin(fourcc("dinf"));
    w.begin(fourcc("dref"));
    w.fullHeader(0, 0);
    w.u32(uint32_t(media.dataRefs.size()));
    for (const auto& path : media.dataRefs) {
        w.begin(fourcc("alis"));
        w.fullHeader(0, 0);
        writeAliasRecord(w, path, moviePath);
        w.end();
        w.flushIfFull();
    }
    w.end();
    w.end();
    writeSampleTable(w, media);
    w.end(); // minf
    w.end(); // mdia
    w.end(); // trak
}

} // namespace

namespace {

void writeMovie(AtomWriter& w, const Movie& movie, const std::string& moviePath)
{
    w.begin(fourcc("moov"));
    writeMvhd(w, movie, movie.duration());
    if (movie.clip) {
        w.begin(fourcc("clip"));
        w.begin(fourcc("crgn"));
        w.u16(10);
        w.u16(uint16_t(movie.clip->top));
        w.u16(uint16_t(movie.clip->left));
        w.u16(uint16_t(movie.clip->bottom));
        w.u16(uint16_t(movie.clip->right));
        w.end();
        w.end();
    }
    for (const auto& t : movie.tracks)
        writeTrack(w, *t, moviePath);
    w.end();
}

} // namespace

namespace {

// Room for a whole movie atom: a movie of many images is mostly its alias records (each holds its
// path about twice), descriptions and sample tables.
size_t sizeEstimate(const Movie& movie)
{
    size_t estimate = 4096;
    for (const auto& t : movie.tracks) {
        estimate += 1024 + 48 * t->media.runs.size() + 24 * t->edits.size();
        for (const std::string& path : t->media.dataRefs)
            estimate += 200 + 2 * path.size();
        for (const SampleDescription& d : t->media.descriptions)
            estimate += 16 + d.body.size();
    }
    return estimate;
}

} // namespace

std::vector<uint8_t> writeMovieAtom(const Movie& movie, const std::string& moviePath)
{
    AtomWriter w;
    w.reserve(sizeEstimate(movie));
    writeMovie(w, movie, moviePath);
    return std::move(w.data());
}

int writeMovieAtom(int fd, uint64_t at, const Movie& movie, const std::string& moviePath)
{
    // A buffer of this size stays in the processor's cache and keeps a movie of tens of
    // thousands of images from needing its whole atom in memory.
    constexpr size_t kBuffer = 256 * 1024;
    AtomWriter w(fd, at, kBuffer);
    w.reserve(std::min(sizeEstimate(movie), kBuffer + kBuffer / 2));
    writeMovie(w, movie, moviePath);
    w.flush();
    if (w.error() != EFBIG)
        return w.error();
    // An atom beyond 32-bit sizes: built whole, so that its header can be widened in place.
    if (ftruncate(fd, off_t(at)) != 0)
        return errno;
    AtomWriter whole(fd, at, SIZE_MAX);
    whole.reserve(sizeEstimate(movie));
    writeMovie(whole, movie, moviePath);
    whole.flush();
    return whole.error();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

struct Bad {};

std::vector<AtomView> kids(const AtomView& a)
{
    auto c = children(a);
    if (!c)
        throw Bad{};
    return *c;
}

std::optional<AtomView> path(const std::vector<AtomView>& atoms,
                             std::initializer_list<const char*> names)
{
    std::optional<AtomView> cur;
    const std::vector<AtomView>* level = &atoms;
    std::vector<AtomView> holder;
    size_t left = names.size();
    for (const char* n : names) {
        cur = findAtom(*level, fourccOf(n));
        if (!cur)
            return std::nullopt;
        if (--left == 0)
            break;
        holder = kids(*cur);
        level = &holder;
    }
    return cur;
}

void readMatrix(ByteReader& r, Matrix& m)
{
    for (auto& row : m.m)
        for (int32_t& v : row)
            v = r.s32();
}

std::string folderOfPath(const std::string& p)
{
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

std::string resolveDataRef(FourCC type, uint32_t flags, const uint8_t* data, size_t size,
                           const std::string& moviePath)
{
    if (flags & 1)
        return moviePath; // self reference: the samples are in the movie file
    if (type == fourcc("alis"))
        return resolveAliasRecord(data, size, moviePath);
    if (type == fourcc("url ")) {
        std::string url(reinterpret_cast<const char*>(data), size);
        url = url.substr(0, url.find('\0'));
        if (url.rfind("file://", 0) == 0)
            url = url.substr(7);
        if (url.empty())
            return {};
        return url[0] == '/' ? url : folderOfPath(moviePath) + "/" + url;
    }
    return {};
}

// A run-length coded table of the sample table ('stts', 'ctts'): entries of a sample count and a
// value. Its entry count is checked against the atom's bytes before anything walks it.
class RunLengthTable {
public:
    RunLengthTable() : r_(nullptr, 0) {} // no table: every sample's value is 0
    explicit RunLengthTable(const AtomView& atom) : r_(atom.reader())
    {
        r_.skip(4);
        entries_ = r_.u32();
        if (entries_ > r_.remaining() / 8)
            throw Bad{};
    }
    // The next sample's value; `span` counts the samples from it on that share it (all that
    // follow, once the table has ended).
    uint32_t next(uint64_t& span)
    {
        while (left_ == 0 && entries_ > 0) {
            left_ = r_.u32();
            value_ = r_.u32();
            --entries_;
        }
        if (left_ == 0) {
            span = std::numeric_limits<uint64_t>::max();
            return 0;
        }
        span = left_--;
        return value_;
    }
    // Passes over samples that share the value next() gave, fewer than its span.
    void consume(uint64_t samples)
    {
        if (left_ > 0)
            left_ -= uint32_t(samples);
    }
    bool failed() const { return r_.failed(); }

private:
    ByteReader r_;
    uint32_t entries_ = 0, left_ = 0, value_ = 0;
};

// A media longer than this many units of its time scale (years at usual scales) comes only from a
// damaged file; refusing it keeps the duration arithmetic far from overflow.
constexpr int64_t kMaxMediaDuration = int64_t(1) << 48;
// Likewise for a track's edits, in the movie's or the media's units.
constexpr __int128 kMaxEditTime = __int128(1) << 48;

// What reading a track's movie fragments needs from the movie atom.
struct TrackReading {
    Track* track = nullptr;
    std::vector<uint32_t> descMap; // the file's description numbers (1-based) to the media's
    bool editList = false;         // the track has an edit list of its own
    std::optional<Edit> openEdit;  // its last edit, of no duration: it shows the rest of the media
    // The track's defaults for its fragments ('trex').
    uint32_t defaultDescription = 1, defaultDuration = 0, defaultSize = 0, defaultFlags = 0;
};

void parseMedia(const AtomView& mdia, const std::string& moviePath, Track& track,
                std::vector<uint32_t>& descMap)
{
    auto mk = kids(mdia);
    Media& media = track.media;
    if (auto mdhd = findAtom(mk, fourcc("mdhd"))) {
        auto r = mdhd->reader();
        uint8_t version = r.u8();
        r.skip(3);
        if (version == 1) {
            r.skip(16);
            media.timeScale = r.s32();
            r.skip(8);
        } else {
            r.skip(8);
            media.timeScale = r.s32();
            r.skip(4);
        }
        media.language = r.u16();
        if (r.failed() || media.timeScale <= 0)
            throw Bad{};
    }
    if (auto hdlr = findAtom(mk, fourcc("hdlr"))) {
        auto r = hdlr->reader();
        r.skip(8);
        media.handler = r.u32();
    }
    auto dref = path(mk, {"minf", "dinf", "dref"});
    std::vector<std::string> refs;
    if (dref) {
        auto r = dref->reader();
        r.skip(4);
        uint32_t n = r.u32();
        if (n > r.remaining() / 12)
            throw Bad{};
        for (uint32_t i = 0; i < n && !r.failed(); ++i) {
            size_t start = r.pos();
            uint32_t size = r.u32();
            FourCC type = r.u32();
            uint32_t vf = r.u32();
            if (size < 12 || size > r.remaining() + 12)
                throw Bad{};
            refs.push_back(resolveDataRef(type, vf & 0xFFFFFF, r.here(), size - 12, moviePath));
            r.seek(start + size);
        }
    }
    auto stbl = path(mk, {"minf", "stbl"});
    if (!stbl)
        return;
    auto sk = kids(*stbl);
    // Sample descriptions; their data references become indexes into media.dataRefs.
    if (auto stsd = findAtom(sk, fourcc("stsd"))) {
        auto r = stsd->reader();
        r.skip(4);
        uint32_t n = r.u32();
        if (n > r.remaining() / 16)
            throw Bad{};
        for (uint32_t i = 0; i < n && !r.failed(); ++i) {
            size_t start = r.pos();
            uint32_t size = r.u32();
            if (size < 16 || size > r.remaining() + 4)
                throw Bad{};
            SampleDescription d;
            d.format = r.u32();
            r.skip(6);
            uint16_t ref = r.u16();
            d.body.assign(r.here(), r.here() + (size - 16));
            if (ref == 0 || ref > refs.size() || refs[ref - 1].empty())
                d.dataRefIndex = 0; // unresolved: its samples cannot be read
            else
                d.dataRefIndex = media.dataRefFor(refs[ref - 1]);
            descMap.push_back(d.dataRefIndex ? media.descriptionFor(d) : 0);
            r.seek(start + size);
        }
    }
    auto table = [&](const char* name) { return findAtom(sk, fourccOf(name)); };
    auto stts = table("stts"), stsc = table("stsc"), stsz = table("stsz"), stco = table("stco"),
         co64 = table("co64");
    auto ctts = table("ctts"), stss = table("stss");
    if (!stts || !stsc || !stsz || (!stco && !co64))
        return;

    RunLengthTable durations(*stts);
    RunLengthTable offsets = ctts ? RunLengthTable(*ctts) : RunLengthTable();
    std::vector<uint32_t> syncs;
    if (stss) {
        auto r = stss->reader();
        r.skip(4);
        uint32_t n = r.u32();
        if (n > r.remaining() / 4)
            throw Bad{};
        syncs.resize(n);
        for (auto& s : syncs)
            s = r.u32();
    }
    size_t syncPos = 0;
    ByteReader sz = stsz->reader();
    sz.skip(4);
    uint32_t constSize = sz.u32(), sampleCount = sz.u32();
    if (constSize == 0 && sampleCount > sz.remaining() / 4)
        throw Bad{};
    ByteReader sc = stsc->reader();
    sc.skip(4);
    uint32_t scEntries = sc.u32();
    if (scEntries > sc.remaining() / 12)
        throw Bad{};
    std::vector<std::array<uint32_t, 3>> chunkMap(scEntries);
    for (auto& e : chunkMap)
        e = {sc.u32(), sc.u32(), sc.u32()};
    ByteReader co = (stco ? *stco : *co64).reader();
    co.skip(4);
    uint32_t chunks = co.u32();
    if (chunks > co.remaining() / (stco ? 4 : 8))
        throw Bad{};

    uint64_t sample = 0;
    size_t entry = 0;
    for (uint32_t chunk = 1; chunk <= chunks && sample < sampleCount; ++chunk) {
        uint64_t offset = stco ? co.u32() : co.u64();
        while (entry + 1 < chunkMap.size() && chunkMap[entry + 1][0] <= chunk)
            ++entry;
        if (chunkMap.empty())
            throw Bad{};
        uint32_t perChunk = chunkMap[entry][1], desc = chunkMap[entry][2];
        uint32_t descIndex = desc >= 1 && desc <= descMap.size() ? descMap[desc - 1] : 0;
        for (uint64_t i = 0; i < perChunk && sample < sampleCount;) {
            SampleRun run;
            uint64_t durationSpan = 0, offsetSpan = 0;
            run.size = constSize ? constSize : sz.u32();
            run.duration = durations.next(durationSpan);
            run.compositionOffset = int32_t(offsets.next(offsetSpan));
            run.offset = offset;
            run.descIndex = descIndex;
            uint64_t nextSync = std::numeric_limits<uint64_t>::max();
            if (stss) {
                while (syncPos < syncs.size() && syncs[syncPos] < sample + 1)
                    ++syncPos;
                if (syncPos < syncs.size())
                    nextSync = syncs[syncPos];
                run.sync = nextSync == sample + 1;
            }
            uint64_t n = 1;
            if (constSize) {
                // Samples of one size that share their duration, offset and sync flag read as one
                // run: a table claiming billions of samples costs no more than its entries do. A
                // sync sample listed in 'stss' stands alone; the samples up to the next share one.
                n = std::min({perChunk - i, sampleCount - sample, durationSpan, offsetSpan});
                if (stss)
                    n = run.sync ? 1 : std::min(n, nextSync - (sample + 1));
            }
            durations.consume(n - 1);
            offsets.consume(n - 1);
            run.count = uint32_t(n);
            offset += uint64_t(run.size) * n;
            if (uint64_t(run.duration) * n > uint64_t(kMaxMediaDuration - media.duration))
                throw Bad{};
            if (descIndex == 0) {
                // A sample nobody can read still takes its time: keep it as a gap-free placeholder.
                run.size = 0;
            }
            media.appendRun(run);
            i += n;
            sample += n;
        }
    }
    if (durations.failed() || sz.failed() || co.failed())
        throw Bad{};
}

void parseTrack(const AtomView& trak, const Movie& movie, const std::string& moviePath,
                TrackReading& reading)
{
    Track& track = *reading.track;
    auto tk = kids(trak);
    auto tkhd = findAtom(tk, fourcc("tkhd"));
    if (!tkhd)
        throw Bad{};
    auto r = tkhd->reader();
    uint8_t version = r.u8();
    uint32_t flags = (uint32_t(r.u8()) << 16) | r.u16();
    track.enabled = flags & kTrackEnabled;
    r.skip(version == 1 ? 16 : 8);
    track.id = r.u32();
    r.skip(4);
    r.skip(version == 1 ? 8 : 4);
    r.skip(8);
    track.layer = r.s16();
    track.alternateGroup = r.s16();
    track.volume = r.s16();
    r.skip(2);
    readMatrix(r, track.matrix);
    track.width = r.s32();
    track.height = r.s32();
    if (r.failed())
        throw Bad{};
    auto mdia = findAtom(tk, fourcc("mdia"));
    if (!mdia)
        throw Bad{};
    parseMedia(*mdia, moviePath, track, reading.descMap);

    std::vector<Edit> edits;
    if (auto elst = path(tk, {"edts", "elst"})) {
        reading.editList = true;
        auto e = elst->reader();
        uint8_t v = e.u8();
        e.skip(3);
        uint32_t n = e.u32();
        if (n > e.remaining() / (v == 1 ? 20 : 12))
            throw Bad{};
        // Times are added up and converted between time scales in 64 bits: edits that run past
        // kMaxEditTime (in the movie's or the media's units) come only from damaged files.
        __int128 total = 0;
        for (uint32_t i = 0; i < n; ++i) {
            Edit ed;
            ed.duration = v == 1 ? e.s64() : int64_t(e.u32());
            ed.mediaTime = v == 1 ? e.s64() : int64_t(e.s32());
            ed.rate = e.s32();
            if (ed.mediaTime < -1)
                ed.mediaTime = -1;
            if (ed.duration == 0 && i + 1 == n && ed.mediaTime >= 0 && ed.rate > 0)
                reading.openEdit = ed;
            if (ed.duration <= 0)
                continue;
            total += ed.duration;
            __int128 mediaEnd = __int128(ed.duration) * track.media.timeScale / movie.timeScale +
                std::max<int64_t>(ed.mediaTime, 0);
            if (total > kMaxEditTime || mediaEnd > kMaxEditTime)
                throw Bad{};
            edits.push_back(ed);
        }
    } else if (track.media.duration > 0) {
        edits.push_back({convertTime(track.media.duration, track.media.timeScale, movie.timeScale),
                         0, 0x10000});
    }
    track.edits.assign(std::move(edits));
}

// The edit that shows a media from `from` to its end at a rate, in the movie's time scale.
Edit editToMediaEnd(const Movie& movie, const Track& track, int64_t from, int32_t rate)
{
    __int128 length = __int128(track.media.duration - from) * movie.timeScale * 0x10000 /
        (__int128(track.media.timeScale) * rate);
    if (length > kMaxEditTime)
        throw Bad{};
    return {int64_t(length), from, rate};
}

// Movie fragments ('moof'): sample runs ('trun') of each track ('traf'), whose samples follow the
// track's samples so far. The flags of the track fragment header ('tfhd') and of a run say which
// fields are present; absent ones take the track's defaults from 'trex'.
enum : uint32_t {
    kTfhdBaseOffset = 0x1,
    kTfhdDescription = 0x2,
    kTfhdDuration = 0x8,
    kTfhdSize = 0x10,
    kTfhdFlags = 0x20,
    kTfhdBaseIsMoof = 0x20000,
    kTrunDataOffset = 0x1,
    kTrunFirstFlags = 0x4,
    kTrunDuration = 0x100,
    kTrunSize = 0x200,
    kTrunFlags = 0x400,
    kTrunCompositionOffset = 0x800,
    kSampleNotSync = 0x10000,
};

void addSamples(Media& media, const SampleRun& run)
{
    if (uint64_t(run.duration) * run.count > uint64_t(kMaxMediaDuration - media.duration))
        throw Bad{};
    media.appendRun(run);
}

// Reads one movie fragment: its payload, and the file offset of the 'moof' atom's first byte.
void parseFragment(const uint8_t* payload, size_t size, uint64_t moofStart,
                   std::vector<TrackReading>& tracks)
{
    auto atoms = parseAtoms(payload, size);
    if (!atoms)
        throw Bad{};
    uint64_t dataEnd = moofStart; // where the previous track fragment's data ended
    bool first = true;
    for (const auto& traf : *atoms) {
        if (traf.type != fourcc("traf"))
            continue;
        auto tk = kids(traf);
        auto tfhd = findAtom(tk, fourcc("tfhd"));
        if (!tfhd)
            throw Bad{};
        auto h = tfhd->reader();
        uint32_t flags = h.u32() & 0xFFFFFF;
        uint32_t id = h.u32();
        auto reading = std::find_if(tracks.begin(), tracks.end(),
                                    [&](const TrackReading& t) { return t.track->id == id; });
        if (reading == tracks.end())
            continue; // a track the movie does not have
        uint64_t base = (flags & kTfhdBaseOffset) ? h.u64()
            : (flags & kTfhdBaseIsMoof) || first  ? moofStart
                                                  : dataEnd;
        first = false;
        uint32_t desc = (flags & kTfhdDescription) ? h.u32() : reading->defaultDescription;
        uint32_t duration = (flags & kTfhdDuration) ? h.u32() : reading->defaultDuration;
        uint32_t sampleSize = (flags & kTfhdSize) ? h.u32() : reading->defaultSize;
        uint32_t sampleFlags = (flags & kTfhdFlags) ? h.u32() : reading->defaultFlags;
        if (h.failed())
            throw Bad{};
        Media& media = reading->track->media;
        uint32_t descIndex = desc >= 1 && desc <= reading->descMap.size()
            ? reading->descMap[desc - 1]
            : 0;
        if (auto tfdt = findAtom(tk, fourcc("tfdt"))) {
            // The fragment's first decoding time; a gap before it shows nothing.
            auto r = tfdt->reader();
            uint8_t version = r.u8();
            r.skip(3);
            uint64_t start = version == 1 ? r.u64() : r.u32();
            if (r.failed() || start > uint64_t(kMaxMediaDuration))
                throw Bad{};
            for (uint64_t gap = start - std::min<uint64_t>(start, uint64_t(media.duration));
                 gap > 0;) {
                SampleRun hole;
                hole.duration = uint32_t(std::min<uint64_t>(gap, 0xFFFFFFFFu));
                hole.size = 0;
                hole.descIndex = 0;
                addSamples(media, hole);
                gap -= hole.duration;
            }
        }
        uint64_t data = base;
        for (const auto& trun : tk) {
            if (trun.type != fourcc("trun"))
                continue;
            auto r = trun.reader();
            uint32_t runFlags = r.u32() & 0xFFFFFF;
            uint32_t count = r.u32();
            if (runFlags & kTrunDataOffset)
                data = base + uint64_t(int64_t(r.s32()));
            uint32_t firstFlags = (runFlags & kTrunFirstFlags) ? r.u32() : sampleFlags;
            size_t perSample = 4 * std::popcount(runFlags & 0xF00);
            if (r.failed() || (perSample && count > r.remaining() / perSample))
                throw Bad{};
            for (uint64_t i = 0; i < count;) {
                SampleRun run;
                run.duration = (runFlags & kTrunDuration) ? r.u32() : duration;
                run.size = (runFlags & kTrunSize) ? r.u32() : sampleSize;
                uint32_t f = (runFlags & kTrunFlags) ? r.u32() : i == 0 ? firstFlags : sampleFlags;
                if (i == 0 && (runFlags & kTrunFirstFlags))
                    f = firstFlags;
                run.compositionOffset = (runFlags & kTrunCompositionOffset) ? r.s32() : 0;
                run.sync = !(f & kSampleNotSync);
                run.offset = data;
                run.descIndex = descIndex;
                // Without fields of their own, the samples after the first are alike: one run.
                run.count = perSample == 0 && i > 0 ? uint32_t(count - i) : 1;
                data += uint64_t(run.size) * run.count;
                if (descIndex == 0)
                    run.size = 0;
                addSamples(media, run);
                i += run.count;
            }
        }
        dataEnd = data;
    }
}

// Once every fragment is read: tracks without an edit list show their whole media, and an open
// last edit shows the rest of it.
void finishFragmentedTrack(const Movie& movie, const TrackReading& reading)
{
    Track& track = *reading.track;
    if (!reading.editList) {
        std::vector<Edit> edits;
        if (track.media.duration > 0)
            edits.push_back(editToMediaEnd(movie, track, 0, 0x10000));
        track.edits.assign(std::move(edits));
    } else if (reading.openEdit && reading.openEdit->mediaTime < track.media.duration) {
        std::vector<Edit> edits = track.edits.edits();
        edits.push_back(
            editToMediaEnd(movie, track, reading.openEdit->mediaTime, reading.openEdit->rate));
        if (track.duration() + __int128(edits.back().duration) > kMaxEditTime)
            throw Bad{};
        track.edits.assign(std::move(edits));
    }
}

// A track's edits as far as its media can show them. An edit that shows media runs from its media
// time (a presentation time: composition offsets put pictures after their decoding) at its rate
// and ends, at the latest, in the movie time unit in which its media ends (time scales round, so a
// sound edit may claim a unit more than its media); an edit that starts past the media's end is
// left out. `showingEnd` receives the track time at which the last edit that shows media ends.
std::vector<Edit> editsWithinMedia(const Movie& movie, const Track& track, int64_t& showingEnd)
{
    const Media& media = track.media;
    int32_t latest = 0;
    for (const SampleRun& run : media.runs)
        latest = std::max(latest, run.compositionOffset);
    const int64_t mediaEnd = media.duration + latest;
    std::vector<Edit> out;
    int64_t end = 0;
    showingEnd = 0;
    for (const Edit& e : track.edits.edits()) {
        if (e.mediaTime < 0 || e.rate <= 0) {
            out.push_back(e);
            end += e.duration;
            continue;
        }
        __int128 left = std::max<int64_t>(mediaEnd - e.mediaTime, 0);
        __int128 perUnit = __int128(media.timeScale) * e.rate;
        int64_t shows = int64_t(std::min<__int128>(
            e.duration, (left * movie.timeScale * 0x10000 + perUnit - 1) / perUnit));
        if (shows == 0)
            continue;
        out.push_back({shows, e.mediaTime, e.rate});
        end += shows;
        showingEnd = end;
    }
    return out;
}

// Bounds every track's edits by what the movie's media can show: each edit as editsWithinMedia
// says, and the empty time after a track's last showing edit taking the track at most as far past
// the latest time any track shows media as that time itself. Empty time between showing edits is
// kept whatever its length: a reference movie's gap before a blank frame far down its frame map
// is one. So a damaged edit duration cannot make a second of media last weeks.
void boundEditsByMedia(Movie& movie)
{
    std::vector<std::vector<Edit>> lists(movie.tracks.size());
    std::vector<int64_t> showing(movie.tracks.size());
    int64_t mediaEnd = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
        lists[i] = editsWithinMedia(movie, *movie.tracks[i], showing[i]);
        mediaEnd = std::max(mediaEnd, showing[i]);
    }
    for (size_t i = 0; i < lists.size(); ++i) {
        auto& edits = lists[i];
        int64_t end = 0;
        for (const Edit& e : edits)
            end += e.duration;
        for (int64_t limit = std::max(showing[i], 2 * mediaEnd); end > limit;) {
            Edit& last = edits.back();
            int64_t cut = std::min(last.duration, end - limit);
            last.duration -= cut;
            end -= cut;
            if (last.duration == 0)
                edits.pop_back();
        }
        movie.tracks[i]->edits.assign(std::move(edits));
    }
}

// Where a media's samples stood before a movie fragment was read, so that a fragment found to be
// cut short can be taken back.
struct MediaMark {
    size_t runs = 0;
    uint32_t lastCount = 0; // the last run's count: a fragment's first samples may continue it
    int64_t duration = 0;
    uint64_t sampleCount = 0;
    int64_t presentationEnd = 0;
};

MediaMark markOf(const Media& media)
{
    return {media.runs.size(), media.runs.empty() ? 0 : media.runs.back().count, media.duration,
            media.sampleCount, media.presentationEnd};
}

void rollBack(Media& media, const MediaMark& mark)
{
    media.runs.resize(mark.runs);
    media.runStart.resize(mark.runs);
    media.runFirstSample.resize(mark.runs);
    if (!media.runs.empty())
        media.runs.back().count = mark.lastCount;
    media.duration = mark.duration;
    media.sampleCount = mark.sampleCount;
    media.presentationEnd = mark.presentationEnd;
}

// Whether the samples added since a mark that lie in the movie file itself end within its bytes.
bool addedSamplesWithin(const Media& media, const MediaMark& mark, const std::string& moviePath,
                        uint64_t fileSize)
{
    for (size_t r = mark.runs ? mark.runs - 1 : 0; r < media.runs.size(); ++r) {
        const SampleRun& run = media.runs[r];
        if (run.size == 0 || run.descIndex == 0 || run.descIndex > media.descriptions.size())
            continue;
        uint16_t ref = media.descriptions[run.descIndex - 1].dataRefIndex;
        if (ref == 0 || ref > media.dataRefs.size() || media.dataRefs[ref - 1] != moviePath)
            continue;
        if (run.offset > fileSize || __int128(run.size) * run.count > fileSize - run.offset)
            return false;
    }
    return true;
}

// Pictures are read one sample at a time, and a reader keeps a record for each: a movie's visual
// samples must be backed by bytes, at least one each, of the movie file or of the files its
// samples are in (those of a reference movie are elsewhere). Sound samples are read run by run
// and never listed one by one (and a reference movie's sound file, one sample per sound frame,
// may be gone), so they do not count. Files are looked at only when the movie file's own bytes
// do not suffice, those holding the most samples first.
void checkSampleBudget(const Movie& movie, const std::string& moviePath, uint64_t fileSize)
{
    uint64_t total = 0;
    for (const auto& t : movie.tracks)
        if (t->media.handler != fourcc("soun"))
            total += t->media.sampleCount;
    if (total <= fileSize)
        return;
    std::map<std::string, uint64_t> perFile;
    for (const auto& t : movie.tracks) {
        const Media& media = t->media;
        if (media.handler == fourcc("soun"))
            continue;
        for (const SampleRun& run : media.runs) {
            if (run.descIndex == 0 || run.descIndex > media.descriptions.size())
                continue;
            uint16_t ref = media.descriptions[run.descIndex - 1].dataRefIndex;
            if (ref != 0 && ref <= media.dataRefs.size() && media.dataRefs[ref - 1] != moviePath)
                perFile[media.dataRefs[ref - 1]] += run.count;
        }
    }
    std::vector<std::pair<uint64_t, const std::string*>> files;
    for (const auto& [file, samples] : perFile)
        files.push_back({samples, &file});
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    uint64_t budget = fileSize;
    for (const auto& f : files) {
        struct stat st;
        if (stat(f.second->c_str(), &st) == 0 && S_ISREG(st.st_mode))
            budget += uint64_t(st.st_size);
        if (total <= budget)
            return;
    }
    throw Bad{};
}

// Runs a step of reading, turning what it throws into the toolbox's status.
template <class Step> int guarded(Step step)
{
    try {
        step();
    } catch (const Bad&) {
        return badPublicMovieAtom;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    } catch (const std::exception&) {
        return badPublicMovieAtom;
    }
    return 0;
}

// Parses the movie atom; `tracks` receives what reading the tracks' fragments needs, and
// `fragmented` whether the movie has fragments ('mvex').
void parseMovie(const uint8_t* payload, size_t size, const std::string& moviePath, Movie& movie,
                std::vector<TrackReading>& tracks, bool& fragmented)
{
    auto atoms = parseAtoms(payload, size);
    if (!atoms)
        throw Bad{};
    auto mvhd = findAtom(*atoms, fourcc("mvhd"));
    if (!mvhd)
        throw Bad{};
    auto r = mvhd->reader();
    uint8_t version = r.u8();
    r.skip(3);
    r.skip(version == 1 ? 16 : 8);
    movie.timeScale = r.s32();
    r.skip(version == 1 ? 8 : 4);
    movie.preferredRate = r.s32();
    movie.preferredVolume = r.s16();
    r.skip(10);
    readMatrix(r, movie.matrix);
    r.skip(12);
    movie.selectionStart = r.u32();
    movie.selectionDuration = r.u32();
    r.skip(4);
    movie.nextTrackId = r.u32();
    if (r.failed() || movie.timeScale <= 0)
        throw Bad{};
    if (auto crgn = path(*atoms, {"clip", "crgn"})) {
        auto c = crgn->reader();
        c.skip(2);
        Rect16 rect;
        rect.top = c.s16();
        rect.left = c.s16();
        rect.bottom = c.s16();
        rect.right = c.s16();
        if (!c.failed())
            movie.clip = rect;
    }
    uint32_t maxId = 0;
    for (const auto& a : *atoms) {
        if (a.type != fourcc("trak"))
            continue;
        auto t = std::make_unique<Track>();
        TrackReading reading;
        reading.track = t.get();
        parseTrack(a, movie, moviePath, reading);
        maxId = std::max(maxId, t->id);
        movie.tracks.push_back(std::move(t));
        tracks.push_back(std::move(reading));
    }
    movie.nextTrackId = std::max(movie.nextTrackId, maxId + 1);
    auto mvex = findAtom(*atoms, fourcc("mvex"));
    fragmented = mvex.has_value();
    if (!mvex)
        return;
    for (const auto& trex : kids(*mvex)) {
        if (trex.type != fourcc("trex"))
            continue;
        auto x = trex.reader();
        x.skip(4);
        uint32_t id = x.u32();
        for (auto& t : tracks) {
            if (t.track->id != id)
                continue;
            t.defaultDescription = x.u32();
            t.defaultDuration = x.u32();
            t.defaultSize = x.u32();
            t.defaultFlags = x.u32();
        }
        if (x.failed())
            throw Bad{};
    }
}

} // namespace

int parseMovieAtom(const uint8_t* payload, size_t size, const std::string& moviePath, Movie& movie)
{
    std::vector<TrackReading> tracks;
    bool fragmented = false;
    return guarded([&] {
        parseMovie(payload, size, moviePath, movie, tracks, fragmented);
        boundEditsByMedia(movie);
    });
}

int readMovieFile(const std::string& filePath, Movie& movie)
{
    FILE* f = std::fopen(filePath.c_str(), "rb");
    if (!f)
        return fnfErr;
    // Atom sizes are checked against the file's size: a size from a damaged file must neither
    // allocate more than the file holds nor carry the walk back to an atom already read.
    off_t end = fseeko(f, 0, SEEK_END) == 0 ? ftello(f) : -1;
    if (end < 0) {
        std::fclose(f);
        return noMovieFound;
    }
    const uint64_t fileSize = uint64_t(end);
    int status = noMovieFound;
    std::vector<TrackReading> tracks;
    bool fragmented = false, haveMovie = false;
    uint64_t pos = 0;
    for (;;) {
        uint8_t head[16];
        if (fseeko(f, off_t(pos), SEEK_SET) != 0 || std::fread(head, 1, 8, f) != 8)
            break;
        ByteReader r(head, 8);
        uint64_t size = r.u32();
        FourCC type = r.u32();
        uint64_t header = 8;
        if (size == 1) {
            if (std::fread(head + 8, 1, 8, f) != 8)
                break;
            ByteReader w(head + 8, 8);
            size = w.u64();
            header = 16;
        } else if (size == 0) {
            size = fileSize - pos;
        }
        if (size < header || size > fileSize - pos) {
            if (type == fourcc("moov") && size >= header && !haveMovie)
                status = badPublicMovieAtom; // cut short
            break; // a fragment cut short ends the movie where the last whole one ended
        }
        bool wanted = haveMovie ? type == fourcc("moof") : type == fourcc("moov");
        if (wanted) {
            uint64_t payload = size - header;
            if (payload > (uint64_t(1) << 31)) {
                status = badPublicMovieAtom;
                break;
            }
            std::vector<uint8_t> data(payload);
            if (std::fread(data.data(), 1, data.size(), f) != data.size()) {
                status = badPublicMovieAtom;
                break;
            }
            if (!haveMovie) {
                status = guarded([&] {
                    parseMovie(data.data(), data.size(), filePath, movie, tracks, fragmented);
                });
                haveMovie = true;
                if (status != 0 || !fragmented)
                    break;
            } else {
                // Only whole fragments count: one whose samples run past the end of a file cut
                // short is taken back, and the movie ends where the fragment before it ended.
                std::vector<MediaMark> marks;
                for (const auto& t : tracks)
                    marks.push_back(markOf(t.track->media));
                status = guarded([&] { parseFragment(data.data(), data.size(), pos, tracks); });
                if (status != 0)
                    break;
                bool whole = true;
                for (size_t i = 0; i < tracks.size(); ++i)
                    whole = whole &&
                        addedSamplesWithin(tracks[i].track->media, marks[i], filePath, fileSize);
                if (!whole) {
                    for (size_t i = 0; i < tracks.size(); ++i)
                        rollBack(tracks[i].track->media, marks[i]);
                    break;
                }
            }
        }
        pos += size;
    }
    std::fclose(f);
    if (status == 0 && fragmented) {
        // A fragmented movie whose fragments give no samples at all has nothing to show.
        bool empty = std::all_of(tracks.begin(), tracks.end(), [](const TrackReading& t) {
            return t.track->media.sampleCount == 0;
        });
        status = empty ? badPublicMovieAtom : guarded([&] {
            for (const auto& t : tracks)
                finishFragmentedTrack(movie, t);
        });
    }
    if (status == 0)
        status = guarded([&] {
            checkSampleBudget(movie, filePath, fileSize);
            boundEditsByMedia(movie);
        });
    return status;
}

} // namespace qt
