#include "sound_mix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "quicktime/atoms.h"

namespace qt {

namespace {

// Sample frames of a track read, decoded or resampled at a time.
constexpr int kWindow = 4096;
// Apple Lossless's usual frame length: a track of one short packet still declares it.
constexpr uint32_t kAlacDefaultFrameLength = 4096;
// An 'alac' atom's payload: version and flags, then the decoder's 24-byte configuration.
constexpr size_t kAlacPayload = 28;

// Rate and channels from a sound description's fields; a version 2 description keeps the real
// ones (the rate as a double) after its version 0 fields. False when the fields are not there.
bool descriptionRateChannels(const std::vector<uint8_t>& b, int& rate, int& channels)
{
    if (b.size() < 20)
        return false;
    channels = be16(&b[8]);
    rate = int(be32(&b[16]) >> 16);
    if (be16(&b[0]) != 2)
        return true;
    if (b.size() < 56)
        return false;
    uint64_t bits = (uint64_t(be32(&b[24])) << 32) | be32(&b[28]);
    double real;
    std::memcpy(&real, &bits, sizeof real);
    uint32_t count = be32(&b[32]);
    if (!(real >= 1 && real <= 1e6) || count == 0 || count > 64)
        return false;
    rate = int(real);
    channels = int(count);
    return true;
}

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
std::optional<AtomView> soundExtension(const std::vector<uint8_t>& b, FourCC type)
{
    int version = b.size() >= 2 ? be16(&b[0]) : 0;
    size_t at = version == 2 ? 56 : version == 1 ? 36 : 20;
    if (b.size() <= at)
        return std::nullopt;
    auto atoms = parseAtoms(b.data() + at, b.size() - at);
    if (!atoms)
        return std::nullopt;
    if (auto found = findAtom(*atoms, type))
        return found;
    if (auto wave = findAtom(*atoms, fourcc("wave")))
        if (auto inner = children(*wave))
            return findAtom(*inner, type);
    return std::nullopt;
}

bool pcmFormat(const SampleDescription& d, PcmFormat& out)
{
    const auto& b = d.body;
    if (!descriptionRateChannels(b, out.rate, out.channels))
        return false;
    int bits = be16(&b[10]);
    std::string f = fourccText(d.format);
    int version = be16(&b[0]);
    if (version == 2) {
        // Version 2: the sample layout follows the rate and channels.
        if (f != "lpcm")
            return false;
        uint32_t bitsPerChannel = be32(&b[40]), flags = be32(&b[44]);
        const uint32_t isFloat = 1, isBigEndian = 2, isSignedInteger = 4;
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
    if (f == "sowt" && (bits == 16 || bits == 8)) {
        // 8-bit 'sowt' samples are signed, as 'twos' ones are (byte order means nothing there).
        out.fmt = bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_U8;
        out.unsigned8 = false;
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
        auto enda = soundExtension(b, fourcc("enda"));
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

// Apple Lossless: FFmpeg's decoder takes the 'alac' atom whole, as the description (or its 'wave'
// atom) holds it: size, type, version and flags, then the 24 bytes of the encoder's settings
// (frame length, compatible version, bit depth, three Rice parameters, channels, maximum run,
// maximum frame bytes, average bit rate, sample rate). Empty when the atom is missing or too short
// to hold them, or when its frame length, which the decoder allocates for, is larger than any
// sample of the track.
std::vector<uint8_t> alacConfig(const Media& media, const std::vector<uint8_t>& body, int rate)
{
    auto alac = soundExtension(body, fourcc("alac"));
    if (!alac || alac->size < kAlacPayload)
        return {};
    uint32_t frameLength = be32(alac->payload + 4);
    uint32_t longest = 0;
    for (const SampleRun& run : media.runs)
        longest = std::max(longest, run.duration);
    int64_t longestFrames = convertTime(longest, media.timeScale,
                                        rate > 0 ? rate : media.timeScale);
    if (frameLength > std::max<int64_t>(kAlacDefaultFrameLength, longestFrames + 1))
        return {};
    AtomWriter w;
    w.begin(fourcc("alac"));
    w.bytes(alac->payload, kAlacPayload);
    w.end();
    return std::move(w.data());
}

// How a version 1 sound description groups compressed sound into packets: samples per packet and
// bytes per packet for all channels (its "bytes per frame"). Zero when it does not say.
struct PacketLayout {
    uint32_t frames = 0;
    uint32_t bytes = 0;
};

PacketLayout packetLayout(const std::vector<uint8_t>& b)
{
    if (b.size() < 36 || be16(&b[0]) != 1)
        return {};
    PacketLayout p{be32(&b[20]), be32(&b[28])};
    return p.frames > 0 && p.bytes > 0 ? p : PacketLayout{};
}

// The data reference files a track reads, one open at a time.
class DataFile {
public:
    ~DataFile() { close(); }

    // Opens the file of a run's description; badDataRefIndex or couldNotResolveDataRef.
    OSErr open(const Media& media, uint32_t descIndex)
    {
        uint16_t ref = media.descriptions[descIndex - 1].dataRefIndex;
        if (ref == 0 || ref > media.dataRefs.size())
            return badDataRefIndex;
        const std::string& path = media.dataRefs[ref - 1];
        if (fd_ >= 0 && path == path_)
            return noErr;
        close();
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return couldNotResolveDataRef;
        path_ = path;
        struct stat st;
        size_ = ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
        return noErr;
    }
    // Whether the open file holds the byte range.
    bool holds(uint64_t offset, uint64_t length) const
    {
        return offset <= size_ && length <= size_ - offset;
    }
    OSErr read(uint8_t* to, uint64_t offset, size_t length) const
    {
        for (size_t got = 0; got < length;) {
            ssize_t n = ::pread(fd_, to + got, length - got, off_t(offset + got));
            if (n <= 0)
                return ioErr;
            got += size_t(n);
        }
        return noErr;
    }

private:
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::string path_;
    uint64_t size_ = 0;
};

} // namespace

// One sound track as interleaved float frames at its own rate, from movie time 0 to the movie's
// end (`total` frames), through its edits; asked for consecutive ranges.
struct SoundTrackReader {
    virtual ~SoundTrackReader() { swr_free(&resampler); }
    // Writes frames [from, from + count) of the track; silence where it shows nothing.
    virtual OSErr fill(int64_t from, int count, float* out) = 0;

    int rate = 0;
    int channels = 0;
    int64_t total = 0;

    // Resampling into the mix: the track's frames go through the resampler a window at a time, and
    // what comes out waits in `ready` until the mix takes it.
    OSErr startResampling(int outRate, const AVChannelLayout& outLayout)
    {
        AVChannelLayout inLayout, layout = outLayout;
        av_channel_layout_default(&inLayout, channels);
        if (swr_alloc_set_opts2(&resampler, &layout, AV_SAMPLE_FMT_FLT, outRate, &inLayout,
                                AV_SAMPLE_FMT_FLT, rate, 0, nullptr) < 0 ||
            swr_init(resampler) < 0)
            return cantFindHandler;
        outChannels = outLayout.nb_channels;
        return noErr;
    }

    // Adds the track's next `count` output frames to `mix`.
    OSErr addTo(float* mix, int count)
    {
        while (readyFrames() < count && !flushed) {
            ready.erase(ready.begin(), ready.begin() + readyStart * outChannels);
            readyStart = 0;
            int in = int(std::min<int64_t>(kWindow, total - position));
            if (in > 0) {
                input.resize(size_t(in) * channels);
                if (OSErr err = fill(position, in, input.data()))
                    return err;
                position += in;
            }
            int room = swr_get_out_samples(resampler, std::max(in, 0)) + 64;
            size_t had = ready.size();
            ready.resize(had + size_t(room) * outChannels);
            uint8_t* to[1] = {reinterpret_cast<uint8_t*>(ready.data() + had)};
            const uint8_t* from[1] = {reinterpret_cast<const uint8_t*>(input.data())};
            // Once the track has given every frame, what the resampler still holds comes out.
            int got = in > 0 ? swr_convert(resampler, to, room, from, in)
                             : swr_convert(resampler, to, room, nullptr, 0);
            ready.resize(had + size_t(std::max(got, 0)) * outChannels);
            if (in <= 0 && got <= 0)
                flushed = true;
        }
        int n = int(std::min<int64_t>(count, readyFrames()));
        const float* src = ready.data() + readyStart * outChannels;
        for (size_t i = 0; i < size_t(n) * outChannels; ++i)
            mix[i] += src[i];
        readyStart += size_t(n);
        return noErr;
    }

private:
    int64_t readyFrames() const { return int64_t(ready.size() / outChannels - readyStart); }

    SwrContext* resampler = nullptr;
    int outChannels = 1;
    int64_t position = 0; // next track frame to resample
    bool flushed = false;
    std::vector<float> input, ready;
    size_t readyStart = 0; // frames of `ready` already mixed
};

namespace {

// Uncompressed sound: each window's frames read straight from the data references.
class PcmTrack : public SoundTrackReader {
public:
    PcmTrack(const Media& media, const PcmFormat& fmt) : media_(media), fmt_(fmt)
    {
        rate = fmt.rate;
        channels = fmt.channels;
    }

    OSErr open(const Movie& movie, const Track& track, int64_t end)
    {
        for (const auto& d : media_.descriptions) {
            PcmFormat other;
            if (!pcmFormat(d, other) || other.fmt != fmt_.fmt || other.channels != fmt_.channels ||
                other.bytes != fmt_.bytes || other.bigEndian != fmt_.bigEndian)
                return cantFindHandler;
        }
        frameBytes_ = int64_t(fmt_.bytes) * channels;
        total = std::max<int64_t>(0, convertTime(end, movie.timeScale, rate));
        int64_t t = 0; // movie time at the edit's start
        for (const Edit& e : track.edits.edits()) {
            int64_t start = convertTime(t, movie.timeScale, rate);
            t += e.duration;
            if (e.mediaTime < 0 || start >= total)
                continue;
            Span span;
            span.start = start;
            span.mediaFrom = e.mediaTime;
            span.mediaTo = e.mediaTime + convertTime(e.duration, movie.timeScale, media_.timeScale);
            // The last run that starts at or before the edit's media time.
            auto after = std::upper_bound(media_.runStart.begin(), media_.runStart.end(),
                                          span.mediaFrom);
            span.run = after == media_.runStart.begin()
                ? 0
                : size_t(after - media_.runStart.begin() - 1);
            spans_.push_back(span);
        }
        return noErr;
    }

    // Every edit writes its runs' frames in order from its start; where edits overlap, the later
    // one's frames stand. A window repeats those writes that fall inside it.
    OSErr fill(int64_t from, int count, float* out) override
    {
        std::fill(out, out + size_t(count) * channels, 0.0f);
        const int64_t to = from + count;
        while (first_ < spans_.size() && spans_[first_].run >= media_.runs.size())
            ++first_;
        for (size_t e = first_; e < spans_.size() && spans_[e].start < to; ++e)
            if (OSErr err = fillSpan(spans_[e], from, to, out))
                return err;
        return noErr;
    }

private:
    struct Span {
        int64_t start = 0;                  // frame at which the edit starts
        int64_t mediaFrom = 0, mediaTo = 0; // the media time it shows
        size_t run = 0; // its first run that may still write a frame in a later window
    };

    OSErr fillSpan(Span& span, int64_t from, int64_t to, float* out)
    {
        const bool signed8 = !fmt_.unsigned8;
        for (size_t r = span.run; r < media_.runs.size(); ++r) {
            const SampleRun& run = media_.runs[r];
            const int64_t runStart = media_.runStart[r];
            if (runStart >= span.mediaTo) {
                if (r == span.run)
                    span.run = media_.runs.size(); // the edit is done
                return noErr;
            }
            int64_t writtenTo = 0; // the frame after the last one this run writes
            if (run.duration != 0 && run.size != 0 && int64_t(run.size) % frameBytes_ == 0 &&
                run.descIndex != 0 && run.descIndex <= media_.descriptions.size()) {
                int64_t runEnd = runStart + int64_t(run.count) * run.duration;
                int64_t mediaFrom = std::max(span.mediaFrom, runStart);
                int64_t mediaTo = std::min(span.mediaTo, runEnd);
                int64_t k0 = (mediaFrom - runStart + run.duration - 1) / run.duration;
                int64_t k1 = (mediaTo - runStart + run.duration - 1) / run.duration;
                if (mediaFrom < mediaTo && k1 > k0) {
                    if (OSErr err = file_.open(media_, run.descIndex))
                        return err;
                    uint64_t offset = run.offset + uint64_t(k0) * run.size;
                    uint64_t length = uint64_t(k1 - k0) * run.size;
                    if (!file_.holds(offset, length))
                        return badPublicMovieAtom;
                    int64_t frames = int64_t(length) / frameBytes_;
                    // Media time (sample k0) to frame: the edit's start plus the time into it.
                    int64_t at = span.start +
                        convertTime(runStart + k0 * run.duration - span.mediaFrom, media_.timeScale,
                                    rate);
                    if (at >= to)
                        return noErr; // this run and the later ones start in a later window
                    writtenTo = std::min(at + frames, total);
                    int64_t i0 = std::max<int64_t>(0, from - at);
                    int64_t i1 = std::min(writtenTo, to) - at;
                    if (i1 > i0) {
                        bytes_.resize(size_t((i1 - i0) * frameBytes_));
                        if (OSErr err = file_.read(
                                bytes_.data(), offset + uint64_t(i0 * frameBytes_), bytes_.size()))
                            return err;
                        float* dst = out + (at + i0 - from) * channels;
                        for (int64_t i = 0; i < (i1 - i0) * channels; ++i)
                            dst[i] = sampleValue(bytes_.data() + i * fmt_.bytes, fmt_, signed8);
                    }
                }
            }
            if (writtenTo <= to && r == span.run)
                span.run = r + 1;
        }
        return noErr;
    }

    const Media& media_;
    PcmFormat fmt_;
    int64_t frameBytes_ = 1;
    std::vector<Span> spans_;
    size_t first_ = 0; // spans before this one are done
    DataFile file_;
    std::vector<uint8_t> bytes_;
};

// Compressed sound decoded with FFmpeg (the codec from the description's format), continuous from
// the media's start; the decoded frames of the current window wait in a buffer.
class DecodedTrack : public SoundTrackReader {
public:
    explicit DecodedTrack(const Media& media) : media_(media) {}
    ~DecodedTrack() override
    {
        avcodec_free_context(&ctx_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        swr_free(&convert_);
    }

    OSErr open(const Movie& movie, const Track& track, int64_t end)
    {
        const SampleDescription& desc = media_.descriptions.front();
        if (desc.body.size() < 20 || media_.timeScale <= 0)
            return cantFindHandler;
        const AVCodecTag* tables[] = {avformat_get_mov_audio_tags(), nullptr};
        AVCodecID id = av_codec_get_id(tables, fileOrderTag(desc.format));
        // 'ms' or 'TS' and a WAVE format number: sound in a WAVE file's formats (Microsoft ADPCM
        // is 'ms\0\2').
        const uint32_t family = desc.format >> 16;
        if (id == AV_CODEC_ID_NONE && (family == 0x6D73 || family == 0x5453)) {
            const AVCodecTag* wave[] = {avformat_get_riff_audio_tags(), nullptr};
            id = av_codec_get_id(wave, desc.format & 0xFFFF);
        }
        codec_ = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
        if (!codec_)
            return cantFindHandler;
        descRate_ = descChannels_ = 0;
        descriptionRateChannels(desc.body, descRate_, descChannels_);
        layout_ = packetLayout(desc.body);
        if (id == AV_CODEC_ID_ALAC) {
            config_ = alacConfig(media_, desc.body, descRate_);
            if (config_.empty())
                return cantFindHandler;
        } else if (auto esds = soundExtension(desc.body, fourcc("esds"))) {
            config_ = readEsds(*esds).config;
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_)
            return memFullErr;
        if (OSErr err = restart())
            return err;
        // The decoder names the rate and channels with its first frame.
        while (channels == 0 && !ended_)
            if (OSErr err = decodeMore())
                return err;
        if (channels == 0)
            return cantFindHandler; // nothing decoded

        total = std::max<int64_t>(0, convertTime(end, movie.timeScale, rate));
        int64_t firstMedia = media_.runStart.empty() ? 0 : media_.runStart.front();
        int64_t t = 0;
        for (const Edit& e : track.edits.edits()) {
            Span span;
            span.at = convertTime(t, movie.timeScale, rate);
            span.length = convertTime(e.duration, movie.timeScale, rate);
            t += e.duration;
            if (e.mediaTime < 0)
                continue;
            span.from = convertTime(e.mediaTime - firstMedia, media_.timeScale, rate);
            spans_.push_back(span);
        }
        return noErr;
    }

    OSErr fill(int64_t from, int count, float* out) override
    {
        std::fill(out, out + size_t(count) * channels, 0.0f);
        const int64_t to = from + count;
        while (first_ < spans_.size() &&
               std::min(spans_[first_].at + spans_[first_].length, total) <= from)
            ++first_;
        for (size_t e = first_; e < spans_.size() && spans_[e].at < to; ++e) {
            const Span& span = spans_[e];
            int64_t lo = std::max(from, span.at);
            int64_t hi = std::min({to, span.at + span.length, total});
            // The decoded frames these positions show; those before the media's start show none.
            int64_t src0 = span.from + (lo - span.at), src1 = span.from + (hi - span.at);
            if (src0 < 0) {
                lo -= src0;
                src0 = 0;
            }
            if (lo >= hi)
                continue;
            if (OSErr err = decodeRange(src0, src1))
                return err;
            int64_t have = std::min(src1, bufferStart_ + bufferFrames()) - src0;
            if (have > 0)
                std::memcpy(out + (lo - from) * channels,
                            buffer_.data() + (src0 - bufferStart_) * channels,
                            sizeof(float) * size_t(have * channels));
        }
        return noErr;
    }

private:
    struct Span {
        int64_t at = 0, length = 0; // frames of the track the edit covers
        int64_t from = 0;           // decoded frame shown at `at`
    };

    int64_t bufferFrames() const { return int64_t(buffer_.size()) / channels; }

    // Decodes until the buffer holds decoded frames [first, last) or the media has ended, keeping
    // nothing before `first`. A range before the buffer (an edit that goes back in the media)
    // decodes again from the media's start.
    OSErr decodeRange(int64_t first, int64_t last)
    {
        if (first < bufferStart_)
            if (OSErr err = restart())
                return err;
        for (;;) {
            int64_t drop = std::min(first - bufferStart_, bufferFrames());
            if (drop > 0) {
                buffer_.erase(buffer_.begin(), buffer_.begin() + drop * channels);
                bufferStart_ += drop;
            }
            if (bufferStart_ + bufferFrames() >= last || ended_)
                return noErr;
            if (OSErr err = decodeMore())
                return err;
        }
    }

    // A new decoder at the media's start.
    OSErr restart()
    {
        avcodec_free_context(&ctx_);
        swr_free(&convert_);
        buffer_.clear();
        bufferStart_ = 0;
        run_ = 0;
        sample_ = 0;
        ended_ = false;
        ctx_ = avcodec_alloc_context3(codec_);
        if (!ctx_)
            return memFullErr;
        av_channel_layout_default(&ctx_->ch_layout, std::max(1, descChannels_));
        ctx_->sample_rate = descRate_;
        // Block-based codecs (Microsoft ADPCM) need the packet size the description gives.
        ctx_->block_align = int(std::min<uint32_t>(layout_.bytes, INT_MAX));
        if (!config_.empty()) {
            ctx_->extradata = static_cast<uint8_t*>(
                av_mallocz(config_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!ctx_->extradata)
                return memFullErr;
            std::memcpy(ctx_->extradata, config_.data(), config_.size());
            ctx_->extradata_size = int(config_.size());
        }
        if (avcodec_open2(ctx_, codec_, nullptr) < 0)
            return cantFindHandler;
        return noErr;
    }

    // Sends the decoder the next packet (at the media's end, the end of the stream) and takes
    // what comes out.
    OSErr decodeMore()
    {
        while (run_ < media_.runs.size()) {
            const SampleRun& run = media_.runs[run_];
            // A track whose samples are single sound frames of one byte (as older movies store
            // compressed sound) is read in the description's packets: each chunk holds its
            // frames' packets back to back.
            const bool byFrames = run.size == 1 && layout_.bytes > 0;
            const uint32_t packets = byFrames
                ? uint32_t((uint64_t(run.count) + layout_.frames - 1) / layout_.frames)
                : run.count;
            const uint32_t size = byFrames ? layout_.bytes : run.size;
            if (sample_ >= packets || run.descIndex == 0 ||
                run.descIndex > media_.descriptions.size()) {
                ++run_;
                sample_ = 0;
                continue;
            }
            if (OSErr err = file_.open(media_, run.descIndex))
                return err;
            uint64_t offset = run.offset + uint64_t(sample_) * size;
            if (!file_.holds(offset, size) || size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
                return badPublicMovieAtom;
            bytes_.assign(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            if (OSErr err = file_.read(bytes_.data(), offset, size))
                return err;
            packet_->data = bytes_.data();
            packet_->size = int(size);
            int sent = avcodec_send_packet(ctx_, packet_);
            packet_->data = nullptr;
            packet_->size = 0;
            // A decoder that has no room takes the packet again once its frames are out; a
            // damaged packet is skipped.
            if (sent != AVERROR(EAGAIN))
                ++sample_;
            return takeFrames();
        }
        if (!ended_) {
            ended_ = true;
            if (avcodec_send_packet(ctx_, nullptr) == 0)
                return takeFrames();
        }
        return noErr;
    }

    OSErr takeFrames()
    {
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            if (!convert_) {
                int n = frame_->ch_layout.nb_channels, r = frame_->sample_rate;
                if (channels == 0) {
                    channels = n;
                    rate = r;
                }
                if (n <= 0 || n > 64 || r <= 0 || n != channels || r != rate ||
                    swr_alloc_set_opts2(&convert_, &frame_->ch_layout, AV_SAMPLE_FMT_FLT, r,
                                        &frame_->ch_layout, AVSampleFormat(frame_->format), r, 0,
                                        nullptr) < 0 ||
                    swr_init(convert_) < 0) {
                    av_frame_unref(frame_);
                    return cantFindHandler;
                }
            }
            if (frame_->ch_layout.nb_channels != channels || frame_->sample_rate != rate) {
                av_frame_unref(frame_);
                return cantFindHandler; // a stream that changes its layout midway
            }
            size_t at = buffer_.size();
            buffer_.resize(at + size_t(frame_->nb_samples) * channels);
            uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(buffer_.data() + at)};
            int n = swr_convert(convert_, dst, frame_->nb_samples,
                                const_cast<const uint8_t**>(frame_->extended_data),
                                frame_->nb_samples);
            buffer_.resize(at + size_t(std::max(n, 0)) * channels);
            av_frame_unref(frame_);
        }
        return noErr;
    }

    const Media& media_;
    const AVCodec* codec_ = nullptr;
    std::vector<uint8_t> config_;
    int descRate_ = 0, descChannels_ = 0;
    PacketLayout layout_;
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* convert_ = nullptr; // the decoder's sample format to interleaved float
    size_t run_ = 0;                // next packet to send: run and sample in it
    uint32_t sample_ = 0;
    bool ended_ = false; // every packet sent and the decoder drained
    DataFile file_;
    std::vector<uint8_t> bytes_;
    std::vector<float> buffer_; // decoded frames from bufferStart_ on
    int64_t bufferStart_ = 0;
    std::vector<Span> spans_;
    size_t first_ = 0; // spans before this one are done
};

} // namespace

bool movieSoundFormat(const Movie& movie, int& rate, int& channels)
{
    for (const auto& t : movie.tracks) {
        if (!t->enabled || t->media.handler != fourcc("soun") || t->media.descriptions.empty())
            continue;
        PcmFormat f;
        if (pcmFormat(t->media.descriptions.front(), f)) {
            rate = f.rate;
            channels = f.channels;
        } else {
            // Compressed: the description's own rate and channels until the decoder says more.
            if (!descriptionRateChannels(t->media.descriptions.front().body, rate, channels))
                rate = channels = 0;
            if (rate <= 0)
                rate = 44100;
            if (channels <= 0)
                channels = 2;
        }
        return true;
    }
    return false;
}

SoundMix::SoundMix() = default;
SoundMix::~SoundMix() = default;

OSErr SoundMix::open(const Movie& movie, int rate, const AVChannelLayout& layout)
{
    const int64_t end = movie.duration();
    frames_ = convertTime(end, movie.timeScale, rate);
    channels_ = layout.nb_channels;
    for (const auto& t : movie.tracks) {
        if (!t->enabled || t->media.handler != fourcc("soun"))
            continue;
        const Media& media = t->media;
        if (media.descriptions.empty())
            return cantFindHandler;
        std::unique_ptr<SoundTrackReader> reader;
        PcmFormat fmt;
        OSErr err = noErr;
        if (pcmFormat(media.descriptions.front(), fmt)) {
            auto pcm = std::make_unique<PcmTrack>(media, fmt);
            err = pcm->open(movie, *t, end);
            reader = std::move(pcm);
        } else {
            auto decoded = std::make_unique<DecodedTrack>(media);
            err = decoded->open(movie, *t, end);
            reader = std::move(decoded);
        }
        if (!err)
            err = reader->startResampling(rate, layout);
        if (err)
            return err;
        tracks_.push_back(std::move(reader));
    }
    return noErr;
}

OSErr SoundMix::read(float* out, int count)
{
    std::fill(out, out + size_t(count) * channels_, 0.0f);
    for (auto& track : tracks_)
        if (OSErr err = track->addTo(out, count))
            return err;
    for (size_t i = 0; i < size_t(count) * channels_; ++i)
        out[i] = std::clamp(out[i], -1.0f, 1.0f);
    return noErr;
}

} // namespace qt
