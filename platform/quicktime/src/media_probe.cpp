#include "quicktime/media_probe.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "quicktime/QuickTime.h"

namespace qt {

namespace {

// FFmpeg writes nothing to standard error on our behalf: the tools' standard error is theirs.
void quietFFmpeg()
{
    static bool done = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)done;
}

struct Input {
    AVFormatContext* ctx = nullptr;
    ~Input() { avformat_close_input(&ctx); }
};

int openInput(const std::string& path, Input& in)
{
    quietFFmpeg();
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return fnfErr;
    if (!S_ISREG(st.st_mode))
        return cantFindHandler;
    if (avformat_open_input(&in.ctx, path.c_str(), nullptr, nullptr) < 0)
        return cantFindHandler;
    if (avformat_find_stream_info(in.ctx, nullptr) < 0)
        return cantFindHandler;
    return 0;
}

} // namespace

FourCC imageSignature(const std::string& path)
{
    unsigned char b[8] = {0};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return fourcc("jpeg");
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0)
        return fourcc("png ");
    if (n >= 4 && (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0))
        return fourcc("tiff");
    return 0;
}

int probeImage(const std::string& path, ImageInfo& info)
{
    Input in;
    if (int err = openInput(path, in))
        return err;
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        const AVCodecParameters* par = in.ctx->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO || par->width <= 0 || par->height <= 0)
            continue;
        switch (par->codec_id) {
        case AV_CODEC_ID_MJPEG:
            info.format = fourcc("jpeg");
            info.compressor = "Photo - JPEG";
            break;
        case AV_CODEC_ID_PNG:
            info.format = fourcc("png ");
            info.compressor = "PNG";
            break;
        case AV_CODEC_ID_TIFF:
            info.format = fourcc("tiff");
            info.compressor = "TIFF";
            break;
        default:
            return cantFindHandler;
        }
        if (par->width > 0x7FFF || par->height > 0x7FFF)
            return cantFindHandler;
        info.width = par->width;
        info.height = par->height;
        const char* pix = av_get_pix_fmt_name(AVPixelFormat(par->format));
        info.depth = (pix &&
                      (std::strstr(pix, "a") == pix || std::strstr(pix, "rgba") ||
                       std::strstr(pix, "argb") || std::strstr(pix, "bgra") ||
                       std::strstr(pix, "ya")))
            ? 32
            : 24;
        return 0;
    }
    return cantFindHandler;
}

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
    int index = av_find_best_stream(in.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0 || in.ctx->nb_streams != 1)
        return noMovieFound;
    const AVCodecParameters* par = in.ctx->streams[index]->codecpar;
    int channels = par->ch_layout.nb_channels;
    if (channels <= 0 || par->sample_rate <= 0 || par->sample_rate > 0xFFFF)
        return noMovieFound;
    // Uncompressed sound in the formats a version 0 sound description can name.
    FourCC format = 0;
    int bits = 0;
    switch (par->codec_id) {
    case AV_CODEC_ID_PCM_S16LE:
        format = fourcc("sowt");
        bits = 16;
        break;
    case AV_CODEC_ID_PCM_S16BE:
        format = fourcc("twos");
        bits = 16;
        break;
    case AV_CODEC_ID_PCM_U8:
        format = fourcc("raw ");
        bits = 8;
        break;
    case AV_CODEC_ID_PCM_S8:
        format = fourcc("twos");
        bits = 8;
        break;
    case AV_CODEC_ID_PCM_S24BE:
        format = fourcc("in24");
        bits = 24;
        break;
    case AV_CODEC_ID_PCM_S32BE:
        format = fourcc("in32");
        bits = 32;
        break;
    case AV_CODEC_ID_PCM_F32BE:
        format = fourcc("fl32");
        bits = 32;
        break;
    case AV_CODEC_ID_PCM_F64BE:
        format = fourcc("fl64");
        bits = 64;
        break;
    default:
        return noMovieFound;
    }
    uint32_t frameBytes = uint32_t(bits / 8 * channels);

    Track& track = movie.newTrack(fourcc("soun"), par->sample_rate);
    Media& media = track.media;
    AtomWriter body;
    body.u16(0); // version
    body.u16(0); // revision
    body.u32(0); // vendor
    body.u16(uint16_t(channels));
    body.u16(uint16_t(bits));
    body.u16(0); // compression id
    body.u16(0); // packet size
    body.u32(uint32_t(par->sample_rate) << 16);
    SampleDescription desc{format, media.dataRefFor(path), body.data()};
    uint32_t descIndex = media.descriptionFor(desc);

    // The sound's bytes as the demuxer finds them in the file; each packet continues a run.
    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return memFullErr;
    int status = 0;
    while (av_read_frame(in.ctx, pkt) >= 0) {
        if (pkt->stream_index == index) {
            if (pkt->pos < 0 || pkt->size % frameBytes != 0) {
                status = noMovieFound;
                av_packet_unref(pkt);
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
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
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
