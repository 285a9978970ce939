// Placing each track's decoded picture on the movie's box.
//
// A picture maps onto its track's rectangle (0, 0)-(width, height), then through the track's and the
// movie's matrices. Matrices that only scale, mirror and move (every picture SeqMovie writes) go
// through libswscale at the picture's final size, straight into the frame's rows where the picture
// lies inside the box, turned upside down by the rows' order and mirrored in place; an unscaled
// picture in the same pixel format is copied as it is, so its pixels come back exactly. Any other
// matrix (a turn by other than a half turn, a shear) samples the picture per pixel.
//
// Still JPEG pictures are decoded by libjpeg-turbo at the size they show when the matrix shrinks them
// by 2, 4 or 8 (DCT scaling), and straight into the frame's rows when that is their final size.
//
// Frames are drawn into the movie's kept buffer: the box is cleared only where no picture covers it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "jpeg_still.h"
#include "movie_state.h"
#include "tiff_layout.h"

namespace qtkit {

namespace {

// Frame images larger than this come only from damaged matrices or sizes.
constexpr int64_t kMaxPixels = qt::kMaxFramePixels;

// Picture coordinates beyond this come only from damaged matrices.
constexpr double kMaxCoordinate = 1 << 30;

struct Affine {
    double a, b, c, d, tx, ty; // x' = a x + c y + tx, y' = b x + d y + ty
};

Affine toAffine(const qt::Matrix& m)
{
    auto fix = [](int32_t v) { return v / 65536.0; };
    return {fix(m.m[0][0]), fix(m.m[0][1]), fix(m.m[1][0]),
            fix(m.m[1][1]), fix(m.m[2][0]), fix(m.m[2][1])};
}

bool hasAlpha(const AVFrame* f)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// The colour matrix a YUV picture was made with: the one it names, else BT.601 at every size, as
// FFmpeg converts (and as FFmpeg's own encoders make such pictures from RGB).
int colourMatrix(const AVFrame* f)
{
    if (f->colorspace != AVCOL_SPC_UNSPECIFIED && f->colorspace != AVCOL_SPC_RESERVED)
        return f->colorspace;
    return SWS_CS_DEFAULT;
}

bool fullRange(const AVFrame* f)
{
    switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return f->color_range == AVCOL_RANGE_JPEG;
    }
}

// Gives a YUV picture's conversion the picture's colour matrix and range (a kept context keeps
// them from the last picture until they change).
void setColourDetails(SwsContext* sws, const AVFrame* f)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB) || desc->nb_components < 3)
        return;
    int* inverse = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(sws, &inverse, &srcRange, &table, &dstRange, &brightness,
                                 &contrast, &saturation) < 0)
        return;
    const int* wanted = sws_getCoefficients(colourMatrix(f));
    if (inverse != wanted || srcRange != int(fullRange(f)))
        sws_setColorspaceDetails(sws, wanted, fullRange(f), table, dstRange, brightness, contrast,
                                 saturation);
}

// The rows a frame is drawn into.
struct Canvas {
    uint8_t* pixels;
    int width, height, channels;
    ptrdiff_t stride() const { return ptrdiff_t(width) * channels; }
    uint8_t* at(int x, int y) const { return pixels + y * stride() + ptrdiff_t(x) * channels; }
};

// Where a picture of pw x ph pixels lands when the matrix only scales, mirrors and moves it.
struct Placement {
    int left, top, right, bottom;
    bool mirror, flip;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool inside(const Canvas& c) const
    {
        return left >= 0 && top >= 0 && right <= c.width && bottom <= c.height;
    }
    bool covers(const Canvas& c) const
    {
        return left <= 0 && top <= 0 && right >= c.width && bottom >= c.height;
    }
    // Whether converting the picture at this size costs about what the box does. A picture lies in
    // the box its track makes, so only a damaged matrix (with a box cut to 16 bits) places it far
    // larger; such a picture is sampled per box pixel instead.
    bool fits(const Canvas& c) const
    {
        return int64_t(width()) <= 2 * int64_t(c.width) + 2 &&
            int64_t(height()) <= 2 * int64_t(c.height) + 2;
    }
};

