// ConvertMovieToFile through the movie exporter: the source movie's frames as the movie reader
// renders them (every enabled video track through its matrix, the clip applied), its sound tracks
// read from their data references and mixed a piece at a time as the frames go, both encoded with
// FFmpeg's libraries into a self-contained QuickTime movie.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "qtkit/QTKit.h"
#include "quicktime/MovieExport.h"
#include "quicktime/atoms.h"
#include "quicktime/movie_model.h"
#include "replace_file.h"
#include "sound_mix.h"

namespace {

// Frame rate used when neither the settings nor the source name one.
constexpr double kDefaultFrameRate = 30.0;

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

// Rates above this are no movie's frame rate (the settings' own ceiling).
constexpr double kMaxFrameRate = 1000.0;

const qt::Track* firstVideoTrack(const qt::Movie& m)
{
    for (const auto& t : m.tracks)
        if (t->enabled && t->media.handler == qt::fourcc("vide") && !t->media.runs.empty() &&
            t->media.timeScale > 0 && t->media.duration > 0)
            return t.get();
    return nullptr;
}

// Where the pictures of a video track start, in movie time, through its edits. The output frames
// show the movie at their middles, and where two pictures of this track start within one frame
// (a picture shorter than a frame), a frame may show the first at its start instead, so that it
// is not lost.
class PictureStarts {
public:
    PictureStarts(const qt::Movie& movie, const qt::Track& track)
        : movieScale_(movie.timeScale), mediaScale_(track.media.timeScale)
    {
        // Each run's pictures start at a fixed step in display order (a run shares its
        // composition offset); runs are kept sorted by their first start.
        for (size_t i = 0; i < track.media.runs.size(); ++i) {
            const qt::SampleRun& run = track.media.runs[i];
            if (run.duration > 0)
                runs_.push_back(
                    {track.media.runStart[i] + run.compositionOffset, run.duration, run.count});
        }
        std::sort(runs_.begin(), runs_.end(),
                  [](const Run& a, const Run& b) { return a.first < b.first; });
        int64_t t = 0;
        for (const qt::Edit& e : track.edits.edits()) {
            edits_.push_back({t, e});
            t += e.duration;
        }
        end_ = t;
    }

    // The pictures the track shows through its edits (an empty edit shows none), counted up to
    // `limit`.
    int64_t count(int64_t limit) const
    {
        int64_t n = 0;
        for (int64_t t = nextAfter(-1); t < end_ && n < limit; t = nextAfter(t))
            ++n;
        return n;
    }
    int64_t end() const { return end_; }

    // The movie time at which the picture shown at `t` starts.
    int64_t startOf(int64_t t) const
    {
        const EditAt* e = editAt(t);
        if (!e || e->edit.mediaTime < 0 || e->edit.rate <= 0)
            return e ? e->start : t;
        int64_t x = mediaTime(*e, t);
        const Run* r = runAt(x);
        if (!r)
            return e->start;
        int64_t k = std::min<int64_t>((x - r->first) / r->length, int64_t(r->count) - 1);
        return std::max(e->start, movieTime(*e, r->first + k * r->length));
    }

    // The movie time at which the next picture after the one shown at `t` (the first one for a
    // negative `t`) starts, empty edits passed over; the track's end when none does.
    int64_t nextAfter(int64_t t) const
    {
        int64_t next = nextStart(t);
        for (const EditAt* e; (e = editAt(next)) && e->edit.mediaTime < 0;)
            next = e->start + e->edit.duration;
        return next;
    }

private:
    int64_t nextStart(int64_t t) const
    {
        if (t < 0)
            return 0;
        const EditAt* e = editAt(t);
        if (!e)
            return end_;
        const int64_t editEnd = e->start + e->edit.duration;
        if (e->edit.mediaTime < 0 || e->edit.rate <= 0)
            return editEnd;
        int64_t x = mediaTime(*e, t), next = INT64_MAX;
        const Run* r = runAt(x);
        if (r) {
            int64_t k = (x - r->first) / r->length + 1;
            if (k < int64_t(r->count))
                next = r->first + k * r->length;
        }
        const Run* after = r ? r + 1 : runs_.data();
        if (after < runs_.data() + runs_.size() && after->first > x)
            next = std::min(next, after->first);
        return next == INT64_MAX ? editEnd : std::min(editEnd, movieTime(*e, next));
    }

