// The movie export component ('spit', 'MooV'): its instances and their settings, the settings as an
// atom container, and the procedures the toolbox tells of progress and errors.

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quicktime/MovieExport.h"
#include "quicktime/atoms.h"

const ExportChoice kExportVideoCodecs[4] = {
    {0x6A706567 /* 'jpeg' */, "Photo - JPEG"},
    {0x706E6720 /* 'png ' */, "PNG"},
    {0x61766331 /* 'avc1' */, "H.264"},
    {0x726C6520 /* 'rle ' */, "Animation"},
};

const ExportChoice kExportSoundFormats[4] = {
    {kExportNoSound, "No sound"},
    {0x74776F73 /* 'twos' */, "16-bit big-endian linear PCM"},
    {0x736F7774 /* 'sowt' */, "16-bit little-endian linear PCM"},
    {0x6D703461 /* 'mp4a' */, "AAC"},
};

namespace {

constexpr QTAtomType kVideo = 0x76696465;       // 'vide'
constexpr QTAtomType kSpatial = 0x7370746C;     // 'sptl'
constexpr QTAtomType kTemporal = 0x7470726C;    // 'tprl'
constexpr QTAtomType kDims = 0x64696D73;        // 'dims'
constexpr QTAtomType kSound = 0x736F756E;       // 'soun'
constexpr QTAtomType kSoundFormat = 0x73736374; // 'ssct'
constexpr QTAtomType kSampleRate = 0x73737274;  // 'ssrt'
constexpr QTAtomType kChannels = 0x73736363;    // 'sscc'

// Larger pictures than this no encoder here takes.
constexpr int32_t kMaxDimension = 16384;
constexpr Fixed kMaxFrameRate = 1000 << 16;
constexpr int16_t kMaxChannels = 8;

// Allocated and never freed, so the lock and the tables stay usable even from code that runs
// during static destruction at process exit.
std::mutex& mutex = *new std::mutex;
// Settings for each open exporter, keyed by the handle given out by openMovieExporter. The shared
// mutex guards this map, the progress map and the error procedure.
std::map<ComponentInstance, ExportSettings>& exporters =
    *new std::map<ComponentInstance, ExportSettings>;
// Handles are counter values, not addresses; each open takes the next one.
ComponentInstance nextExporter = 0x40000001;
std::map<Movie, qt::ProgressProc>& progressProcs = *new std::map<Movie, qt::ProgressProc>;
MoviesErrorProcPtr errorProc = nullptr;
long errorRefcon = 0;

// True when `code` appears in the table.
bool offered(const ExportChoice (&choices)[4], OSType code)
{
    return std::any_of(std::begin(choices), std::end(choices),
                       [code](const ExportChoice& c) { return c.code == code; });
}

// FFmpeg's encoders take a picture only while (8 x width + 1024) x (height + 128), its allowance
// for the widest pixel and a picture's padding in bytes, stays below 2^31 - 1; beyond that they
// refuse it when the conversion starts.
bool encoderTakesSize(int32_t width, int32_t height)
{
    // The sum is computed in 64 bits so the product cannot overflow. For example, 1920 × 1080
    // gives 16384 × 1208 = 19791872, which is taken. 16384 × 16384 gives 132096 × 16512 =
    // 2181169152, which is over the limit. Each side can therefore reach the maximum, but not both
    // at once.
    return (int64_t(width) * 8 + 1024) * (int64_t(height) + 128) < INT32_MAX;
}

bool acceptable(const ExportSettings& s)
{
    // This is the single gate both for settings set directly and for settings read from a
    // container. Some dialog rules, such as a size needing both sides and the minimum sample rate,
    // are repeated here.
    return offered(kExportVideoCodecs, s.videoCodec) &&
        offered(kExportSoundFormats, s.soundFormat) && s.spatialQuality <= codecLosslessQuality &&
        s.temporalQuality <= codecLosslessQuality && s.frameRate >= 0 &&
        s.frameRate <= kMaxFrameRate && s.keyFrameRate >= 0 && s.width >= 0 && s.height >= 0 &&
        s.width <= kMaxDimension && s.height <= kMaxDimension &&
        (s.width == 0) == (s.height == 0) && (s.width == 0 || encoderTakesSize(s.width, s.height)) &&
        (s.sampleRate == 0 || s.sampleRate >> 16 >= kMinExportSampleRate) && s.channels >= 0 &&
        s.channels <= kMaxChannels &&
        (s.depth == 24 || s.depth == 32);
}

OSErr insertLeaf(QTAtomContainer c, QTAtom parent, QTAtomType type, const std::vector<uint8_t>& d)
{
    return QTInsertChild(c, parent, type, 1, 0, long(d.size()), d.data(), nullptr);
}

// Writes a video atom and a sound atom, each with ID 1, holding leaves of 14, 12 and 8 bytes and
// of 4, 4 and 2 bytes. These sizes are exactly what readContainer requires. The first error skips
// all later insertions and is the one returned.
OSErr buildContainer(const ExportSettings& s, QTAtomContainer c)
{
    QTAtom video = 0, sound = 0;
    OSErr err = QTInsertChild(c, kParentAtomIsContainer, kVideo, 1, 0, 0, nullptr, &video);
    qt::AtomWriter d;
    d.u32(s.videoCodec);
    // Four zero bytes, which readContainer skips over.
    d.u32(0);
    d.u16(uint16_t(s.depth));
    d.u32(s.spatialQuality);
    if (!err)
        err = insertLeaf(c, video, kSpatial, d.data());
    d.data().clear();
    d.u32(s.temporalQuality);
    d.u32(uint32_t(s.frameRate));
    d.u32(uint32_t(s.keyFrameRate));
    // Offsets change as atoms are added: find the parent again before each insertion.
    video = QTFindChildByID(c, kParentAtomIsContainer, kVideo, 1, nullptr);
    if (!err)
        err = insertLeaf(c, video, kTemporal, d.data());
    d.data().clear();
    d.u32(uint32_t(s.width));
    d.u32(uint32_t(s.height));
    video = QTFindChildByID(c, kParentAtomIsContainer, kVideo, 1, nullptr);
    if (!err)
        err = insertLeaf(c, video, kDims, d.data());
    if (!err)
        err = QTInsertChild(c, kParentAtomIsContainer, kSound, 1, 0, 0, nullptr, &sound);
    d.data().clear();
    d.u32(s.soundFormat);
    if (!err)
        err = insertLeaf(c, sound, kSoundFormat, d.data());
    d.data().clear();
    d.u32(s.sampleRate);
    sound = QTFindChildByID(c, kParentAtomIsContainer, kSound, 1, nullptr);
    if (!err)
        err = insertLeaf(c, sound, kSampleRate, d.data());
    d.data().clear();
    d.u16(uint16_t(s.channels));
    sound = QTFindChildByID(c, kParentAtomIsContainer, kSound, 1, nullptr);
    if (!err)
        err = insertLeaf(c, sound, kChannels, d.data());
    return err;
}

// A leaf's data when it is there with at least `need` bytes; nullopt when absent; false in *bad
// when present but short.
std::optional<std::vector<uint8_t>> leaf(QTAtomContainer c, QTAtomType parentType, QTAtomType type,
                                         size_t need, bool* bad)
{
    // Only the child with ID 1 is looked at, the ID that buildContainer writes.
    QTAtom parent = QTFindChildByID(c, kParentAtomIsContainer, parentType, 1, nullptr);
    if (!parent)
        return std::nullopt;
    QTAtom atom = QTFindChildByID(c, parent, type, 1, nullptr);
    if (!atom)
        return std::nullopt;
    // Copying with truncation takes at most `need` bytes. Longer data is accepted, and `actual`
    // shows when the data was shorter. `*bad` is only ever set, never cleared, so a single flag
    // gathers failures across all the lookups.
    std::vector<uint8_t> data(need);
    long actual = 0;
    if (QTCopyAtomDataToPtr(c, atom, true, long(need), data.data(), &actual) != noErr ||
        size_t(actual) < need) {
        *bad = true;
        return std::nullopt;
    }
    return data;
}

OSErr readContainer(QTAtomContainer c, ExportSettings* out)
{
    // The size and structure checks come before any lookup.
    if (!c || GetHandleSize(c) > kMaxExportSettingsSize || !QTAtomContainerIsValid(*c, GetHandleSize(c)))
        return invalidAtomContainerErr;
    // Starts from the caller's settings, so a container holding only some leaves changes only
    // those fields. `*out` is written only when everything passes.
    ExportSettings s = *out;
    bool bad = false;
    if (auto d = leaf(c, kVideo, kSpatial, 14, &bad)) {
        qt::ByteReader r(d->data(), d->size());
        s.videoCodec = r.u32();
        r.skip(4);
        s.depth = r.s16();
        s.spatialQuality = r.u32();
    }
    if (auto d = leaf(c, kVideo, kTemporal, 12, &bad)) {
        qt::ByteReader r(d->data(), d->size());
        s.temporalQuality = r.u32();
        s.frameRate = Fixed(r.s32());
        s.keyFrameRate = r.s32();
    }
    if (auto d = leaf(c, kVideo, kDims, 8, &bad)) {
        qt::ByteReader r(d->data(), d->size());
        s.width = r.s32();
        s.height = r.s32();
    }
    if (auto d = leaf(c, kSound, kSoundFormat, 4, &bad))
        s.soundFormat = qt::ByteReader(d->data(), d->size()).u32();
    if (auto d = leaf(c, kSound, kSampleRate, 4, &bad))
        s.sampleRate = qt::ByteReader(d->data(), d->size()).u32();
    if (auto d = leaf(c, kSound, kChannels, 2, &bad))
        s.channels = qt::ByteReader(d->data(), d->size()).s16();
    // A short leaf is reported as a malformed container and takes precedence over settings that
    // merely fail acceptable().
    if (bad)
        return invalidAtomContainerErr;
    if (!acceptable(s))
        return paramErr;
    *out = s;
    return noErr;
}

} // namespace

OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, long size)
{
    // `*dstHndl` is cleared first, so every failure leaves it null. A size of 0 may come with a
    // null source and yields an empty handle.
    if (!dstHndl)
        return paramErr;
    *dstHndl = nullptr;
    if (size < 0 || (size > 0 && !srcPtr))
        return paramErr;
    Handle h = NewHandle(size);
    if (!h)
        return memFullErr;
    if (size > 0)
        std::memcpy(*h, srcPtr, size_t(size));
    *dstHndl = h;
    return noErr;
}

OSErr NativePathNameToFSSpec(const char* path, FSSpec* spec, long /*flags*/)
{
    if (!path || !spec)
        return paramErr;
    return PathToFSSpec(path, spec);
}

bool qt::openMovieExporter(ComponentInstance* ci)
{
    std::lock_guard<std::mutex> lock(mutex);
    *ci = nextExporter++;
    // A new instance starts from a default-constructed ExportSettings.
    exporters.emplace(*ci, ExportSettings{});
    return true;
}

bool qt::closeMovieExporter(ComponentInstance ci)
{
    std::lock_guard<std::mutex> lock(mutex);
    return exporters.erase(ci) != 0;
}

bool MovieExportGetSettings(ComponentInstance ci, ExportSettings* out)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = exporters.find(ci);
    // Settings are copied out while the lock is held, so a concurrent set cannot be seen
    // half-written.
    if (it == exporters.end() || !out)
        return false;
    *out = it->second;
    return true;
}

