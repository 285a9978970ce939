// Decoding samples with FFmpeg's libraries. The codec comes from the sample description's format,
// as QuickTime and MP4 files name it; H.264 and HEVC take their parameter sets from the
// description's 'avcC' or 'hvcC' atom.
#include "decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "quicktime/atoms.h"
#include "quicktime/image_header.h"

namespace qtkit {

namespace {

// The fixed fields of a video sample description after its data-reference index.
constexpr size_t kVideoDescriptionFields = 70;

// Where a video description keeps its pixel depth.
constexpr size_t kDepthField = 66;

// Samples fed past the target before giving up on it (a decoder's reordering delay is far less).
constexpr uint32_t kMaxLookahead = 64;

AVCodecID codecFor(qt::FourCC format)
{
    const AVCodecTag* tables[] = {avformat_get_mov_video_tags(), nullptr};
    return av_codec_get_id(tables, qt::fileOrderTag(format));
}

// An MP4 'mp4v' description names its codec by the object type of its 'esds' atom: MPEG-4 video
// mostly, but MP4 files also carry JPEG, PNG and MPEG-1/2 video that way.
AVCodecID codecForObjectType(uint8_t objectType)
{
    switch (objectType) {
    case 0x20:
        return AV_CODEC_ID_MPEG4;
    case 0x21:
        return AV_CODEC_ID_H264;
    case 0x23:
        return AV_CODEC_ID_HEVC;
    case 0x60:
    case 0x61:
    case 0x62:
    case 0x63:
    case 0x64:
    case 0x65:
        return AV_CODEC_ID_MPEG2VIDEO;
    case 0x6A:
        return AV_CODEC_ID_MPEG1VIDEO;
    case 0x6C:
        return AV_CODEC_ID_MJPEG;
    case 0x6D:
        return AV_CODEC_ID_PNG;
    case 0x6E:
        return AV_CODEC_ID_JPEG2000;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// The first extension atom of one of the given types in a video description.
std::optional<qt::AtomView> extensionAtom(const std::vector<uint8_t>& body,
                                          std::initializer_list<const char*> types)
{
    if (body.size() <= kVideoDescriptionFields)
        return std::nullopt;
    auto atoms = qt::parseAtoms(body.data() + kVideoDescriptionFields,
                                body.size() - kVideoDescriptionFields);
    if (!atoms)
        return std::nullopt;
    for (const char* type : types)
        if (auto a = qt::findAtom(*atoms, qt::fourccOf(type)))
            return a;
    return std::nullopt;
}

// The colour matrix and range a description's 'colr' atom names ('nclx' and 'nclc' alike; only
// 'nclx' carries the range), unspecified where it has none.
DescriptionColour descriptionColour(const std::vector<uint8_t>& body)
{
    DescriptionColour c;
    auto colr = extensionAtom(body, {"colr"});
    if (!colr || colr->size < 10)
        return c;
    const uint8_t* p = colr->payload;
    qt::FourCC kind = qt::fourccOf(reinterpret_cast<const char*>(p));
    if (kind != qt::fourcc("nclx") && kind != qt::fourcc("nclc"))
        return c;
    c.matrix = (p[8] << 8) | p[9];
    if (kind == qt::fourcc("nclx") && colr->size >= 11)
        c.range = p[10] & 0x80 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    return c;
}

} // namespace

TrackDecoder::TrackDecoder(const qt::SampleDescription& description)
{
    AVCodecID id = codecFor(description.format);
    std::vector<uint8_t> extra;
    if (auto a = extensionAtom(description.body, {"avcC", "hvcC", "av1C"})) {
        extra.assign(a->payload, a->payload + a->size);
    } else if (auto esds = extensionAtom(description.body, {"esds"});
               esds && description.format == qt::fourcc("mp4v")) {
        qt::EsdsInfo info = qt::readEsds(*esds);
        if (AVCodecID named = codecForObjectType(info.objectType); named != AV_CODEC_ID_NONE)
            id = named;
        extra = std::move(info.config);
    }
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!codec)
        return;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return;
    if (!extra.empty()) {
        ctx->extradata = static_cast<uint8_t*>(
            av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata) {
            std::memcpy(ctx->extradata, extra.data(), extra.size());
            ctx->extradata_size = int(extra.size());
        }
    }
    const std::vector<uint8_t>& body = description.body;
    auto be16 = [&](size_t at) { return at + 2 <= body.size() ? (body[at] << 8) | body[at + 1] : 0; };
    ctx->width = be16(16);
    ctx->height = be16(18);
    // Uncompressed and Animation samples are read by their tag and depth: 'raw ' at 24 bits is RGB,
    // at 32 ARGB; 'rle ' runs are 1 to 32 bits a pixel.
    ctx->codec_tag = qt::fileOrderTag(description.format);
    ctx->bits_per_coded_sample = be16(kDepthField);
    ctx->max_pixels = qt::kMaxFramePixels;
    colour_ = descriptionColour(body);
    // Still-image codecs decode one sample at a time; threads would only add delay. Inter-frame
    // codecs decode a run of samples, where threads pay off.
    bool intra = codec->id == AV_CODEC_ID_MJPEG || codec->id == AV_CODEC_ID_PNG ||
        codec->id == AV_CODEC_ID_TIFF;
    ctx->thread_count = intra ? 1 : 0;
    ctx->pkt_timebase = AVRational{1, 1};
    // Decoding starts at the sync samples the file names, which are where its pictures can be
    // decoded from whether the stream calls them IDR pictures or recovery points: H.264 would
    // otherwise hold back the pictures after a recovery point (an open group of pictures) at a
    // drain or at the end of the stream.
    ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return;
    }
    // libjpeg-turbo converts as JPEG files are made (BT.601, full range): a description that
    // names other colours has its pictures converted by FFmpeg.
    bool jfifColours = (colour_.matrix == AVCOL_SPC_UNSPECIFIED ||
                        colour_.matrix == AVCOL_SPC_BT470BG || colour_.matrix == AVCOL_SPC_SMPTE170M) &&
        colour_.range != AVCOL_RANGE_MPEG;
    stillJpeg_ = description.format == qt::fourcc("jpeg") && codec->id == AV_CODEC_ID_MJPEG &&
        jfifColours;
    imageFiles_ = description.format == qt::fourcc("jpeg") ||
        description.format == qt::fourcc("png ") || description.format == qt::fourcc("tiff");
    frame_ = av_frame_alloc();
    found_ = av_frame_alloc();
    before_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !found_ || !before_ || !packet_) {
        avcodec_free_context(&ctx);
        return;
    }
    ctx_ = ctx;
}