std::optional<Placement> placementOf(const Affine& m, int pw, int ph)
{
    const double eps = 1e-9;
    if (std::fabs(m.b) >= eps || std::fabs(m.c) >= eps)
        return std::nullopt;
    double x0 = m.tx, x1 = m.tx + m.a * pw, y0 = m.ty, y1 = m.ty + m.d * ph;
    for (double v : {x0, x1, y0, y1})
        if (!(std::fabs(v) < kMaxCoordinate))
            return std::nullopt; // drawn by sampling, which costs the box's pixels at most
    Placement p{int(std::lround(std::min(x0, x1))), int(std::lround(std::min(y0, y1))),
                int(std::lround(std::max(x0, x1))), int(std::lround(std::max(y0, y1))), m.a < 0,
                m.d < 0};
    return p;
}

// Picture pixels to the track's rectangle, then through the matrices, then onto the box.
Affine pictureToBox(const MovieState& state, const VisualTrack& vt, int pw, int ph)
{
    const qt::Movie& movie = state.movie;
    FrameBox box = frameBox(movie);
    Affine tm = toAffine(qt::multiply(vt.track->matrix, movie.matrix));
    double sx = vt.track->width / 65536.0 / pw, sy = vt.track->height / 65536.0 / ph;
    return {tm.a * sx, tm.b * sx, tm.c * sy, tm.d * sy, tm.tx - box.left, tm.ty - box.top};
}

void mirrorRows(uint8_t* first, ptrdiff_t stride, int width, int height, int ch)
{
    for (int y = 0; y < height; ++y) {
        uint8_t* row = first + y * stride;
        for (int l = 0, r = width - 1; l < r; ++l, --r) {
            uint8_t t[4];
            std::memcpy(t, row + l * ch, ch);
            std::memcpy(row + l * ch, row + r * ch, ch);
            std::memcpy(row + r * ch, t, ch);
        }
    }
}

// Converts a picture to packed RGB24/RGBA of a size into rows at `dst`, `stride` apart (negative:
// bottom up), with the kept context `sws`.
bool convert(const AVFrame* f, int width, int height, AVPixelFormat fmt, SwsContext*& sws,
             uint8_t* dst, ptrdiff_t stride)
{
    int channels = fmt == AV_PIX_FMT_RGBA ? 4 : 3;
    if (f->format == fmt && f->width == width && f->height == height) {
        for (int y = 0; y < height; ++y)
            std::memcpy(dst + y * stride, f->data[0] + ptrdiff_t(y) * f->linesize[0],
                        size_t(width) * channels);
        return true;
    }
    sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), width, height,
                               fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws)
        return false;
    setColourDetails(sws, f);
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {int(stride), 0, 0, 0};
    return sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides) == height;
}

// Rows into which libswscale writes whole pictures of `width` pixels and nothing beyond: its vector
// converters write whole groups of pixels (with stores that reach past the group) and leave out a
// last, partial group that would overrun the stride. Other widths are converted into rows padded to
// whole groups, with a spare row after the last, and copied from there.
bool convertsExactly(int width) { return width % 16 == 0; }

// Converts a picture into `converted` in such padded rows; gives their length, 0 on failure.
ptrdiff_t convertPadded(const AVFrame* f, int width, int height, AVPixelFormat fmt,
                        SwsContext*& sws, std::vector<uint8_t>& converted)
{
    const int ch = fmt == AV_PIX_FMT_RGBA ? 4 : 3;
    const ptrdiff_t rowBytes = ((ptrdiff_t(width) + 16) * ch + 63) & ~ptrdiff_t(63);
    converted.resize(size_t(rowBytes) * (size_t(height) + 1));
    return convert(f, width, height, fmt, sws, converted.data(), rowBytes) ? rowBytes : 0;
}

