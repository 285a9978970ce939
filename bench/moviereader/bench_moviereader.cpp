// Frames from movies through libClipRead's natives, each path against its in-process bound, in one
// run, the two sides interleaved.
//
// The reader side calls the natives of com.brelon.qtkit.movie.QTKitMovie exactly as the virtual
// machine does, through a JNI environment of our own whose byte array is one buffer kept for the
// run (a Java array costs the virtual machine the same one copy). The bound side does the least work
// that gives the same TIFF bytes in this process:
//   - JPEG reference movies: the image file read and decoded by libjpeg-turbo straight into the
//     body of a TIFF buffer kept for the run (at 1/4 by DCT scaling for the movie made with scale
//     0.25), then the TIFF header and directory written;
//   - H.264 played forward: libavformat's packets into one threaded decoder that runs on, each
//     picture converted by one kept swscale context into the TIFF body;
//   - H.264 at random times: a seek to the key frame at or before the time, pictures before the
//     target that nothing refers to skipped, the same threaded decoder and conversion.
// JPEG frames and random times alternate one frame at a time; forward play alternates runs of 25
// frames, each side carrying on where it stopped. Prints the minimum and the median per frame of
// each side and the ratio of the medians.
//
//   bench_moviereader [--seqmovie PATH] [--keep DIR] [--tiny]
// (--tiny: small pictures, few frames; the rows keep their names)
#include <jni.h>

#include <fcntl.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#define NATIVE(name) Java_com_brelon_qtkit_movie_QTKitMovie_##name

extern "C" {
jlong NATIVE(GetMovie)(JNIEnv*, jobject, jstring);
jlong NATIVE(GetDuration)(JNIEnv*, jobject, jlong);
jlong NATIVE(GetTimeScale)(JNIEnv*, jobject, jlong);
jint NATIVE(GetMovieWidth)(JNIEnv*, jobject, jlong);
jint NATIVE(GetMovieHeight)(JNIEnv*, jobject, jlong);
void NATIVE(FreeMovie)(JNIEnv*, jobject, jlong);
jbyteArray NATIVE(GetImageForTime)(JNIEnv*, jobject, jlong, jlong);
}

namespace fs = std::filesystem;

