#include "quicktime/media_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

#include "quicktime/QuickTime.h"

namespace qt {

namespace {

// FFmpeg's libraries are loaded when a sound file is first opened, not when the program starts:
// they bring in over a hundred shared libraries, whose loading would cost a tool that makes a movie
// of images alone more than all its work. A program linked with them gets the copies it has.
struct FFmpeg {
    decltype(&avformat_open_input) openInput = nullptr;
    decltype(&avformat_find_stream_info) findStreamInfo = nullptr;
    decltype(&avformat_close_input) closeInput = nullptr;
    decltype(&av_find_best_stream) findBestStream = nullptr;
    decltype(&av_read_frame) readFrame = nullptr;
    decltype(&av_packet_alloc) packetAlloc = nullptr;
    decltype(&av_packet_unref) packetUnref = nullptr;
    decltype(&av_packet_free) packetFree = nullptr;
    bool loaded = false;
};

template <typename F> bool symbol(void* library, const char* name, F& out)
{
    out = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    return out != nullptr;
}

FFmpeg loadFFmpeg()
{
    FFmpeg f;
    // Never closed: the libraries stay for the life of the process.
    void* format = dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW);
    void* codec = dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW);
    void* util = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW);
    decltype(&av_log_set_level) setLogLevel = nullptr;
    f.loaded = symbol(format, "avformat_open_input", f.openInput) &&
        symbol(format, "avformat_find_stream_info", f.findStreamInfo) &&
        symbol(format, "avformat_close_input", f.closeInput) &&
        symbol(format, "av_find_best_stream", f.findBestStream) &&
        symbol(format, "av_read_frame", f.readFrame) &&
        symbol(codec, "av_packet_alloc", f.packetAlloc) &&
        symbol(codec, "av_packet_unref", f.packetUnref) &&
        symbol(codec, "av_packet_free", f.packetFree) &&
        symbol(util, "av_log_set_level", setLogLevel);
    // FFmpeg writes nothing to standard error on our behalf: the tools' standard error is theirs.
    if (f.loaded)
        setLogLevel(AV_LOG_QUIET);
    return f;
}

const FFmpeg& ffmpeg()
{
    static const FFmpeg f = loadFFmpeg();
    return f;
}

struct Input {
    AVFormatContext* ctx = nullptr;
    ~Input()
    {
        if (ctx)
            ffmpeg().closeInput(&ctx);
    }
};

int openInput(const std::string& path, Input& in)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return fnfErr;
    if (!S_ISREG(st.st_mode))
        return cantFindHandler;
    const FFmpeg& av = ffmpeg();
    if (!av.loaded)
        return cantFindHandler;
    if (av.openInput(&in.ctx, path.c_str(), nullptr, nullptr) < 0)
        return cantFindHandler;
    if (av.findStreamInfo(in.ctx, nullptr) < 0)
        return cantFindHandler;
    return 0;
}

} // namespace

std::vector<uint8_t> imageDescriptionBody(const ImageInfo& info)
{
    AtomWriter w;
    w.u16(0);     // version
    w.u16(0);     // revision
    w.u32(0);     // vendor
    w.u32(0);     // temporal quality
    w.u32(0x200); // spatial quality: normal
    w.u16(uint16_t(info.width));
    w.u16(uint16_t(info.height));
    w.u32(72u << 16); // horizontal resolution
    w.u32(72u << 16); // vertical resolution
    w.u32(0);         // data size
    w.u16(1);         // frames per sample
    w.pascal(info.compressor, 32);
    w.u16(uint16_t(info.depth));
    w.u16(0xFFFF); // no color table
    return std::move(w.data());
}

bool imageDescriptionSize(const std::vector<uint8_t>& body, int& width, int& height)
{
    ByteReader r(body.data(), body.size());
    r.skip(16);
    width = r.u16();
    height = r.u16();
    return !r.failed();
}