// Draws a picture through a matrix that only scales, mirrors and moves it. False when nothing could
// be drawn.
bool drawPlaced(const Canvas& canvas, const AVFrame* f, const Placement& p, AVPixelFormat fmt,
                SwsContext*& sws, std::vector<uint8_t>& converted)
{
    const int ch = canvas.channels;
    const int w = p.width(), h = p.height();
    if (w <= 0 || h <= 0 || int64_t(w) * h > kMaxPixels)
        return false;
    const bool copied = f->format == fmt && f->width == w && f->height == h;
    if (p.inside(canvas) && (copied || convertsExactly(w))) {
        uint8_t* first = canvas.at(p.left, p.flip ? p.bottom - 1 : p.top);
        ptrdiff_t stride = p.flip ? -canvas.stride() : canvas.stride();
        if (!convert(f, w, h, fmt, sws, first, stride))
            return false;
        if (p.mirror)
            mirrorRows(canvas.at(p.left, p.top), canvas.stride(), w, h, ch);
        return true;
    }
    const ptrdiff_t rowBytes = convertPadded(f, w, h, fmt, sws, converted);
    if (rowBytes == 0)
        return false;
    int from = std::max(0, p.left), to = std::min(canvas.width, p.right);
    for (int y = std::max(0, p.top); y < std::min(canvas.height, p.bottom) && to > from; ++y) {
        int sy = p.flip ? p.bottom - 1 - y : y - p.top;
        const uint8_t* src = converted.data() + sy * rowBytes;
        uint8_t* dst = canvas.at(0, y);
        if (!p.mirror) {
            std::memcpy(dst + size_t(from) * ch, src + size_t(from - p.left) * ch,
                        size_t(to - from) * ch);
        } else {
            for (int x = from; x < to; ++x)
                std::memcpy(dst + size_t(x) * ch, src + size_t(p.right - 1 - x) * ch, ch);
        }
    }
    return true;
}

