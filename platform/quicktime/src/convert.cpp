// ConvertMovieToFile through the movie exporter: the source movie's frames as the movie reader
// renders them (every enabled video track through its matrix, the clip applied), its sound tracks
// read from their data references and mixed, both encoded with FFmpeg's libraries into a
// self-contained QuickTime movie.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "qtkit/QTKit.h"
#include "quicktime/MovieExport.h"
#include "quicktime/atoms.h"
#include "quicktime/movie_model.h"

namespace {

// Sound is mixed in memory; more samples than this (about an hour of 8-channel 48 kHz sound) is
// refused rather than exhausting memory.
constexpr int64_t kMaxSoundSamples = int64_t(1) << 30;
// Frame rate used when neither the settings nor the source name one.
constexpr double kDefaultFrameRate = 30.0;

// The temporary files of the conversions under way: removed when the process exits before a
// conversion ends (a progress procedure may end the process), so no partial movie is left.
std::mutex& pendingMutex = *new std::mutex;
std::set<std::string>& pendingPaths = *new std::set<std::string>;

void removeAllPending()
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    for (const std::string& path : pendingPaths)
        ::unlink(path.c_str());
    pendingPaths.clear();
}

void addPending(const std::string& path)
{
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(removeAllPending); });
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingPaths.insert(path);
}

// The conversion has ended: its temporary file is removed unless it became the output.
void endPending(const std::string& path, bool renamed)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (pendingPaths.erase(path) && !renamed)
        ::unlink(path.c_str());
}

OSErr avErr(int err)
{
    switch (err) {
    case AVERROR(ENOSPC):
        return dskFulErr;
    case AVERROR(EACCES):
    case AVERROR(EPERM):
        return permErr;
    case AVERROR(ENOMEM):
        return memFullErr;
    case AVERROR(ENOENT):
        return fnfErr;
    default:
        return ioErr;
    }
}

qt::Movie cloneMovie(const qt::Movie& src, const qt::Track* only)
{
    qt::Movie m;
    m.timeScale = src.timeScale;
    m.preferredRate = src.preferredRate;
    m.preferredVolume = src.preferredVolume;
    m.matrix = src.matrix;
    m.clip = src.clip;
    m.nextTrackId = src.nextTrackId;
    m.active = src.active;
    for (const auto& t : src.tracks)
        if (!only || t.get() == only)
            m.tracks.push_back(std::make_unique<qt::Track>(*t));
    return m;
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The source's frame rate: the first enabled video track's usual sample duration.
double sourceFrameRate(const qt::Movie& m)
{
    for (const auto& t : m.tracks) {
        if (!t->enabled || t->media.handler != qt::fourcc("vide") || t->media.runs.empty())
            continue;
        uint32_t d = t->media.runs.front().duration;
        if (d > 0 && t->media.timeScale > 0)
            return double(t->media.timeScale) / d;
    }
    return kDefaultFrameRate;
}

// ---------------------------------------------------------------------------------------------
// Sound

struct PcmFormat {
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    bool bigEndian = false;
    bool unsigned8 = false;
    int bytes = 0;
    int channels = 0;
    int rate = 0;
};

// An extension atom of a sound description (after its version 0, 1 or 2 fields), or one inside its
// 'wave' atom. The view points into the description's body.
std::optional<qt::AtomView> soundExtension(const std::vector<uint8_t>& b, qt::FourCC type)
{
    int version = b.size() >= 2 ? (b[0] << 8) | b[1] : 0;
    size_t at = version == 2 ? 56 : version == 1 ? 36 : 20;
    if (b.size() <= at)
        return std::nullopt;
    auto atoms = qt::parseAtoms(b.data() + at, b.size() - at);
    if (!atoms)
        return std::nullopt;
    if (auto found = qt::findAtom(*atoms, type))
        return found;
    if (auto wave = qt::findAtom(*atoms, qt::fourcc("wave")))
        if (auto inner = qt::children(*wave))
            return qt::findAtom(*inner, type);
    return std::nullopt;
}

bool pcmFormat(const qt::SampleDescription& d, PcmFormat& out)
{
    const auto& b = d.body;
    if (b.size() < 20)
        return false;
    out.channels = (b[8] << 8) | b[9];
    int bits = (b[10] << 8) | b[11];
    out.rate = int(
        ((uint32_t(b[16]) << 24) | (uint32_t(b[17]) << 16) | (uint32_t(b[18]) << 8) | b[19]) >> 16);
    std::string f = qt::fourccText(d.format);
    int version = (b[0] << 8) | b[1];
    if (version == 2) {
        // Version 2: the real rate, channels and sample layout follow the version 0 fields.
        if (f != "lpcm" || b.size() < 56)
            return false;
        auto u32 = [&](size_t at) {
            return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) |
                (uint32_t(b[at + 2]) << 8) | b[at + 3];
        };
        uint64_t rateBits = (uint64_t(u32(24)) << 32) | u32(28);
        double rate;
        std::memcpy(&rate, &rateBits, sizeof rate);
        uint32_t channels = u32(32), bitsPerChannel = u32(40), flags = u32(44);
        const uint32_t isFloat = 1, isBigEndian = 2, isSignedInteger = 4;
        if (!(rate >= 1 && rate <= 1e6) || channels == 0 || channels > 64)
            return false;
        out.rate = int(rate);
        out.channels = int(channels);
        out.bigEndian = flags & isBigEndian;
        if (flags & isFloat)
            out.fmt = bitsPerChannel == 64 ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_FLT;
        else if (bitsPerChannel == 8 || bitsPerChannel == 16 || bitsPerChannel == 24 ||
                 bitsPerChannel == 32)
            out.fmt = bitsPerChannel == 8 ? AV_SAMPLE_FMT_U8
                : bitsPerChannel == 16    ? AV_SAMPLE_FMT_S16
                                          : AV_SAMPLE_FMT_S32;
        else
            return false;
        if ((flags & isFloat) && bitsPerChannel != 32 && bitsPerChannel != 64)
            return false;
        out.bytes = int(bitsPerChannel / 8);
        out.unsigned8 = !(flags & isSignedInteger);
        return true;
    }
    if (f == "sowt" && bits == 16) {
        out.fmt = AV_SAMPLE_FMT_S16;
    } else if (f == "twos" && (bits == 16 || bits == 8)) {
        out.fmt = bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_U8;
        out.bigEndian = bits == 16;
        out.unsigned8 = false;
    } else if (f == "raw " && bits == 8) {
        out.fmt = AV_SAMPLE_FMT_U8;
        out.unsigned8 = true;
    } else if (f == "in24") {
        out.fmt = AV_SAMPLE_FMT_S32;
        out.bytes = 3;
        out.bigEndian = true;
    } else if (f == "in32") {
        out.fmt = AV_SAMPLE_FMT_S32;
        out.bigEndian = true;
    } else if (f == "fl32") {
        out.fmt = AV_SAMPLE_FMT_FLT;
        out.bigEndian = true;
    } else if (f == "fl64") {
        out.fmt = AV_SAMPLE_FMT_DBL;
        out.bigEndian = true;
    } else {
        return false;
    }
    if (out.bytes == 0)
        out.bytes = av_get_bytes_per_sample(out.fmt);
    // 'in24', 'in32', 'fl32' and 'fl64' are big-endian unless an 'enda' atom (in the extensions
    // after a version 1 description, or in its 'wave' atom) says little-endian.
    if (version == 1 && out.bigEndian && f != "twos") {
        auto enda = soundExtension(b, qt::fourcc("enda"));
        if (enda && enda->size >= 2 && (enda->payload[0] | enda->payload[1]) != 0)
            out.bigEndian = false;
    }
    return out.channels > 0 && out.channels <= 64 && out.rate > 0;
}