    struct Run {
        int64_t first;   // display start of its first picture, media time
        uint32_t length; // of each picture
        uint32_t count;
    };
    struct EditAt {
        int64_t start; // movie time
        qt::Edit edit;
    };

    const EditAt* editAt(int64_t t) const
    {
        if (t < 0 || t >= end_)
            return nullptr;
        auto it = std::upper_bound(edits_.begin(), edits_.end(), t,
                                   [](int64_t v, const EditAt& e) { return v < e.start; });
        return it == edits_.begin() ? nullptr : &*(it - 1);
    }
    // The last run that starts at or before media time x.
    const Run* runAt(int64_t x) const
    {
        auto it = std::upper_bound(runs_.begin(), runs_.end(), x,
                                   [](int64_t v, const Run& r) { return v < r.first; });
        return it == runs_.begin() ? nullptr : &*(it - 1);
    }
    int64_t mediaTime(const EditAt& e, int64_t t) const
    {
        return qt::mediaTimeInEdit(e.edit, t - e.start, movieScale_, mediaScale_);
    }
    // The first movie time that shows media time x or later.
    int64_t movieTime(const EditAt& e, int64_t x) const
    {
        __int128 media = __int128(x - e.edit.mediaTime) * 0x10000;
        media = (media + e.edit.rate - 1) / e.edit.rate;
        __int128 movie = (media * movieScale_ + mediaScale_ - 1) / mediaScale_;
        return e.start + int64_t(std::min<__int128>(movie, INT64_MAX / 2));
    }