TrackDecoder::~TrackDecoder()
{
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_frame_free(&found_);
    av_frame_free(&before_);
    av_packet_free(&packet_);
    if (fd_ >= 0)
        ::close(fd_);
}

bool TrackDecoder::readSample(const std::string& path, const Sample& s, std::vector<uint8_t>& out)
{
    if (path.empty())
        return false;
    if (fd_ < 0 || path != openPath_) {
        if (fd_ >= 0)
            ::close(fd_);
        openPath_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        openSize_ = 0;
    }
    // A sample table from a damaged file may name bytes the file does not have: the buffer is
    // sized only for bytes that are there (the size is looked at again should the file have grown).
    auto inFile = [&] { return s.offset <= openSize_ && s.size <= openSize_ - s.offset; };
    if (!inFile()) {
        struct stat st;
        openSize_ = ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
        if (!inFile())
            return false;
    }
    out.resize(size_t(s.size) + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memset(out.data() + s.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    size_t done = 0;
    while (done < s.size) {
        ssize_t n = ::pread(fd_, out.data() + done, s.size - done, off_t(s.offset + done));
        if (n <= 0)
            return false; // the file ends early or cannot be read
        done += size_t(n);
    }
    return true;
}

bool TrackDecoder::readPicture(const VisualTrack& track, const Sample& s)
{
    if (s.size == 0 || !readSample(track.samplePath(s), s, buffer_))
        return false;
    if (!imageFiles_ || s.offset != 0)
        return true;
    // A sample that is a whole file is an image file of a reference movie, which may have changed
    // since the movie was made: it gets the look an image of a sequence gets before it is taken,
    // so that a damaged size cannot make a small file cost a huge picture.
    qt::ImageHeader header;
    std::string problem;
    return qt::checkImageBytes(buffer_.data(), s.size, header, problem) == 0;
}

const std::vector<uint8_t>* TrackDecoder::sampleBytes(const VisualTrack& track, uint32_t index)
{
    return readPicture(track, track.samples[index]) ? &buffer_ : nullptr;
}

void TrackDecoder::reset()
{
    avcodec_flush_buffers(ctx_);
    av_frame_unref(before_);
    gopStart_ = -1;
    lastFed_ = -1;
    lastOut_ = INT64_MIN;
    drained_ = false;
}

const AVFrame* TrackDecoder::give(AVFrame* frame, uint32_t target)
{
    if (frame != found_) {
        av_frame_unref(found_);
        av_frame_move_ref(found_, frame);
    }
    if (colour_.matrix != AVCOL_SPC_UNSPECIFIED)
        found_->colorspace = AVColorSpace(colour_.matrix);
    if (colour_.range != AVCOL_RANGE_UNSPECIFIED)
        found_->color_range = AVColorRange(colour_.range);
    given_ = target;
    return found_;
}

const AVFrame* TrackDecoder::decode(const VisualTrack& track, uint32_t target)
{
    if (!ctx_)
        return nullptr;
    const auto& samples = track.samples;
    const Sample& want = samples[target];
    if (want.size == 0)
        return nullptr;
    if (int64_t(target) == given_ && found_->buf[0])
        return found_; // the same picture again (a slow movie shown at a faster rate)
    auto syncAtOrBefore = [&](int64_t i) {
        while (i > 0 && !samples[size_t(i)].sync)
            --i;
        return i;
    };
    int64_t start = syncAtOrBefore(target);
    // In an open group of pictures the pictures that follow a sync sample in decoding order but
    // show before it refer to pictures before it as well: decoding starts at the sync sample before.
    while (start > 0 && samples[size_t(start)].cts > want.cts)
        start = syncAtOrBefore(start - 1);
    // Reading forward (the target shows after the picture given out last, and the samples it needs
    // have been reached) carries on where the decoder stands, feeding samples past the target
    // until its picture comes out. A jump decodes from the sync sample and drains the decoder after
    // the target rather than wait for the decoder's threads to fill; the next call reading forward
    // from there starts again once and then carries on.
    bool forward = given_ >= 0 && want.cts > givenCts_ && gopStart_ >= 0 && start >= gopStart_ &&
        start <= lastFed_ + 1;
    bool carryOn = forward && !drained_ && want.cts > lastOut_ &&
        lastFed_ < int64_t(target) + kMaxLookahead;
    givenCts_ = want.cts;
    if (carryOn) {
        // Should the target not come out, the picture shown last is the one before it.
        av_frame_unref(before_);
        if (found_->buf[0] && av_frame_ref(before_, found_) < 0)
            av_frame_unref(before_);
        if (const AVFrame* f = run(track, target, false))
            return f;
    }
    // Some decoders hold back pictures at a drain (H.264 those after a recovery point that is not
    // an IDR picture, as open groups of pictures begin): once a drain loses the target, this
    // decoder feeds on past targets instead.
    for (bool drain : {!forward && !drainLoses_, false}) {
        reset();
        gopStart_ = start;
        lastFed_ = start - 1;
        const AVFrame* f = run(track, target, drain);
        if (f && (exact_ || !drain))
            return f;
        if (!drain)
            break;
        drainLoses_ = true;
    }
    reset();
    given_ = -1;
    return nullptr;
}

const AVFrame* TrackDecoder::run(const VisualTrack& track, uint32_t target, bool drainAfter)
{
    const auto& samples = track.samples;
    const Sample& want = samples[target];
    exact_ = false;
    for (;;) {
        // Take every picture that is ready.
        int r;
        while ((r = avcodec_receive_frame(ctx_, frame_)) == 0) {
            int64_t pts = frame_->pts != AV_NOPTS_VALUE ? frame_->pts
                                                        : frame_->best_effort_timestamp;
            lastOut_ = pts;
            exact_ = pts == want.cts;
            if (exact_)
                return give(frame_, target);
            if (pts > want.cts) // the decoder dropped the target: the picture before it, or this
                return give(before_->buf[0] ? before_ : frame_, target);
            av_frame_unref(before_);
            av_frame_move_ref(before_, frame_);
        }
        if (r != AVERROR(EAGAIN))
            break; // drained to its end, or the decoder failed
        int64_t next = lastFed_ + 1;
        if (next >= int64_t(samples.size()) || next > int64_t(target) + kMaxLookahead ||
            (drainAfter && next > int64_t(target))) {
            // No more samples: flush out the pictures the decoder still holds.
            if (avcodec_send_packet(ctx_, nullptr) < 0)
                break;
            drained_ = true;
            continue;
        }
        lastFed_ = next;
        const Sample& s = samples[size_t(next)];
        if (s.descIndex == 0 || track.descSlot[s.descIndex] != track.descSlot[want.descIndex] ||
            s.size == 0)
            continue; // another kind of sample has a decoder of its own
        if (!readPicture(track, s)) {
            if (next == int64_t(target))
                return nullptr; // the picture asked for cannot be read
            continue;           // a picture that cannot be read is left out
        }
        av_packet_unref(packet_);
        packet_->data = buffer_.data();
        packet_->size = int(s.size);
        packet_->pts = s.cts;
        packet_->dts = s.dts;
        packet_->flags = s.sync ? AV_PKT_FLAG_KEY : 0;
        // A picture that shows before the target and that no other picture refers to need not
        // be decoded at all.
        ctx_->skip_frame = s.cts < want.cts ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        r = avcodec_send_packet(ctx_, packet_);
        packet_->data = nullptr;
        packet_->size = 0;
        if (r == AVERROR(EAGAIN))
            --lastFed_; // resend it once the ready pictures are taken
        // A damaged sample is skipped; the decoder goes on with the next.
    }
    // Nothing more comes out: the latest picture before the target, if any.
    return before_->buf[0] ? give(before_, target) : nullptr;
}

namespace {

// The decoder of a sample's description, made when first needed; null for a sample without one.
TrackDecoder* decoderFor(VisualTrack& track, uint32_t sampleIndex)
{
    if (sampleIndex >= track.samples.size())
        return nullptr;
    const Sample& s = track.samples[sampleIndex];
    const qt::Media& media = track.track->media;
    if (s.descIndex == 0 || s.descIndex > media.descriptions.size())
        return nullptr;
    auto& decoder = track.decoders[track.descSlot[s.descIndex]];
    if (!decoder)
        decoder = std::make_unique<TrackDecoder>(media.descriptions[s.descIndex - 1]);
    return decoder.get();
}

} // namespace

const AVFrame* decodeSample(VisualTrack& track, uint32_t sampleIndex)
{
    TrackDecoder* decoder = decoderFor(track, sampleIndex);
    return decoder ? decoder->decode(track, sampleIndex) : nullptr;
}

const std::vector<uint8_t>* stillJpegSample(VisualTrack& track, uint32_t sampleIndex)
{
    TrackDecoder* decoder = decoderFor(track, sampleIndex);
    if (!decoder || !decoder->valid() || !decoder->stillJpeg())
        return nullptr;
    return decoder->sampleBytes(track, sampleIndex);
}

} // namespace qtkit