// Any other matrix: map each box pixel's centre back onto the picture.
bool drawSampled(const Canvas& canvas, const AVFrame* f, const Affine& m, AVPixelFormat fmt,
                 SwsContext*& sws, std::vector<uint8_t>& converted)
{
    const int ch = canvas.channels;
    double det = m.a * m.d - m.b * m.c;
    if (!(std::fabs(det) >= 1e-9))
        return false;
    // Only the box pixels within the picture's corners can show it.
    double x0 = canvas.width, x1 = 0, y0 = canvas.height, y1 = 0;
    for (auto [u, v] : {std::pair{0, 0}, {f->width, 0}, {0, f->height}, {f->width, f->height}}) {
        double x = m.a * u + m.c * v + m.tx, y = m.b * u + m.d * v + m.ty;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    int left = int(std::clamp(std::floor(x0), 0.0, double(canvas.width)));
    int right = int(std::clamp(std::ceil(x1), 0.0, double(canvas.width)));
    int top = int(std::clamp(std::floor(y0), 0.0, double(canvas.height)));
    int bottom = int(std::clamp(std::ceil(y1), 0.0, double(canvas.height)));
    if (left >= right || top >= bottom)
        return true; // the picture lies outside the box
    const ptrdiff_t rowBytes = convertPadded(f, f->width, f->height, fmt, sws, converted);
    if (rowBytes == 0)
        return false;
    // Along a row the picture position moves by a fixed step: each row's run of pixels inside the
    // picture is found first, then filled without tests.
    const double ia = m.d / det, ib = -m.b / det, ic = -m.c / det, id = m.a / det;
    const double pw = f->width, ph = f->height;
    for (int y = top; y < bottom; ++y) {
        double px = left + 0.5 - m.tx, py = y + 0.5 - m.ty;
        double sx0 = ia * px + ic * py, sy0 = ib * px + id * py; // at x = left
        double lo = 0, hi = right - left;
        for (auto [start, step, limit] : {std::tuple{sx0, ia, pw}, std::tuple{sy0, ib, ph}}) {
            if (std::fabs(step) < 1e-12) {
                if (start < 0 || start >= limit)
                    hi = -1;
                continue;
            }
            double t0 = (0 - start) / step, t1 = (limit - start) / step;
            lo = std::max(lo, std::min(t0, t1));
            hi = std::min(hi, std::max(t0, t1));
        }
        int from = left + int(std::clamp(std::ceil(lo), 0.0, double(right - left)));
        int to = left + int(std::clamp(std::ceil(hi), 0.0, double(right - left)));
        for (int x = from; x < to; ++x) {
            double k = x - left;
            int sx = std::clamp(int(sx0 + ia * k), 0, f->width - 1);
            int sy = std::clamp(int(sy0 + ib * k), 0, f->height - 1);
            std::memcpy(canvas.at(x, y), converted.data() + sy * rowBytes + sx * ch, ch);
        }
    }
    return true;
}

bool drawPicture(const Canvas& canvas, const AVFrame* f, const Affine& m, AVPixelFormat fmt,
                 SwsContext*& sws, std::vector<uint8_t>& converted)
{
    if (auto p = placementOf(m, f->width, f->height); p && p->fits(canvas))
        return drawPlaced(canvas, f, *p, fmt, sws, converted);
    return drawSampled(canvas, f, m, fmt, sws, converted);
}

// A still JPEG picture, decoded at the size it shows where the matrix shrinks it: straight into the
// box's rows when that is its final size, otherwise scaled from there. False when libjpeg-turbo
// cannot decode it (FFmpeg is asked then).
bool drawStillJpeg(MovieState& state, size_t track, const std::vector<uint8_t>& bytes,
                   const Canvas& canvas, bool& drawn)
{
    JpegStill jpeg;
    if (!jpeg.open(bytes.data(), bytes.size()) ||
        int64_t(jpeg.width()) * jpeg.height() > kMaxPixels)
        return false;
    Affine m = pictureToBox(state, state.tracks[track], jpeg.width(), jpeg.height());
    auto p = placementOf(m, jpeg.width(), jpeg.height());
    if (!p || !p->fits(canvas))
        return false;
    const int w = p->width(), h = p->height(), ch = canvas.channels;
    if (w <= 0 || h <= 0 || int64_t(w) * h > kMaxPixels) {
        drawn = false;
        return true; // nothing shows, as for any picture
    }
    int denom = 1, dw = jpeg.width(), dh = jpeg.height();
    for (int d : {8, 4, 2}) {
        int sw = 0, sh = 0;
        jpeg.scaledSize(d, sw, sh);
        if (sw >= w && sh >= h) {
            denom = d, dw = sw, dh = sh;
            break;
        }
    }
    if (dw == w && dh == h && p->inside(canvas)) {
        uint8_t* first = canvas.at(p->left, p->flip ? p->bottom - 1 : p->top);
        if (!jpeg.decode(denom, ch, first, p->flip ? -canvas.stride() : canvas.stride()))
            return false;
        if (p->mirror)
            mirrorRows(canvas.at(p->left, p->top), canvas.stride(), w, h, ch);
        drawn = true;
        return true;
    }
    FrameCache& cache = state.cache;
    cache.still.resize(size_t(dw) * dh * ch);
    if (!jpeg.decode(denom, ch, cache.still.data(), ptrdiff_t(dw) * ch))
        return false;
    AVFrame decoded{};
    decoded.width = dw;
    decoded.height = dh;
    decoded.format = ch == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    decoded.data[0] = cache.still.data();
    decoded.linesize[0] = dw * ch;
    // The matrix for the decoded size: the same placement of the whole picture.
    Affine md = pictureToBox(state, state.tracks[track], dw, dh);
    drawn = drawPicture(canvas, &decoded, md, AVPixelFormat(decoded.format), cache.stillSws[track],
                        cache.converted);
    return true;
}

// The buffer a frame of this size is drawn into: the movie's own when no image holds it.
std::shared_ptr<std::vector<uint8_t>> frameFile(FrameCache& cache, size_t size)
{
    if (!cache.file || cache.file.use_count() > 1 || cache.file->capacity() < size)
        cache.file = std::make_shared<std::vector<uint8_t>>(size);
    else
        cache.file->resize(size);
    return cache.file;
}

} // namespace

FrameBox frameBox(const qt::Movie& movie)
{
    qt::BoxD box = qt::movieBoxD(movie);
    qt::Rect16 corner = qt::roundedBox(box);
    // Sizes beyond any frame come from damaged matrices: no frame is drawn for them.
    auto whole = [](double size) { return size >= 0 && size < 1e9 ? int(size) : 0; };
    return {corner.left, corner.top, whole(box.right - box.left), whole(box.bottom - box.top)};
}

FrameCache::~FrameCache()
{
    for (SwsContext* s : pictureSws)
        sws_freeContext(s);
    for (SwsContext* s : stillSws)
        sws_freeContext(s);
}