bool MovieExportSetSettings(ComponentInstance ci, const ExportSettings& in)
{
    // Validation runs before the lock is taken. A closed or unknown instance is refused just like
    // invalid settings.
    if (!acceptable(in))
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = exporters.find(ci);
    if (it == exporters.end())
        return false;
    it->second = in;
    return true;
}

ComponentResult MovieExportGetSettingsAsAtomContainer(ComponentInstance ci,
                                                      QTAtomContainer* settings)
{
    if (!settings)
        return paramErr;
    *settings = nullptr;
    ExportSettings s;
    if (!MovieExportGetSettings(ci, &s))
        return badComponentType;
    QTAtomContainer c = nullptr;
    OSErr err = QTNewAtomContainer(&c);
    if (!err)
        err = buildContainer(s, c);
    if (err) {
        // The partly built container is disposed here rather than handed back.
        QTDisposeAtomContainer(c);
        return err;
    }
    *settings = c;
    return noErr;
}

ComponentResult MovieExportSetSettingsFromAtomContainer(ComponentInstance ci,
                                                        QTAtomContainer settings)
{
    ExportSettings s;
    if (!MovieExportGetSettings(ci, &s))
        return badComponentType;
    // Merges into the current settings, so a container can carry just a subset of them.
    if (OSErr err = readContainer(settings, &s))
        return err;
    // Validation has already passed in readContainer, so a failure here means the instance was
    // closed in the meantime.
    return MovieExportSetSettings(ci, s) ? noErr : badComponentType;
}

// Returns the container's raw bytes, or an empty string if it could not be created or filled.
std::string exportSettingsToBytes(const ExportSettings& s)
{
    QTAtomContainer c = nullptr;
    if (QTNewAtomContainer(&c) != noErr)
        return {};
    std::string bytes;
    if (buildContainer(s, c) == noErr)
        bytes.assign(*c, size_t(GetHandleSize(c)));
    QTDisposeAtomContainer(c);
    return bytes;
}

OSErr exportSettingsFromBytes(const void* data, long size, ExportSettings* out)
{
    if (!out)
        return paramErr;
    // The bytes are copied into a handle because readContainer works on handles. The copy is freed
    // whatever the result.
    Handle h = nullptr;
    if (OSErr err = PtrToHand(data, &h, size))
        return err;
    ExportSettings s = *out;
    OSErr err = readContainer(h, &s);
    DisposeHandle(h);
    // `*out` is left unchanged on any error.
    if (!err)
        *out = s;
    return err;
}

void SetMovieProgressProc(Movie m, MovieProgressProcPtr p, long refcon)
{
    if (!m)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    // A null procedure removes the entry for the movie rather than storing it.
    if (p)
        progressProcs[m] = qt::ProgressProc{p, refcon};
    else
        progressProcs.erase(m);
}

qt::ProgressProc qt::movieProgressProc(::Movie m)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = progressProcs.find(m);
    // Returns a default-constructed ProgressProc when the movie has no procedure.
    return it == progressProcs.end() ? ProgressProc{} : it->second;
}

void qt::forgetMovieProgressProc(::Movie m)
{
    std::lock_guard<std::mutex> lock(mutex);
    progressProcs.erase(m);
}

void SetMoviesErrorProc(MoviesErrorProcPtr errProc, long refcon)
{
    std::lock_guard<std::mutex> lock(mutex);
    errorProc = errProc;
    errorRefcon = refcon;
}

// noErr is never reported.
void qt::reportMoviesError(OSErr err)
{
    if (err == noErr)
        return;
    MoviesErrorProcPtr proc;
    long refcon;
    {
        std::lock_guard<std::mutex> lock(mutex);
        proc = errorProc;
        refcon = errorRefcon;
    }
    if (proc)
        proc(err, refcon);
}