float sampleValue(const uint8_t* p, const PcmFormat& f, bool eightBitSigned)
{
    auto be = [&](int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | p[i];
        return v;
    };
    auto le = [&](int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    };
    uint64_t v = f.bigEndian ? be(f.bytes) : le(f.bytes);
    switch (f.bytes) {
    case 1:
        return eightBitSigned ? int8_t(v) / 128.0f : (int(v) - 128) / 128.0f;
    case 2:
        return int16_t(v) / 32768.0f;
    case 3:
        return int32_t(uint32_t(v) << 8) / 2147483648.0f;
    case 4:
        if (f.fmt == AV_SAMPLE_FMT_FLT) {
            uint32_t u = uint32_t(v);
            float x;
            std::memcpy(&x, &u, 4);
            return std::isfinite(x) ? x : 0.0f;
        }
        return int32_t(v) / 2147483648.0f;
    default: {
        double x;
        std::memcpy(&x, &v, 8);
        return std::isfinite(x) ? float(x) : 0.0f;
    }
    }
}

// The AudioSpecificConfig in an 'esds' atom: the decoder-specific information descriptor (tag 5)
// inside the decoder configuration (tag 4) inside the elementary stream descriptor (tag 3).
std::vector<uint8_t> esdsConfig(const qt::AtomView& esds)
{
    qt::ByteReader r(esds.payload, esds.size);
    r.skip(4); // version and flags
    auto descriptor = [&](uint8_t& tag) -> uint32_t {
        tag = r.u8();
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = r.u8();
            len = (len << 7) | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
        return len;
    };
    uint8_t tag = 0;
    descriptor(tag);
    if (tag != 3)
        return {};
    r.skip(2);
    uint8_t flags = r.u8();
    if (flags & 0x80)
        r.skip(2);
    if (flags & 0x40)
        r.skip(r.u8());
    if (flags & 0x20)
        r.skip(2);
    descriptor(tag);
    if (tag != 4)
        return {};
    r.skip(13);
    uint32_t len = descriptor(tag);
    if (tag != 5 || r.failed() || len > r.remaining())
        return {};
    return std::vector<uint8_t>(r.here(), r.here() + len);
}