namespace {

// ---- A JNI environment with what the natives call: strings are C strings, the one byte array is
// a buffer kept for the run.

struct ByteArray {
    std::vector<uint8_t> bytes;
    size_t length = 0;
} javaArray;

jsize stringLength(JNIEnv*, jstring s) { return jsize(std::strlen(reinterpret_cast<const char*>(s))); }
void stringRegion(JNIEnv*, jstring s, jsize start, jsize len, char* buf)
{
    std::memcpy(buf, reinterpret_cast<const char*>(s) + start, size_t(len));
}
jboolean exceptionCheck(JNIEnv*) { return JNI_FALSE; }
void exceptionClear(JNIEnv*) {}
jbyteArray newByteArray(JNIEnv*, jsize n)
{
    if (javaArray.bytes.size() < size_t(n))
        javaArray.bytes.resize(size_t(n));
    javaArray.length = size_t(n);
    return reinterpret_cast<jbyteArray>(&javaArray);
}
void setByteArrayRegion(JNIEnv*, jbyteArray a, jsize start, jsize len, const jbyte* from)
{
    std::memcpy(reinterpret_cast<ByteArray*>(a)->bytes.data() + start, from, size_t(len));
}
jsize arrayLength(JNIEnv*, jarray a) { return jsize(reinterpret_cast<ByteArray*>(a)->length); }

struct BenchEnv {
    JNINativeInterface_ functions{};
    JNIEnv env{};
    BenchEnv()
    {
        functions.GetStringLength = stringLength;
        functions.GetStringUTFLength = stringLength;
        functions.GetStringUTFRegion = stringRegion;
        functions.ExceptionCheck = exceptionCheck;
        functions.ExceptionClear = exceptionClear;
        functions.NewByteArray = newByteArray;
        functions.SetByteArrayRegion = setByteArrayRegion;
        functions.GetArrayLength = arrayLength;
        env.functions = &functions;
    }
} benchEnv;

JNIEnv* env = &benchEnv.env;

// ---- Timing

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Times {
    std::vector<double> s;
    double min() const { return *std::min_element(s.begin(), s.end()); }
    double median() const
    {
        auto v = s;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

struct Tiff;
double difference(const Tiff& bound);

// One line per row; the last column is the mean difference per byte between the last frame of each
// side (the same picture: a few levels at most from different decoders and conversions).
void report(const char* row, const Times& reader, const Times& bound, const Tiff& last)
{
    std::printf("%-40s %9.2f %9.2f   %9.2f %9.2f   %6.2f  %6.2f\n", row, reader.min() * 1e3,
                reader.median() * 1e3, bound.min() * 1e3, bound.median() * 1e3,
                reader.median() / bound.median(), difference(last));
    std::fflush(stdout);
}

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// ---- The TIFF the bound writes: header, body, directory (the layout the reader writes).

void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

struct Tiff {
    std::vector<uint8_t> bytes;
    size_t length = 0;
    // Sizes the buffer for an RGB picture (kept when large enough) and returns its body.
    uint8_t* body(int width, int height)
    {
        size_t need = 8 + size_t(width) * height * 3 + 256;
        if (bytes.size() < need)
            bytes.resize(need);
        return bytes.data() + 8;
    }
    void finish(int width, int height)
    {
        uint32_t data = uint32_t(width) * height * 3;
        uint32_t ifd = (8 + data + 1) & ~1u;
        uint8_t* b = bytes.data();
        b[0] = b[1] = 'I';
        put16(b + 2, 42);
        put32(b + 4, ifd);
        uint8_t* at = b + ifd;
        put16(at, 12);
        at += 2;
        uint32_t extra = ifd + 2 + 12 * 12 + 4;
        auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
            put16(at, tag), put16(at + 2, type), put32(at + 4, count), put32(at + 8, value);
            at += 12;
        };
        entry(256, 4, 1, uint32_t(width));
        entry(257, 4, 1, uint32_t(height));
        entry(258, 3, 3, extra);
        entry(259, 3, 1, 1);
        entry(262, 3, 1, 2);
        entry(273, 4, 1, 8);
        entry(277, 3, 1, 3);
        entry(278, 4, 1, uint32_t(height));
        entry(279, 4, 1, data);
        entry(282, 5, 1, extra + 8);
        entry(283, 5, 1, extra + 16);
        entry(284, 3, 1, 1);
        put32(at, 0);
        put16(b + extra, 8), put16(b + extra + 2, 8), put16(b + extra + 4, 8);
        put32(b + extra + 8, 72), put32(b + extra + 12, 1), put32(b + extra + 16, 72),
            put32(b + extra + 20, 1);
        length = extra + 24;
    }
};

double difference(const Tiff& bound)
{
    if (javaArray.length != bound.length)
        return 1e9; // not even the same size
    uint32_t ifd = 0;
    std::memcpy(&ifd, bound.bytes.data() + 4, 4); // the directory follows the body
    uint64_t sum = 0;
    for (size_t i = 8; i < ifd; ++i)
        sum += uint64_t(std::abs(int(javaArray.bytes[i]) - int(bound.bytes[i])));
    return double(sum) / double(ifd - 8);
}

// ---- Bound: one JPEG file decoded by libjpeg-turbo into the TIFF body.

struct JpegBound {
    Tiff tiff;
    std::vector<uint8_t> file;
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    JpegBound()
    {
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_decompress(&cinfo);
    }
    ~JpegBound() { jpeg_destroy_decompress(&cinfo); }

    void decode(const std::string& path, int denom)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        off_t size = ::lseek(fd, 0, SEEK_END);
        file.resize(size_t(size));
        if (fd < 0 || ::pread(fd, file.data(), file.size(), 0) != size) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            std::exit(1);
        }
        ::close(fd);
        jpeg_mem_src(&cinfo, file.data(), file.size());
        jpeg_read_header(&cinfo, TRUE);
        cinfo.out_color_space = JCS_RGB;
        cinfo.scale_num = 1;
        cinfo.scale_denom = unsigned(denom);
        cinfo.do_fancy_upsampling = FALSE; // as the reader decodes (chroma repeated, as FFmpeg's conversion)
        jpeg_start_decompress(&cinfo);
        int w = int(cinfo.output_width), h = int(cinfo.output_height);
        uint8_t* body = tiff.body(w, h);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = body + size_t(cinfo.output_scanline) * w * 3;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        tiff.finish(w, h);
    }
};

// ---- Bound: libavformat + a threaded decoder + one swscale context into the TIFF body.

struct VideoBound {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    Tiff tiff;
    int stream = -1;
    bool eof = false;

