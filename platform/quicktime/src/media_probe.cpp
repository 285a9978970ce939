#include "quicktime/media_probe.h"

#include <algorithm>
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