// A compressed sound track decoded with FFmpeg (the codec from the description's format), as
// interleaved float samples at the decoder's rate, from movie time 0 to `end`.
OSErr decodeSoundTrack(const qt::Movie& movie, const qt::Track& track, int64_t end, PcmFormat& fmt,
                       std::vector<float>& out)
{
    const qt::Media& media = track.media;
    const qt::SampleDescription& desc = media.descriptions.front();
    const auto& b = desc.body;
    if (b.size() < 20 || media.timeScale <= 0)
        return cantFindHandler;
    uint32_t f = desc.format;
    uint32_t tag = ((f >> 24) & 0xFF) | ((f >> 8) & 0xFF00) | ((f << 8) & 0xFF0000) |
        ((f << 24) & 0xFF000000u);
    const AVCodecTag* tables[] = {avformat_get_mov_audio_tags(), nullptr};
    AVCodecID id = av_codec_get_id(tables, tag);
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!codec)
        return cantFindHandler;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!ctx)
        return memFullErr;
    auto u32 = [&](size_t at) {
        return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
            b[at + 3];
    };
    int channels0 = (b[8] << 8) | b[9];
    int rate0 = int(u32(16) >> 16);
    if (((b[0] << 8) | b[1]) == 2 && b.size() >= 56) {
        // Version 2: the real rate (a double) and channels follow the version 0 fields.
        uint64_t bits = (uint64_t(u32(24)) << 32) | u32(28);
        double rate;
        std::memcpy(&rate, &bits, sizeof rate);
        rate0 = rate >= 1 && rate <= 1e6 ? int(rate) : 0;
        channels0 = u32(32) <= 64 ? int(u32(32)) : 0;
    }
    av_channel_layout_default(&ctx->ch_layout, std::max(1, channels0));
    ctx->sample_rate = rate0;
    std::vector<uint8_t> config;
    if (auto esds = soundExtension(b, qt::fourcc("esds"))) {
        config = esdsConfig(*esds);
    } else if (auto alac = soundExtension(b, qt::fourcc("alac"))) {
        // Apple Lossless takes its whole 'alac' atom, header included.
        qt::AtomWriter w;
        w.begin(qt::fourcc("alac"));
        w.bytes(alac->payload, alac->size);
        w.end();
        config = w.data();
    }
    if (!config.empty()) {
        ctx->extradata = static_cast<uint8_t*>(
            av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata)
            return memFullErr;
        std::memcpy(ctx->extradata, config.data(), config.size());
        ctx->extradata_size = int(config.size());
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return cantFindHandler;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* p) { av_frame_free(&p); });
    if (!packet || !frame)
        return memFullErr;

    // Every sample of the media in order: the decoded sound, continuous from the media's start.
    std::vector<float> decoded;
    std::vector<uint8_t> bytes;
    SwrContext* swr = nullptr;
    int channels = 0, rate = 0;
    OSErr err = noErr;
    auto take = [&]() -> OSErr {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            if (!swr) {
                channels = frame->ch_layout.nb_channels;
                rate = frame->sample_rate;
                if (channels <= 0 || channels > 64 || rate <= 0 ||
                    swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_FLT, rate,
                                        &frame->ch_layout, AVSampleFormat(frame->format), rate, 0,
                                        nullptr) < 0 ||
                    swr_init(swr) < 0)
                    return cantFindHandler;
            }
            if (frame->ch_layout.nb_channels != channels || frame->sample_rate != rate)
                return cantFindHandler; // a stream that changes its layout midway
            size_t at = decoded.size();
            if (int64_t(at) + int64_t(frame->nb_samples) * channels > kMaxSoundSamples)
                return memFullErr;
            decoded.resize(at + size_t(frame->nb_samples) * channels);
            uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(decoded.data() + at)};
            int n = swr_convert(swr, dst, frame->nb_samples,
                                const_cast<const uint8_t**>(frame->extended_data),
                                frame->nb_samples);
            decoded.resize(at + size_t(std::max(n, 0)) * channels);
            av_frame_unref(frame.get());
        }
        return noErr;
    };
    int fd = -1;
    std::string openPath;
    for (size_t r = 0; r < media.runs.size() && !err; ++r) {
        const qt::SampleRun& run = media.runs[r];
        if (run.descIndex == 0 || run.descIndex > media.descriptions.size())
            continue;
        uint16_t ref = media.descriptions[run.descIndex - 1].dataRefIndex;
        if (ref == 0 || ref > media.dataRefs.size()) {
            err = badDataRefIndex;
            break;
        }
        if (media.dataRefs[ref - 1] != openPath) {
            if (fd >= 0)
                ::close(fd);
            openPath = media.dataRefs[ref - 1];
            fd = ::open(openPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                err = couldNotResolveDataRef;
                break;
            }
        }
        struct stat st;
        uint64_t fileSize = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
        for (uint32_t k = 0; k < run.count && !err; ++k) {
            uint64_t offset = run.offset + uint64_t(k) * run.size;
            if (offset > fileSize || run.size > fileSize - offset) {
                err = badPublicMovieAtom;
                break;
            }
            bytes.assign(size_t(run.size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            if (::pread(fd, bytes.data(), run.size, off_t(offset)) != ssize_t(run.size)) {
                err = ioErr;
                break;
            }
            packet->data = bytes.data();
            packet->size = int(run.size);
            int sent = avcodec_send_packet(ctx.get(), packet.get());
            packet->data = nullptr;
            packet->size = 0;
            if (sent == AVERROR(EAGAIN)) {
                err = take();
                --k; // again, now that the decoder has room
                continue;
            }
            if (!err)
                err = take(); // a damaged packet is skipped
        }
    }
    if (fd >= 0)
        ::close(fd);
    if (!err && avcodec_send_packet(ctx.get(), nullptr) == 0)
        err = take();
    swr_free(&swr);
    if (err)
        return err;
    if (channels == 0)
        return cantFindHandler; // nothing decoded
    fmt.channels = channels;
    fmt.rate = rate;

    // The edits, as for uncompressed sound.
    int64_t total = qt::convertTime(end, movie.timeScale, rate);
    if (total < 0 || total * channels > kMaxSoundSamples)
        return memFullErr;
    out.assign(size_t(total * channels), 0.0f);
    int64_t available = int64_t(decoded.size()) / channels;
    int64_t firstMedia = media.runStart.empty() ? 0 : media.runStart.front();
    int64_t t = 0;
    for (const qt::Edit& e : track.edits.edits()) {
        int64_t at = qt::convertTime(t, movie.timeScale, rate);
        int64_t length = qt::convertTime(e.duration, movie.timeScale, rate);
        t += e.duration;
        if (e.mediaTime < 0)
            continue;
        int64_t from = qt::convertTime(e.mediaTime - firstMedia, media.timeScale, rate);
        for (int64_t i = 0; i < length; ++i) {
            if (at + i >= total || from + i >= available)
                break;
            if (from + i < 0)
                continue;
            std::memcpy(out.data() + (at + i) * channels, decoded.data() + (from + i) * channels,
                        sizeof(float) * size_t(channels));
        }
    }
    return noErr;
}

// One sound track as interleaved float samples at its own rate, from movie time 0 to `end`.
OSErr readSoundTrack(const qt::Movie& movie, const qt::Track& track, int64_t end, PcmFormat& fmt,
                     std::vector<float>& out)
{
    const qt::Media& media = track.media;
    if (media.descriptions.empty())
        return cantFindHandler;
    if (!pcmFormat(media.descriptions.front(), fmt))
        return decodeSoundTrack(movie, track, end, fmt, out);
    for (const auto& d : media.descriptions) {
        PcmFormat other;
        if (!pcmFormat(d, other) || other.fmt != fmt.fmt || other.channels != fmt.channels ||
            other.bytes != fmt.bytes || other.bigEndian != fmt.bigEndian)
            return cantFindHandler;
    }
    const bool signed8 = !fmt.unsigned8;
    const int ch = fmt.channels;
    const int64_t frameBytes = int64_t(fmt.bytes) * ch;
    int64_t total = qt::convertTime(end, movie.timeScale, fmt.rate);
    if (total < 0 || total * ch > kMaxSoundSamples)
        return memFullErr;
    out.assign(size_t(total * ch), 0.0f);

    std::vector<uint8_t> bytes;
    int64_t t = 0; // movie time at the edit's start
    for (const qt::Edit& e : track.edits.edits()) {
        int64_t editStart = qt::convertTime(t, movie.timeScale, fmt.rate);
        t += e.duration;
        if (e.mediaTime < 0 || editStart >= total)
            continue;
        int64_t mediaFrom = e.mediaTime;
        int64_t mediaTo = mediaFrom + qt::convertTime(e.duration, movie.timeScale, media.timeScale);
        for (size_t r = 0; r < media.runs.size(); ++r) {
            const qt::SampleRun& run = media.runs[r];
            if (run.duration == 0 || run.size == 0 || int64_t(run.size) % frameBytes != 0)
                continue;
            int64_t runStart = media.runStart[r];
            int64_t runEnd = runStart + int64_t(run.count) * run.duration;
            int64_t from = std::max(mediaFrom, runStart), to = std::min(mediaTo, runEnd);
            if (from >= to)
                continue;
            int64_t k0 = (from - runStart + run.duration - 1) / run.duration;
            int64_t k1 = (to - runStart + run.duration - 1) / run.duration;
            if (k1 <= k0 || run.descIndex == 0 || run.descIndex > media.descriptions.size())
                continue;
            uint16_t ref = media.descriptions[run.descIndex - 1].dataRefIndex;
            if (ref == 0 || ref > media.dataRefs.size())
                return badDataRefIndex;
            int fd = ::open(media.dataRefs[ref - 1].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return couldNotResolveDataRef;
            uint64_t offset = run.offset + uint64_t(k0) * run.size;
            uint64_t length = uint64_t(k1 - k0) * run.size;
            struct stat st;
            bool inFile = ::fstat(fd, &st) == 0 && offset <= uint64_t(st.st_size) &&
                length <= uint64_t(st.st_size) - offset;
            OSErr err = inFile ? noErr : badPublicMovieAtom;
            if (!err) {
                try {
                    bytes.resize(size_t(length));
                } catch (const std::bad_alloc&) {
                    err = memFullErr;
                }
            }
            for (size_t got = 0; !err && got < length;) {
                ssize_t n = ::pread(fd, bytes.data() + got, length - got, off_t(offset + got));
                if (n <= 0)
                    err = ioErr;
                else
                    got += size_t(n);
            }
            ::close(fd);
            if (err)
                return err;
            // Media time (sample k) to output position: the edit's start plus the time into it.
            int64_t frames = int64_t(length) / frameBytes;
            int64_t firstMedia = runStart + k0 * run.duration;
            int64_t outPos = editStart +
                qt::convertTime(firstMedia - mediaFrom, media.timeScale, fmt.rate);
            for (int64_t i = 0; i < frames; ++i) {
                int64_t pos = outPos + i;
                if (pos < 0)
                    continue;
                if (pos >= total)
                    break;
                const uint8_t* p = bytes.data() + i * frameBytes;
                for (int c = 0; c < ch; ++c)
                    out[size_t(pos * ch + c)] = sampleValue(p + c * fmt.bytes, fmt, signed8);
            }
        }
    }
    return noErr;
}

// Every enabled sound track, resampled to the output rate and channels and mixed.
OSErr mixSound(const qt::Movie& movie, int outRate, const AVChannelLayout& outLayout,
               std::vector<float>& mix, int64_t& frames)
{
    int64_t end = movie.duration();
    frames = qt::convertTime(end, movie.timeScale, outRate);
    const int outCh = outLayout.nb_channels;
    if (frames * outCh > kMaxSoundSamples)
        return memFullErr;
    mix.assign(size_t(frames * outCh), 0.0f);
    for (const auto& t : movie.tracks) {
        if (!t->enabled || t->media.handler != qt::fourcc("soun"))
            continue;
        PcmFormat fmt;
        std::vector<float> in;
        if (OSErr err = readSoundTrack(movie, *t, end, fmt, in))
            return err;
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, fmt.channels);
        SwrContext* swr = nullptr;
        AVChannelLayout layout = outLayout;
        if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLT, outRate, &inLayout,
                                AV_SAMPLE_FMT_FLT, fmt.rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            return cantFindHandler;
        }
        int64_t inFrames = int64_t(in.size()) / fmt.channels;
        int64_t room = swr_get_out_samples(swr, int(std::min<int64_t>(inFrames, INT32_MAX))) + 64;
        std::vector<float> res(size_t(room * outCh));
        uint8_t* outp[1] = {reinterpret_cast<uint8_t*>(res.data())};
        const uint8_t* inp[1] = {reinterpret_cast<const uint8_t*>(in.data())};
        int got = swr_convert(swr, outp, int(room), inp, int(inFrames));
        int64_t have = std::max(got, 0);
        // The resampler's delay: flush what it still holds.
        while (have < room) {
            uint8_t* more[1] = {reinterpret_cast<uint8_t*>(res.data() + have * outCh)};
            int n = swr_convert(swr, more, int(room - have), nullptr, 0);
            if (n <= 0)
                break;
            have += n;
        }
        swr_free(&swr);
        int64_t n = std::min(have, frames) * outCh;
        for (int64_t i = 0; i < n; ++i)
            mix[size_t(i)] += res[size_t(i)];
    }
    for (float& s : mix)
        s = std::clamp(s, -1.0f, 1.0f);
    return noErr;
}