    explicit VideoBound(const std::string& path)
    {
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fmt, nullptr) < 0) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            std::exit(1);
        }
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVCodecParameters* par = fmt->streams[stream]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, par);
        ctx->thread_count = 0;
        avcodec_open2(ctx, codec, nullptr);
    }
    ~VideoBound()
    {
        sws_freeContext(sws);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        av_packet_free(&pkt);
        av_frame_free(&frame);
    }

    // The next picture in display order, skipping pictures before `skipBefore` that nothing
    // refers to; false at the end.
    bool next(int64_t skipBefore = INT64_MIN)
    {
        for (;;) {
            if (avcodec_receive_frame(ctx, frame) == 0)
                return true;
            if (eof)
                return false;
            if (av_read_frame(fmt, pkt) < 0) {
                eof = true;
                avcodec_send_packet(ctx, nullptr);
                continue;
            }
            if (pkt->stream_index == stream) {
                ctx->skip_frame = pkt->pts < skipBefore ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
                avcodec_send_packet(ctx, pkt);
            }
            av_packet_unref(pkt);
        }
    }

    void convert()
    {
        sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                   nullptr, nullptr, nullptr);
        // The colour matrix the picture names (BT.601 when it names none), as the reader converts.
        int matrix = frame->colorspace != AVCOL_SPC_UNSPECIFIED ? int(frame->colorspace)
                                                                : SWS_CS_DEFAULT;
        int *inverse, *table, srcRange, dstRange, brightness, contrast, saturation;
        sws_getColorspaceDetails(sws, &inverse, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation);
        if (inverse != sws_getCoefficients(matrix))
            sws_setColorspaceDetails(sws, sws_getCoefficients(matrix),
                                     frame->color_range == AVCOL_RANGE_JPEG, table, dstRange,
                                     brightness, contrast, saturation);
        uint8_t* dst[4] = {tiff.body(frame->width, frame->height)};
        int stride[4] = {frame->width * 3};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        tiff.finish(frame->width, frame->height);
        av_frame_unref(frame);
    }

    // The picture at a stream time: seek to the key frame at or before it and decode on.
    void at(int64_t pts)
    {
        av_seek_frame(fmt, stream, pts, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx);
        eof = false;
        while (next(pts)) {
            if (frame->pts >= pts) {
                convert();
                return;
            }
            av_frame_unref(frame);
        }
    }
};

// ---- The reader side

struct Reader {
    jlong handle = 0;
    int64_t duration = 0, timeScale = 0;
    explicit Reader(const std::string& path)
    {
        // GetMovie traces the movie's size on standard error: not part of the table.
        int err = ::dup(2), null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        handle = NATIVE(GetMovie)(env, nullptr, reinterpret_cast<jstring>(const_cast<char*>(path.c_str())));
        ::dup2(err, 2);
        ::close(err), ::close(null);
        if (!handle) {
            std::fprintf(stderr, "GetMovie failed for %s\n", path.c_str());
            std::exit(1);
        }
        duration = NATIVE(GetDuration)(env, nullptr, handle);
        timeScale = NATIVE(GetTimeScale)(env, nullptr, handle);
    }
    ~Reader() { NATIVE(FreeMovie)(env, nullptr, handle); }
    void frame(int64_t t)
    {
        jbyteArray a = NATIVE(GetImageForTime)(env, nullptr, handle, t);
        if (!a || javaArray.length < 8) {
            std::fprintf(stderr, "no frame at %lld\n", static_cast<long long>(t));
            std::exit(1);
        }
    }
    // The time in the middle of slot `i` of a movie at `fps`.
    int64_t slot(int64_t i, double fps) const { return int64_t((i + 0.5) * timeScale / fps); }
};

// JPEG rows: frame after frame (or at random slots) from the reader and the bound, alternating.
void jpegRow(const char* name, const std::string& movie, const std::string& shots, int images,
             double fps, int frames, int denom, bool random)
{
    Reader reader(movie);
    JpegBound bound;
    std::mt19937 rng(7);
    Times ours, theirs;
    char path[64];
    for (int i = -1; i < frames; ++i) { // one frame each first, untimed
        int slot = random ? int(rng() % unsigned(images)) : std::max(i, 0) % images;
        double t0 = now();
        reader.frame(reader.slot(slot, fps));
        double t1 = now();
        std::snprintf(path, sizeof path, "/take%04d.jpg", slot + 1);
        bound.decode(shots + path, denom);
        double t2 = now();
        if (i >= 0)
            ours.s.push_back(t1 - t0), theirs.s.push_back(t2 - t1);
    }
    report(name, ours, theirs, bound.tiff);
}

void h264Forward(const char* name, const std::string& movie, double fps, int frames, int run)
{
    Reader reader(movie);
    VideoBound bound(movie);
    Times ours, theirs;
    reader.frame(reader.slot(0, fps));
    bound.next();
    bound.convert();
    for (int done = 1; done + run <= frames; done += run) {
        double t0 = now();
        for (int i = done; i < done + run; ++i)
            reader.frame(reader.slot(i, fps));
        double t1 = now();
        for (int i = 0; i < run; ++i) {
            if (!bound.next())
                std::exit(1);
            bound.convert();
        }
        double t2 = now();
        ours.s.push_back((t1 - t0) / run), theirs.s.push_back((t2 - t1) / run);
    }
    report(name, ours, theirs, bound.tiff);
}