int openAudioMovie(const std::string& path, Movie& movie)
{
    Input in;
    int err = openInput(path, in);
    if (err == fnfErr)
        return fnfErr;
    if (err)
        return noMovieFound;
    int index = ffmpeg().findBestStream(in.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0 || in.ctx->nb_streams != 1)
        return noMovieFound;
    const AVCodecParameters* par = in.ctx->streams[index]->codecpar;
    int channels = par->ch_layout.nb_channels;
    if (channels <= 0 || channels > 0xFFFF || par->sample_rate <= 0)
        return noMovieFound;
    // Uncompressed sound only: its samples are the file's bytes as they stand.
    struct Pcm {
        AVCodecID codec;
        int bits;
        uint32_t flags; // linear PCM format flags
    };
    constexpr uint32_t kFloat = 1, kBigEndian = 2, kSignedInteger = 4, kPacked = 8;
    static const Pcm kPcm[] = {
        {AV_CODEC_ID_PCM_U8, 8, 0},
        {AV_CODEC_ID_PCM_S8, 8, kSignedInteger},
        {AV_CODEC_ID_PCM_S16LE, 16, kSignedInteger},
        {AV_CODEC_ID_PCM_S16BE, 16, kSignedInteger | kBigEndian},
        {AV_CODEC_ID_PCM_S24LE, 24, kSignedInteger},
        {AV_CODEC_ID_PCM_S24BE, 24, kSignedInteger | kBigEndian},
        {AV_CODEC_ID_PCM_S32LE, 32, kSignedInteger},
        {AV_CODEC_ID_PCM_S32BE, 32, kSignedInteger | kBigEndian},
        {AV_CODEC_ID_PCM_F32LE, 32, kFloat},
        {AV_CODEC_ID_PCM_F32BE, 32, kFloat | kBigEndian},
        {AV_CODEC_ID_PCM_F64LE, 64, kFloat},
        {AV_CODEC_ID_PCM_F64BE, 64, kFloat | kBigEndian},
    };
    const Pcm* pcm = std::find_if(std::begin(kPcm), std::end(kPcm),
                                  [&](const Pcm& p) { return p.codec == par->codec_id; });
    if (pcm == std::end(kPcm))
        return noMovieFound;
    uint32_t frameBytes = uint32_t(pcm->bits / 8 * channels);

    Track& track = movie.newTrack(fourcc("soun"), par->sample_rate);
    Media& media = track.media;
    AtomWriter body;
    FourCC format = 0;
    if (pcm->bits <= 16 && par->sample_rate <= 0xFFFF) {
        // 8- and 16-bit sound at rates a 16.16 field holds: the classic version 0 description.
        format = pcm->bits == 8 ? fourcc(pcm->flags & kSignedInteger ? "twos" : "raw ")
                                : fourcc(pcm->flags & kBigEndian ? "twos" : "sowt");
        body.u16(0); // version
        body.u16(0); // revision
        body.u32(0); // vendor
        body.u16(uint16_t(channels));
        body.u16(uint16_t(pcm->bits));
        body.u16(0); // compression id
        body.u16(0); // packet size
        body.u32(uint32_t(par->sample_rate) << 16);
    } else {
        // Everything else as a version 2 description of linear PCM: the rate as a double, the
        // sample layout in flags, one frame per packet.
        format = fourcc("lpcm");
        body.u16(2);       // version
        body.u16(0);       // revision
        body.u32(0);       // vendor
        body.u16(3);       // always 3
        body.u16(16);      // always 16
        body.u16(0xFFFE);  // always -2
        body.u16(0);       // always 0
        body.u32(0x10000); // always 65536
        body.u32(72);      // size of the description without extensions
        uint64_t rateBits;
        double rate = par->sample_rate;
        std::memcpy(&rateBits, &rate, sizeof rateBits);
        body.u64(rateBits);
        body.u32(uint32_t(channels));
        body.u32(0x7F000000); // always
        body.u32(uint32_t(pcm->bits));
        body.u32(pcm->flags | kPacked);
        body.u32(frameBytes); // bytes per packet
        body.u32(1);          // frames per packet
    }
    SampleDescription desc{format, media.dataRefFor(path), body.data()};
    uint32_t descIndex = media.descriptionFor(desc);

    // The sound's bytes as the demuxer finds them in the file; each packet continues a run.
    const FFmpeg& av = ffmpeg();
    AVPacket* pkt = av.packetAlloc();
    if (!pkt)
        return memFullErr;
    int status = 0;
    while (av.readFrame(in.ctx, pkt) >= 0) {
        if (pkt->stream_index == index) {
            if (pkt->pos < 0 || pkt->size % frameBytes != 0) {
                status = noMovieFound;
                av.packetUnref(pkt);
                break;
            }
            SampleRun run;
            run.count = uint32_t(pkt->size / frameBytes);
            run.duration = 1;
            run.size = frameBytes;
            run.offset = uint64_t(pkt->pos);
            run.descIndex = descIndex;
            media.appendRun(run);
        }
        av.packetUnref(pkt);
    }
    av.packetFree(&pkt);
    if (status == 0 && media.sampleCount == 0)
        status = noMovieFound;
    if (status != 0) {
        movie.tracks.pop_back();
        return status;
    }
    track.edits.assign(
        {{convertTime(media.duration, media.timeScale, movie.timeScale), 0, 0x10000}});
    return 0;
}

} // namespace qt