bool hasSound(const qt::Movie& movie, int& rate, int& channels)
{
    for (const auto& t : movie.tracks) {
        if (!t->enabled || t->media.handler != qt::fourcc("soun") || t->media.descriptions.empty())
            continue;
        PcmFormat f;
        if (pcmFormat(t->media.descriptions.front(), f)) {
            rate = f.rate;
            channels = f.channels;
        } else {
            // Compressed: the description's own rate and channels until the decoder says more.
            const auto& b = t->media.descriptions.front().body;
            rate = b.size() >= 20 ? int(((uint32_t(b[16]) << 24) | (uint32_t(b[17]) << 16)) >> 16)
                                  : 0;
            channels = b.size() >= 20 ? (b[8] << 8) | b[9] : 0;
            if (rate <= 0)
                rate = 44100;
            if (channels <= 0)
                channels = 2;
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Writing

struct Output {
    AVFormatContext* oc = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* soundFrame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    bool opened = false;

    ~Output()
    {
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        av_frame_free(&frame);
        av_frame_free(&soundFrame);
        av_packet_free(&packet);
        sws_freeContext(sws);
        if (oc) {
            if (opened)
                avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    }

    // Sends a frame (or null to drain) and writes every packet that comes out.
    int encode(AVCodecContext* ctx, AVStream* stream, const AVFrame* f)
    {
        int r = avcodec_send_frame(ctx, f);
        if (r < 0)
            return r;
        for (;;) {
            r = avcodec_receive_packet(ctx, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return r;
            av_packet_rescale_ts(packet, ctx->time_base, stream->time_base);
            packet->stream_index = stream->index;
            r = av_interleaved_write_frame(oc, packet);
            if (r < 0)
                return r;
        }
    }
};

struct VideoCodec {
    AVCodecID id;
    const char* encoder; // by name when not the default encoder of the id
    AVPixelFormat pixels;
    AVPixelFormat pixelsWithAlpha;
};

VideoCodec videoCodecFor(OSType code)
{
    switch (code) {
    case 0x6A706567: // 'jpeg'
        return {AV_CODEC_ID_MJPEG, nullptr, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P};
    case 0x706E6720: // 'png '
        return {AV_CODEC_ID_PNG, nullptr, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGBA};
    case 0x726C6520: // 'rle '
        return {AV_CODEC_ID_QTRLE, nullptr, AV_PIX_FMT_RGB24, AV_PIX_FMT_ARGB};
    default: // 'avc1'
        return {AV_CODEC_ID_H264, "libx264", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P};
    }
}

// Spatial quality to the H.264 encoder's constant rate factor.
int crfFor(uint32_t quality)
{
    if (quality >= codecLosslessQuality)
        return 0;
    return std::clamp(51 - int(quality) * 28 / int(codecNormalQuality), 0, 51);
}

// Spatial quality to a JPEG quantiser scale (1 finest .. 31 coarsest).
int qscaleFor(uint32_t quality)
{
    return std::clamp(31 - int(quality) * 30 / int(codecLosslessQuality), 1, 31);
}

int openVideo(Output& out, const ExportSettings& s, int width, int height, AVRational rate)
{
    VideoCodec vc = videoCodecFor(s.videoCodec);
    const AVCodec* codec = vc.encoder ? avcodec_find_encoder_by_name(vc.encoder)
                                      : avcodec_find_encoder(vc.id);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    out.video = avcodec_alloc_context3(codec);
    if (!out.video)
        return AVERROR(ENOMEM);
    AVCodecContext* c = out.video;
    c->width = width;
    c->height = height;
    c->pix_fmt = s.depth == 32 ? vc.pixelsWithAlpha : vc.pixels;
    c->time_base = av_inv_q(rate);
    c->framerate = rate;
    c->thread_count = 0;
    if (s.keyFrameRate > 0)
        c->gop_size = s.keyFrameRate;
    if (vc.id == AV_CODEC_ID_MJPEG) {
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * qscaleFor(s.spatialQuality);
        c->color_range = AVCOL_RANGE_JPEG;
    }
    if (vc.id == AV_CODEC_ID_H264)
        av_opt_set_int(c->priv_data, "crf", crfFor(s.spatialQuality), 0);
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(c, codec, nullptr);
    if (r < 0)
        return r;
    out.videoStream = avformat_new_stream(out.oc, nullptr);
    if (!out.videoStream)
        return AVERROR(ENOMEM);
    out.videoStream->time_base = c->time_base;
    out.videoStream->avg_frame_rate = rate;
    r = avcodec_parameters_from_context(out.videoStream->codecpar, c);
    if (r < 0)
        return r;
    out.frame = av_frame_alloc();
    if (!out.frame)
        return AVERROR(ENOMEM);
    out.frame->format = c->pix_fmt;
    out.frame->width = width;
    out.frame->height = height;
    return av_frame_get_buffer(out.frame, 0);
}

int openAudio(Output& out, const ExportSettings& s, int rate, const AVChannelLayout& layout)
{
    AVCodecID id = s.soundFormat == 0x74776F73 ? AV_CODEC_ID_PCM_S16BE
        : s.soundFormat == 0x736F7774          ? AV_CODEC_ID_PCM_S16LE
                                               : AV_CODEC_ID_AAC;
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    out.audio = avcodec_alloc_context3(codec);
    if (!out.audio)
        return AVERROR(ENOMEM);
    AVCodecContext* c = out.audio;
    c->sample_rate = rate;
    av_channel_layout_copy(&c->ch_layout, &layout);
    c->sample_fmt = id == AV_CODEC_ID_AAC ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    c->time_base = AVRational{1, rate};
    if (id == AV_CODEC_ID_AAC)
        c->bit_rate = 64000 * layout.nb_channels;
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(c, codec, nullptr);
    if (r < 0)
        return r;
    out.audioStream = avformat_new_stream(out.oc, nullptr);
    if (!out.audioStream)
        return AVERROR(ENOMEM);
    out.audioStream->time_base = c->time_base;
    r = avcodec_parameters_from_context(out.audioStream->codecpar, c);
    if (r < 0)
        return r;
    out.soundFrame = av_frame_alloc();
    if (!out.soundFrame)
        return AVERROR(ENOMEM);
    out.soundFrame->format = c->sample_fmt;
    out.soundFrame->sample_rate = rate;
    av_channel_layout_copy(&out.soundFrame->ch_layout, &layout);
    out.soundFrame->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
    return av_frame_get_buffer(out.soundFrame, 0);
}

// Encodes the mixed sound from *pos up to `until` (sample frames); at the end, a shorter last
// frame carries the rest.
int writeSound(Output& out, const std::vector<float>& mix, int64_t total, int64_t& pos,
               int64_t until)
{
    AVCodecContext* c = out.audio;
    const int ch = c->ch_layout.nb_channels;
    const int chunk = c->frame_size > 0 ? c->frame_size : 1024;
    until = std::min(until, total);
    while (pos < until && (until - pos >= chunk || until == total)) {
        int n = int(std::min<int64_t>(chunk, total - pos));
        int r = av_frame_make_writable(out.soundFrame);
        if (r < 0)
            return r;
        out.soundFrame->nb_samples = n;
        const float* src = mix.data() + pos * ch;
        if (c->sample_fmt == AV_SAMPLE_FMT_FLTP) {
            for (int k = 0; k < ch; ++k) {
                auto* dst = reinterpret_cast<float*>(out.soundFrame->data[k]);
                for (int i = 0; i < n; ++i)
                    dst[i] = src[i * ch + k];
            }
        } else {
            auto* dst = reinterpret_cast<int16_t*>(out.soundFrame->data[0]);
            for (int i = 0; i < n * ch; ++i)
                dst[i] = int16_t(std::lrint(std::clamp(src[i] * 32768.0f, -32768.0f, 32767.0f)));
        }
        out.soundFrame->pts = pos;
        r = out.encode(c, out.audioStream, out.soundFrame);
        if (r < 0)
            return r;
        pos += n;
    }
    return 0;
}

// Tells the progress procedure; its non-zero answer stops the conversion.
OSErr progress(const qt::ProgressProc& p, Movie m, short message, double share)
{
    if (!p.proc)
        return noErr;
    return p.proc(m, message, progressOpExportMovie, Fixed(std::lround(share * 65536.0)), p.refcon);
}

OSErr fail(OSErr err)
{
    qt::reportMoviesError(err);
    return err;
}

struct Conversion {
    Movie movie;
    const qt::Movie& model;
    ExportSettings settings;
    std::string temp;
    qt::ProgressProc proc;
};

OSErr run(Conversion& cv)
{
    // FFmpeg writes nothing to standard error on the exporter's behalf: the caller's standard error
    // carries its own lines.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    const qt::Movie& model = cv.model;
    const ExportSettings& s = cv.settings;
    std::shared_ptr<qtkit::QTMovie> picture;
    bool video = std::any_of(model.tracks.begin(), model.tracks.end(), [](const auto& t) {
        return t->enabled && t->media.handler == qt::fourcc("vide");
    });
    if (video) {
        picture = qtkit::QTMovie::movieWithModel(cloneMovie(model, nullptr));
        if (!picture)
            return badPublicMovieAtom;
    }
    int soundRate = 0, soundChannels = 0;
    bool sound = s.soundFormat != kExportNoSound && hasSound(model, soundRate, soundChannels);
    if (!video && !sound)
        return invalidMovie; // nothing to export
    const int64_t duration = model.duration();
    const double seconds = double(duration) / model.timeScale;

    Output out;
    int r = avformat_alloc_output_context2(&out.oc, nullptr, "mov", cv.temp.c_str());
    if (r < 0 || !out.oc)
        return memFullErr;
    out.packet = av_packet_alloc();
    if (!out.packet)
        return memFullErr;

    // Picture: size and rate from the settings, else from the source.
    int width = s.width, height = s.height;
    double rate = s.frameRate > 0 ? s.frameRate / 65536.0 : sourceFrameRate(model);
    AVRational rational = av_d2q(rate, 1000000);
    int64_t frames = 0;
    if (video) {
        if (width == 0 || height == 0) {
            qtkit::NSSize size = picture->naturalSize();
            width = int(size.width);
            height = int(size.height);
        }
        if (videoCodecFor(s.videoCodec).pixels == AV_PIX_FMT_YUV420P) {
            width &= ~1; // 4:2:0 pictures have even sizes
            height &= ~1;
        }
        if (width <= 0 || height <= 0)
            return invalidMovie;
        double exact = seconds * av_q2d(rational);
        frames = int64_t(std::ceil(exact - 1e-6));
        if (int r2 = openVideo(out, s, width, height, rational))
            return r2 == AVERROR_ENCODER_NOT_FOUND ? OSErr(cantFindHandler) : avErr(r2);
    }

    // Sound: the mix, at the settings' rate and channels or the source's.
    std::vector<float> mix;
    int64_t soundFrames = 0, soundPos = 0;
    if (sound) {
        int outRate = s.sampleRate ? int(s.sampleRate >> 16) : soundRate;
        int outCh = s.channels ? s.channels : std::min(soundChannels, 8);
        AVChannelLayout layout;
        av_channel_layout_default(&layout, outCh);
        if (OSErr err = mixSound(model, outRate, layout, mix, soundFrames))
            return err;
        if (int r2 = openAudio(out, s, outRate, layout))
            return r2 == AVERROR_ENCODER_NOT_FOUND ? OSErr(cantFindHandler) : avErr(r2);
    }

    r = avio_open(&out.oc->pb, cv.temp.c_str(), AVIO_FLAG_WRITE);
    if (r < 0)
        return avErr(r);
    out.opened = true;
    r = avformat_write_header(out.oc, nullptr);
    if (r < 0)
        return avErr(r);

    if (OSErr err = progress(cv.proc, cv.movie, movieProgressOpen, 0))
        return err;
    if (OSErr err = progress(cv.proc, cv.movie, movieProgressUpdatePercent, 0))
        return err;
    long reported = 0;
    int64_t steps = video ? frames : (soundFrames + 1023) / 1024;
    auto advance = [&](int64_t done) -> OSErr {
        long percent = steps > 0 ? long(done * 100 / steps) : 100;
        if (percent <= reported)
            return noErr;
        reported = percent;
        return progress(cv.proc, cv.movie, movieProgressUpdatePercent,
                        steps > 0 ? double(done) / steps : 1.0);
    };

    if (video) {
        const AVCodecContext* c = out.video;
        for (int64_t i = 0; i < frames; ++i) {
            // The frame that shows at the middle of the output frame's span.
            int64_t t = int64_t(std::floor((2.0 * i + 1) * model.timeScale / (2.0 * rate)));
            t = std::min(t, duration - 1);
            qtkit::QTTime at{t, model.timeScale, 0};
            if (av_frame_make_writable(out.frame) < 0)
                return memFullErr;
            // A picture that is the whole frame goes to the encoder's format in one step;
            // anything else is drawn by the reader first.
            if (const AVFrame* plain = picture->plainPictureAtTime(at)) {
                out.sws = sws_getCachedContext(out.sws, plain->width, plain->height,
                                               AVPixelFormat(plain->format), c->width, c->height,
                                               c->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
                if (!out.sws)
                    return memFullErr;
                sws_scale(out.sws, plain->data, plain->linesize, 0, plain->height, out.frame->data,
                          out.frame->linesize);
            } else {
                auto image = picture->frameImageAtTime(at);
                if (!image)
                    return couldNotResolveDataRef; // a picture that should show cannot be read
                AVPixelFormat from = image->channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
                out.sws = sws_getCachedContext(out.sws, image->width, image->height, from, c->width,
                                               c->height, c->pix_fmt, SWS_BICUBIC, nullptr, nullptr,
                                               nullptr);
                if (!out.sws)
                    return memFullErr;
                const uint8_t* src[4] = {image->pixels.data(), nullptr, nullptr, nullptr};
                int stride[4] = {image->width * image->channels, 0, 0, 0};
                sws_scale(out.sws, src, stride, 0, image->height, out.frame->data,
                          out.frame->linesize);
            }
            out.frame->pts = i;
            if ((r = out.encode(out.video, out.videoStream, out.frame)) < 0)
                return avErr(r);
            if (sound) {
                int64_t until = int64_t(
                    std::llround(double(i + 1) / rate * out.audio->sample_rate));
                if ((r = writeSound(out, mix, soundFrames, soundPos, until)) < 0)
                    return avErr(r);
            }
            if (OSErr err = advance(i + 1))
                return err;
        }
        if ((r = out.encode(out.video, out.videoStream, nullptr)) < 0)
            return avErr(r);
    }
    if (sound) {
        while (soundPos < soundFrames) {
            if ((r = writeSound(out, mix, soundFrames, soundPos, soundPos + 1024)) < 0)
                return avErr(r);
            if (!video)
                if (OSErr err = advance((soundPos + 1023) / 1024))
                    return err;
        }
        if ((r = out.encode(out.audio, out.audioStream, nullptr)) < 0)
            return avErr(r);
    }
    if (OSErr err = advance(steps))
        return err;
    r = av_write_trailer(out.oc);
    if (r < 0)
        return avErr(r);
    r = avio_closep(&out.oc->pb);
    out.opened = false;
    if (r < 0)
        return avErr(r);
    return progress(cv.proc, cv.movie, movieProgressClose, 1.0);
}

} // namespace

OSErr ConvertMovieToFile(Movie theMovie, Track onlyTrack, const FSSpec* outputFile,
                         OSType /*fileType*/, OSType /*creator*/, ScriptCode /*scriptTag*/,
                         short* resID, long /*flags*/, ComponentInstance userComp)
{
    if (resID)
        *resID = movieInDataForkResID;
    qt::Movie* model = movieModel(theMovie);
    if (!model)
        return fail(invalidMovie);
    if (!outputFile)
        return fail(paramErr);
    ExportSettings settings;
    if (userComp && !MovieExportGetSettings(userComp, &settings))
        return fail(badComponentType);
    OSErr err = noErr;
    std::string path = FSSpecToPath(*outputFile, &err);
    if (err)
        return fail(err);

    // No output may replace one of the files the movie's samples come from.
    for (const auto& t : model->tracks)
        for (const std::string& ref : t->media.dataRefs)
            if (sameFile(ref, path))
                return fail(dupFNErr);

    qt::Movie source;
    try {
        source = cloneMovie(*model, trackModel(onlyTrack));
    } catch (const std::bad_alloc&) {
        return fail(memFullErr);
    }

    // Written beside the output under a temporary name, then renamed over it once complete.
    std::string temp;
    int fd = qt::createFileBeside(path, temp);
    if (fd < 0)
        return fail(errno == ENOENT       ? OSErr(dirNFErr)
                        : errno == EACCES ? OSErr(permErr)
                                          : OSErr(ioErr));
    ::close(fd);
    addPending(temp);

    Conversion cv{theMovie, source, settings, temp, qt::movieProgressProc(theMovie)};
    try {
        err = run(cv);
    } catch (const std::bad_alloc&) {
        err = memFullErr;
    }
    bool renamed = false;
    if (err == noErr) {
        renamed = ::rename(temp.c_str(), path.c_str()) == 0;
        if (!renamed)
            err = errno == EACCES ? OSErr(permErr)
                : errno == EISDIR ? OSErr(dupFNErr)
                                  : OSErr(ioErr);
    }
    endPending(temp, renamed);
    if (err)
        return fail(err);
    return noErr;
}