void h264Random(const char* name, const std::string& movie, double fps, int slots, int frames)
{
    Reader reader(movie);
    VideoBound bound(movie);
    AVRational tb = bound.fmt->streams[bound.stream]->time_base;
    int64_t start = bound.fmt->streams[bound.stream]->start_time;
    if (start == AV_NOPTS_VALUE)
        start = 0;
    std::mt19937 rng(11);
    Times ours, theirs;
    for (int i = -1; i < frames; ++i) {
        int slot = int(rng() % unsigned(slots));
        double t0 = now();
        reader.frame(reader.slot(slot, fps));
        double t1 = now();
        bound.at(start + av_rescale_q(slot, AVRational{1, int(fps)}, tb));
        double t2 = now();
        if (i >= 0)
            ours.s.push_back(t1 - t0), theirs.s.push_back(t2 - t1);
    }
    report(name, ours, theirs, bound.tiff);
}

} // namespace

int main(int argc, char** argv)
{
    std::string seqMovie = SEQMOVIE_PATH, keep;
    bool tiny = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tiny"))
            tiny = true;
        else if (!std::strcmp(argv[i], "--seqmovie") && i + 1 < argc)
            seqMovie = argv[++i];
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc)
            keep = argv[++i];
    }
    // --tiny: small pictures and few frames, only to show that every path still runs.
    const std::string hdSize = tiny ? "192x108" : "1920x1080";
    const std::string largeSize = tiny ? "480x320" : "4752x3168";
    const int h264Seconds = tiny ? 4 : 20;
    const int scale = tiny ? 8 : 1; // fewer frames timed
    const fs::path root = keep.empty()
        ? fs::temp_directory_path() / ("bench-moviereader-" + std::to_string(getpid()))
        : fs::path(keep);
    const fs::path work = tiny ? root / "tiny" : root;
    fs::create_directories(work);
    const std::string w = work.string();
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    auto have = [&](const char* name) { return fs::exists(work / name); };

    // The movies, made once (kept with --keep).
    if (!have("hd/take0024.jpg")) {
        fs::create_directories(work / "hd");
        run(ff + "-f lavfi -i testsrc2=size=" + hdSize + ":rate=12 -frames:v 24 -q:v 3 " + w +
            "/hd/take%04d.jpg");
    }
    if (!have("large/take0006.jpg")) {
        fs::create_directories(work / "large");
        run(ff + "-f lavfi -i testsrc2=size=" + largeSize + ":rate=12 -frames:v 6 -q:v 3 " + w +
            "/large/take%04d.jpg");
    }
    if (!have("hd.mov"))
        run(seqMovie + " " + w + "/hd/take0001.jpg " + w + "/hd.mov 12 0 0 0 1 NULL 2>/dev/null");
    if (!have("large.mov"))
        run(seqMovie + " " + w + "/large/take0001.jpg " + w + "/large.mov 12 0 0 0 1 NULL 2>/dev/null");
    if (!have("quarter.mov"))
        run(seqMovie + " " + w + "/large/take0001.jpg " + w +
            "/quarter.mov 12 0 0 0 0.25 NULL 2>/dev/null");
    if (!have("h264.mp4"))
        run(ff + "-f lavfi -i testsrc2=size=" + hdSize + ":rate=25 -t " +
            std::to_string(h264Seconds) + " -c:v libx264 -preset veryfast -g 50 -bf 3 -pix_fmt yuv420p " +
            w + "/h264.mp4");

    std::printf("per frame, ms                            reader              bound             ratio\n");
    std::printf("%-40s %9s %9s   %9s %9s   %6s  %6s\n", "path", "min", "median", "min", "median",
                "median", "diff");
    jpegRow("1080p JPEG reference movie, forward", w + "/hd.mov", w + "/hd", 24, 12, 48 / scale, 1,
            false);
    jpegRow("1080p JPEG reference movie, random", w + "/hd.mov", w + "/hd", 24, 12, 48 / scale, 1,
            true);
    jpegRow("4752x3168 JPEG reference movie", w + "/large.mov", w + "/large", 6, 12, 12 / scale + 1,
            1, false);
    jpegRow("the same made with scale 0.25", w + "/quarter.mov", w + "/large", 6, 12,
            18 / scale + 1, 4, false);
    h264Forward("1080p H.264 (GOP 50), forward", w + "/h264.mp4", 25, 400 / scale, 25);
    h264Random("1080p H.264 (GOP 50), random", w + "/h264.mp4", 25, h264Seconds * 25,
               40 / scale);
    std::printf("ratio: reader median / bound median; reader: libClipRead's GetImageForTime, "
                "the TIFF bytes copied once into the array\n");
    if (keep.empty())
        fs::remove_all(root);
    return 0;
}