    int32_t movieScale_, mediaScale_;
    std::vector<Run> runs_;
    std::vector<EditAt> edits_;
    int64_t end_ = 0;
};

// The source's frame rate, from its first enabled video track: the higher of the rate of its most
// common sample length and its pictures over its duration, so that neither a short first frame
// (which would give thousands of frames per second) nor a long-held one (which would skip the
// pictures after it) sets it; never above kMaxFrameRate.
double sourceFrameRate(const qt::Track* track, const PictureStarts* pictures, int32_t movieScale)
{
    if (!track || pictures->end() <= 0)
        return kDefaultFrameRate;
    const qt::Media& media = track->media;
    std::map<uint32_t, uint64_t> lengths; // sample length -> samples
    for (const qt::SampleRun& run : media.runs)
        if (run.duration > 0)
            lengths[run.duration] += run.count;
    uint32_t common = 0;
    uint64_t most = 0;
    for (const auto& [length, count] : lengths) // shortest first: a tie takes the higher rate
        if (count > most) {
            common = length;
            most = count;
        }
    const double seconds = double(pictures->end()) / movieScale;
    int64_t limit = int64_t(std::min(seconds * kMaxFrameRate + 1, 1e15));
    double rate = double(pictures->count(limit)) / seconds;
    if (common > 0) {
        // Times rounded to the time scale make the lengths of a steady rate differ by a unit
        // (33 and 34 ms at 29.97 per second): the mean of those near the most common one.
        double sum = 0, count = 0;
        for (auto it = lengths.lower_bound(common - common / 8);
             it != lengths.end() && it->first <= common + common / 8; ++it) {
            sum += double(it->first) * double(it->second);
            count += double(it->second);
        }
        rate = std::max(rate, double(media.timeScale) * count / sum);
    }
    return std::min(rate, kMaxFrameRate);
}

// A rate measured from a source, as the whole or NTSC (n x 1000/1001) rate it stands for when
// within a ten-thousandth of one: 25.002 per second, from lengths of 511 to 513 in 12800ths, is 25.
AVRational measuredRate(double rate)
{
    const double close = rate * 1e-4;
    if (double whole = std::round(rate); whole >= 1 && std::fabs(whole - rate) <= close)
        return AVRational{int(whole), 1};
    if (double ntsc = std::round(rate * 1.001); ntsc >= 1 && std::fabs(ntsc / 1.001 - rate) <= close)
        return AVRational{int(ntsc) * 1000, 1001};
    return av_d2q(rate, 1000000);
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
    std::vector<float> mixed; // one sound frame's mixed samples
    bool opened = false;
    // Video packet durations in the stream's time base: every frame lasts one frame but the last,
    // which ends at the movie's end (a frame rate that does not divide the duration, or one frame
    // longer than the movie, must not make the output longer than the source).
    int64_t frameTicks = 0, lastFramePts = -1, endTicks = 0;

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
            if (stream == videoStream && lastFramePts >= 0)
                packet->duration =
                    packet->pts == lastFramePts ? endTicks - packet->pts : frameTicks;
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

// Opens the encoder set up in `c` and adds its stream to the output, in the encoder's time base.
int openStream(Output& out, AVCodecContext* c, const AVCodec* codec, AVStream*& stream)
{
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(c, codec, nullptr);
    if (r < 0)
        return r;
    stream = avformat_new_stream(out.oc, nullptr);
    if (!stream)
        return AVERROR(ENOMEM);
    stream->time_base = c->time_base;
    return avcodec_parameters_from_context(stream->codecpar, c);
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
    if (int r = openStream(out, c, codec, out.videoStream); r < 0)
        return r;
    out.videoStream->avg_frame_rate = rate;
    out.frame = av_frame_alloc();
    if (!out.frame)
        return AVERROR(ENOMEM);
    out.frame->format = c->pix_fmt;
    out.frame->width = width;
    out.frame->height = height;
    return av_frame_get_buffer(out.frame, 0);
}

const AVCodec* soundEncoder(const ExportSettings& s)
{
    return avcodec_find_encoder(s.soundFormat == 0x74776F73 ? AV_CODEC_ID_PCM_S16BE
                                    : s.soundFormat == 0x736F7774 ? AV_CODEC_ID_PCM_S16LE
                                                                  : AV_CODEC_ID_AAC);
}

// The rate the encoder takes nearest to `wanted` (the higher of two as near): AAC has a fixed list
// (7,350 to 96,000 Hz), so a source at 22,254 or 192,000 Hz, or a stored 12,345 Hz, is resampled
// to the nearest of them; PCM takes any rate.
int encoderRate(const AVCodec* codec, int wanted)
{
    const int* rates = codec ? codec->supported_samplerates : nullptr;
    if (!rates || !*rates)
        return wanted;
    int best = rates[0];
    for (const int* r = rates; *r; ++r) {
        int64_t d = std::llabs(int64_t(*r) - wanted), bestD = std::llabs(int64_t(best) - wanted);
        if (d < bestD || (d == bestD && *r > best))
            best = *r;
    }
    return best;
}

int openAudio(Output& out, const ExportSettings& s, int rate, const AVChannelLayout& layout)
{
    const AVCodec* codec = soundEncoder(s);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    const AVCodecID id = codec->id;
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
    if (int r = openStream(out, c, codec, out.audioStream); r < 0)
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
OSErr writeSound(Output& out, qt::SoundMix& mix, int64_t& pos, int64_t until)
{
    AVCodecContext* c = out.audio;
    const int ch = c->ch_layout.nb_channels;
    const int chunk = c->frame_size > 0 ? c->frame_size : 1024;
    const int64_t total = mix.frames();
    until = std::min(until, total);
    out.mixed.resize(size_t(chunk) * ch);
    while (pos < until && (until - pos >= chunk || until == total)) {
        int n = int(std::min<int64_t>(chunk, total - pos));
        int r = av_frame_make_writable(out.soundFrame);
        if (r < 0)
            return avErr(r);
        if (OSErr err = mix.read(out.mixed.data(), n))
            return err;
        out.soundFrame->nb_samples = n;
        const float* src = out.mixed.data();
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
            return avErr(r);
        pos += n;
    }
    return noErr;
}

// Tells the progress procedure; its non-zero answer stops the conversion.
OSErr progress(const qt::ProgressProc& p, Movie m, short message, Fixed share)
{
    if (!p.proc)
        return noErr;
    return p.proc(m, message, progressOpExportMovie, share, p.refcon);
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
    replace_file::Replacement& output; // the temporary file written, put in place at the end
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
    bool sound = s.soundFormat != kExportNoSound &&
        qt::movieSoundFormat(model, soundRate, soundChannels);
    if (!video && !sound)
        return invalidMovie; // nothing to export
    const int64_t duration = model.duration();
    const double seconds = double(duration) / model.timeScale;

    Output out;
    int r = avformat_alloc_output_context2(&out.oc, nullptr, "mov", cv.output.temp.c_str());
    if (r < 0 || !out.oc)
        return memFullErr;
    out.packet = av_packet_alloc();
    if (!out.packet)
        return memFullErr;

    // Picture: size and rate from the settings, else from the source.
    int width = s.width, height = s.height;
    // At the source's own rate, every picture of its first video track is shown.
    const bool sourceRate = s.frameRate <= 0;
    const qt::Track* firstVideo = firstVideoTrack(model);
    std::optional<PictureStarts> pictures;
    if (firstVideo && video)
        pictures.emplace(model, *firstVideo);
    double rate = !sourceRate ? s.frameRate / 65536.0
        : pictures            ? sourceFrameRate(firstVideo, &*pictures, model.timeScale)
                              : kDefaultFrameRate;
    AVRational rational = sourceRate ? measuredRate(rate) : av_d2q(rate, 1000000);
    if (rational.num <= 0 || rational.den <= 0)
        rational = AVRational{1, 1000000}; // a rate too low to hold: one frame for the movie
    rate = av_q2d(rational);
    int64_t frames = 0;
    if (video) {
        if (width == 0 || height == 0) {
            qtkit::NSSize size = picture->naturalSize();
            width = int(size.width);
            height = int(size.height);
        }
        if (videoCodecFor(s.videoCodec).pixels == AV_PIX_FMT_YUV420P && ((width | height) & 1)) {
            // H.264 pictures here are 4:2:0, whose sizes are even (the stream's cropping too
            // counts in pairs of pixels); the other codecs keep any size.
            std::fprintf(stderr, "Exporter: H.264 sizes are even: %d x %d is written as %d x %d\n",
                         width, height, width & ~1, height & ~1);
            std::fflush(stderr);
            width &= ~1;
            height &= ~1;
        }
        if (width <= 0 || height <= 0)
            return invalidMovie;
        // Frames to cover the movie, less one movie time unit (at most half a frame): a duration
        // stored rounded up (ffmpeg keeps movie durations in milliseconds) adds no frame.
        const __int128 frame = __int128(model.timeScale) * rational.den; // a frame, in units x num
        const __int128 covered =
            __int128(duration) * rational.num - std::min<__int128>(rational.num, frame / 2);
        frames = std::max<int64_t>(1, int64_t((covered + frame - 1) / frame));
        if (int r2 = openVideo(out, s, width, height, rational))
            return r2 == AVERROR_ENCODER_NOT_FOUND ? OSErr(cantFindHandler) : avErr(r2);
    }

    // Sound: the mix, at the settings' rate and channels or the source's.
    qt::SoundMix mix;
    int64_t soundFrames = 0, soundPos = 0;
    if (sound) {
        int outRate = encoderRate(soundEncoder(s), s.sampleRate ? int(s.sampleRate >> 16) : soundRate);
        int outCh = s.channels ? s.channels : std::min(soundChannels, 8);
        AVChannelLayout layout;
        av_channel_layout_default(&layout, outCh);
        if (OSErr err = mix.open(model, outRate, layout))
            return err;
        soundFrames = mix.frames();
        if (int r2 = openAudio(out, s, outRate, layout))
            return r2 == AVERROR_ENCODER_NOT_FOUND ? OSErr(cantFindHandler) : avErr(r2);
    }

    r = avio_open(&out.oc->pb, cv.output.temp.c_str(), AVIO_FLAG_WRITE);
    if (r < 0)
        return avErr(r);
    out.opened = true;
    r = avformat_write_header(out.oc, nullptr);
    if (r < 0)
        return avErr(r);
    if (video) {
        const AVRational from = out.video->time_base, to = out.videoStream->time_base;
        out.frameTicks = av_rescale_q(1, from, to);
        out.lastFramePts = av_rescale_q(frames - 1, from, to);
        out.endTicks = std::max(out.lastFramePts + 1,
                                av_rescale_q(duration, AVRational{1, model.timeScale}, to));
    }

    if (OSErr err = progress(cv.proc, cv.movie, movieProgressOpen, 0))
        return err;
    if (OSErr err = progress(cv.proc, cv.movie, movieProgressUpdatePercent, 0))
        return err;
    // Each whole percentage once, rising: the share told is the smallest 16.16 fraction at or above
    // the percentage, so that share x 100 comes back as that percentage, rounded or truncated.
    int64_t reported = 0;
    int64_t steps = video ? frames : (soundFrames + 1023) / 1024;
    auto advance = [&](int64_t done) -> OSErr {
        int64_t percent = steps > 0 ? done * 100 / steps : 100;
        if (percent <= reported)
            return noErr;
        reported = percent;
        return progress(cv.proc, cv.movie, movieProgressUpdatePercent,
                        Fixed((percent * 65536 + 99) / 100));
    };

    if (video) {
        const AVCodecContext* c = out.video;
        int64_t shown = -1; // movie time the last frame showed
        for (int64_t i = 0; i < frames; ++i) {
            // The frame that shows at the middle of the output frame's span (the last one ends at
            // the movie's end).
            int64_t t = i + 1 < frames
                ? int64_t(std::floor((2.0 * i + 1) * model.timeScale / (2.0 * rate)))
                : int64_t(std::floor((i / rate + seconds) * model.timeScale / 2.0));
            t = std::clamp<int64_t>(t, 0, duration - 1);
            if (pictures && sourceRate) {
                // A picture that starts after the last one shown but is gone by the middle shows
                // instead, unless it started before the previous frame's span.
                int64_t next = pictures->nextAfter(shown);
                int64_t earliest = int64_t(std::floor((i - 1) * model.timeScale / rate));
                if (next < t && next < pictures->startOf(t) && next >= earliest)
                    t = next;
            }
            shown = t;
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
                const uint8_t* src[4] = {image->pixels(), nullptr, nullptr, nullptr};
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
                if (OSErr err = writeSound(out, mix, soundPos, until))
                    return err;
            }
            if (OSErr err = advance(i + 1))
                return err;
        }
        if ((r = out.encode(out.video, out.videoStream, nullptr)) < 0)
            return avErr(r);
    }
    if (sound) {
        while (soundPos < soundFrames) {
            if (OSErr err = writeSound(out, mix, soundPos, soundPos + 1024))
                return err;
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
    // The movie takes its name before the end is told: a caller may stop the process then.
    if (!replace_file::commit(cv.output))
        return qt::errnoToOSErr(errno);
    // Nothing is left to stop: the procedure's answer changes nothing.
    progress(cv.proc, cv.movie, movieProgressClose, Fixed(0x10000));
    return noErr;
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

    // Written beside the output under a temporary name, then renamed over it once complete; only a
    // regular file the process may write is replaced.
    replace_file::Replacement output;
    replace_file::Refusal refusal;
    int fd = replace_file::begin(path, output, &refusal);
    if (fd < 0)
        return fail(refusal == replace_file::Refusal::notRegular ? OSErr(dupFNErr)
                        : refusal == replace_file::Refusal::readOnly ||
                                refusal == replace_file::Refusal::othersInStickyFolder
                            ? OSErr(permErr)
                            : qt::errnoToOSErr(errno));
    ::close(fd);

    Conversion cv{theMovie, source, settings, output, qt::movieProgressProc(theMovie)};
    try {
        err = run(cv);
    } catch (const std::bad_alloc&) {
        err = memFullErr;
    }
    replace_file::abandon(output); // nothing left to remove once committed
    if (err)
        return fail(err);
    return noErr;
}