std::optional<FrameImage> composeFrame(MovieState& state,
                                       const std::vector<std::optional<uint32_t>>& samples)
{
    const qt::Movie& movie = state.movie;
    FrameBox box = frameBox(movie);
    FrameImage image;
    image.width = box.width;
    image.height = box.height;
    if (image.width <= 0 || image.height <= 0 ||
        int64_t(image.width) * image.height > kMaxPixels)
        return std::nullopt;
    FrameCache& cache = state.cache;
    cache.pictureSws.resize(state.tracks.size(), nullptr);
    cache.stillSws.resize(state.tracks.size(), nullptr);

    // Decode first, as the frame's channels depend on the pictures; still JPEG pictures only have
    // their headers read here (they decode as they are drawn, always opaque).
    struct Picture {
        const AVFrame* frame = nullptr;
        const std::vector<uint8_t>* still = nullptr;
        int width = 0, height = 0;
    };
    std::vector<Picture> pictures(samples.size());
    auto decode = [&](size_t i) {
        Picture& p = pictures[i];
        p.still = nullptr;
        p.frame = decodeSample(state.tracks[i], *samples[i]);
        if (p.frame)
            p.width = p.frame->width, p.height = p.frame->height;
        return p.frame != nullptr;
    };
    bool alpha = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (!samples[i])
            continue;
        Picture& p = pictures[i];
        if ((p.still = stillJpegSample(state.tracks[i], *samples[i]))) {
            JpegStill header;
            if (header.open(p.still->data(), p.still->size())) {
                p.width = header.width(), p.height = header.height();
                continue;
            }
        }
        if (!decode(i))
            return std::nullopt; // a picture that should show but cannot be read
        alpha = alpha || hasAlpha(p.frame);
    }
    image.channels = alpha ? 4 : 3;
    size_t size = tiffFileSize(image.width, image.height, image.channels);
    if (size == 0)
        return std::nullopt;
    image.file = frameFile(cache, size);
    Canvas canvas{image.pixels(), image.width, image.height, image.channels};
    AVPixelFormat fmt = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;

    // The box is cleared unless a picture covers it whole (the usual frame).
    bool cleared = true;
    for (size_t i = 0; i < pictures.size() && cleared; ++i) {
        const Picture& p = pictures[i];
        if (p.width <= 0 || p.height <= 0)
            continue;
        auto at = placementOf(pictureToBox(state, state.tracks[i], p.width, p.height), p.width,
                              p.height);
        cleared = !(at && at->covers(canvas));
    }
    if (cleared)
        std::memset(canvas.pixels, 0, size_t(canvas.stride()) * canvas.height);

    for (size_t i = 0; i < pictures.size(); ++i) {
        Picture& p = pictures[i];
        if (p.width <= 0 || p.height <= 0)
            continue;
        bool drawn = false;
        if (p.still && !drawStillJpeg(state, i, *p.still, canvas, drawn) && !decode(i))
            return std::nullopt;
        if (!p.still) {
            Affine m = pictureToBox(state, state.tracks[i], p.width, p.height);
            drawn = drawPicture(canvas, p.frame, m, fmt, cache.pictureSws[i], cache.converted);
        }
        if (!drawn && !cleared) {
            // What a picture that cannot be drawn leaves is black, not the last frame's: clear
            // the box and draw the pictures before it again.
            std::memset(canvas.pixels, 0, size_t(canvas.stride()) * canvas.height);
            cleared = true;
            i = size_t(-1);
        }
    }

    if (movie.clip) {
        // Outside the movie's clip rectangle nothing shows.
        const int ch = canvas.channels;
        int top = movie.clip->top - box.top, bottom = movie.clip->bottom - box.top;
        int left = movie.clip->left - box.left, right = movie.clip->right - box.left;
        for (int y = 0; y < canvas.height; ++y) {
            uint8_t* row = canvas.at(0, y);
            if (y < top || y >= bottom) {
                std::memset(row, 0, size_t(canvas.width) * ch);
                continue;
            }
            if (left > 0)
                std::memset(row, 0, size_t(std::min(left, canvas.width)) * ch);
            if (right < canvas.width)
                std::memset(row + size_t(std::max(right, 0)) * ch, 0,
                            size_t(canvas.width - std::max(right, 0)) * ch);
        }
    }
    writeTiffFraming(image.file->data(), image.width, image.height, image.channels);
    return image;
}

} // namespace qtkit
