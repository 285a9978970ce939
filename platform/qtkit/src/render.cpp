// Placing each track's decoded picture on the movie's box.
//
// A picture maps onto its track's rectangle (0, 0)-(width, height), then through the track's and the
// movie's matrices. Matrices that only scale, mirror and move (every picture SeqMovie writes) go
// through libswscale at the picture's final size and are copied in place, mirrored as needed; an
// unscaled picture in the same pixel format is copied as it is, so its pixels come back exactly.
// Any other matrix (a turn by other than a half turn, a shear) samples the picture per pixel.
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "movie_state.h"

namespace qtkit {

namespace {

// Frame images larger than this come only from damaged matrices.
constexpr int64_t kMaxPixels = int64_t(16384) * 16384;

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

// The picture converted to packed RGB24/RGBA at a size.
bool convert(const AVFrame* f, int width, int height, AVPixelFormat fmt, std::vector<uint8_t>& out)
{
    const int channels = fmt == AV_PIX_FMT_RGBA ? 4 : 3;
    const size_t row = size_t(width) * channels;
    if (f->format == fmt && f->width == width && f->height == height) {
        out.resize(row * height);
        for (int y = 0; y < height; ++y)
            std::memcpy(out.data() + y * row, f->data[0] + ptrdiff_t(y) * f->linesize[0], row);
        return true;
    }
    SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), width, height,
                                     fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws)
        return false;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3) {
        int* inverse = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(sws, &inverse, &srcRange, &table, &dstRange, &brightness,
                                     &contrast, &saturation) >= 0)
            sws_setColorspaceDetails(sws, sws_getCoefficients(colourMatrix(f)), fullRange(f),
                                     table, dstRange, brightness, contrast, saturation);
    }
    // The vector converters write whole groups of pixels (with stores that reach past the group)
    // and leave out a last, partial group that would overrun the stride: rows are written padded
    // to whole groups, with a spare row after the last, and packed afterwards.
    const size_t stride = ((size_t(width + 15) & ~size_t(15)) * channels + 63) & ~size_t(63);
    out.resize(stride * (size_t(height) + 1));
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int strides[4] = {int(stride), 0, 0, 0};
    int rows = sws_scale(sws, f->data, f->linesize, 0, f->height, dst, strides);
    sws_freeContext(sws);
    if (stride != row)
        for (int y = 1; y < height; ++y)
            std::memmove(out.data() + y * row, out.data() + y * stride, row);
    out.resize(row * height);
    return rows == height;
}

void draw(FrameImage& canvas, const AVFrame* f, const Affine& m, AVPixelFormat fmt)
{
    const int ch = canvas.channels;
    const double eps = 1e-9;
    std::vector<uint8_t> pixels;
    if (std::fabs(m.b) < eps && std::fabs(m.c) < eps) {
        double x0 = m.tx, x1 = m.tx + m.a * f->width, y0 = m.ty, y1 = m.ty + m.d * f->height;
        int left = int(std::lround(std::min(x0, x1))), right = int(std::lround(std::max(x0, x1)));
        int top = int(std::lround(std::min(y0, y1))), bottom = int(std::lround(std::max(y0, y1)));
        int w = right - left, h = bottom - top;
        if (w <= 0 || h <= 0 || int64_t(w) * h > kMaxPixels || !convert(f, w, h, fmt, pixels))
            return;
        bool mirror = m.a < 0, flip = m.d < 0;
        for (int y = std::max(0, top); y < std::min(canvas.height, bottom); ++y) {
            int sy = flip ? bottom - 1 - y : y - top;
            const uint8_t* src = pixels.data() + size_t(sy) * w * ch;
            uint8_t* dst = canvas.pixels.data() + size_t(y) * canvas.width * ch;
            int from = std::max(0, left), to = std::min(canvas.width, right);
            if (!mirror) {
                if (to > from)
                    std::memcpy(dst + size_t(from) * ch, src + size_t(from - left) * ch,
                                size_t(to - from) * ch);
            } else {
                for (int x = from; x < to; ++x)
                    std::memcpy(dst + size_t(x) * ch, src + size_t(right - 1 - x) * ch, ch);
            }
        }
        return;
    }
    // General matrix: map each canvas pixel's centre back onto the picture.
    double det = m.a * m.d - m.b * m.c;
    if (std::fabs(det) < eps || !convert(f, f->width, f->height, fmt, pixels))
        return;
    for (int y = 0; y < canvas.height; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            double px = x + 0.5 - m.tx, py = y + 0.5 - m.ty;
            double sx = (m.d * px - m.c * py) / det, sy = (-m.b * px + m.a * py) / det;
            if (sx < 0 || sy < 0 || sx >= f->width || sy >= f->height)
                continue;
            std::memcpy(canvas.pixels.data() + (size_t(y) * canvas.width + x) * ch,
                        pixels.data() + (size_t(int(sy)) * f->width + int(sx)) * ch, ch);
        }
    }
}

} // namespace

std::optional<FrameImage> composeFrame(const MovieState& state,
                                       const std::vector<const AVFrame*>& frames)
{
    const qt::Movie& movie = state.movie;
    qt::Rect16 box = qt::movieBox(movie);
    FrameImage canvas;
    canvas.width = box.right - box.left;
    canvas.height = box.bottom - box.top;
    if (canvas.width <= 0 || canvas.height <= 0 ||
        int64_t(canvas.width) * canvas.height > kMaxPixels)
        return std::nullopt;
    bool alpha = std::any_of(frames.begin(), frames.end(),
                             [](const AVFrame* f) { return f && hasAlpha(f); });
    canvas.channels = alpha ? 4 : 3;
    canvas.pixels.assign(size_t(canvas.width) * canvas.height * canvas.channels, 0);
    AVPixelFormat fmt = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;

    for (size_t i = 0; i < frames.size(); ++i) {
        const AVFrame* f = frames[i];
        if (!f || f->width <= 0 || f->height <= 0)
            continue;
        const qt::Track& track = *state.tracks[i].track;
        // Picture pixels to the track's rectangle, then through the matrices, then onto the canvas.
        Affine tm = toAffine(qt::multiply(track.matrix, movie.matrix));
        double sx = track.width / 65536.0 / f->width, sy = track.height / 65536.0 / f->height;
        Affine m{tm.a * sx, tm.b * sx, tm.c * sy, tm.d * sy, tm.tx - box.left, tm.ty - box.top};
        draw(canvas, f, m, fmt);
    }

    if (movie.clip) {
        // Outside the movie's clip rectangle nothing shows.
        const int ch = canvas.channels;
        int top = movie.clip->top - box.top, bottom = movie.clip->bottom - box.top;
        int left = movie.clip->left - box.left, right = movie.clip->right - box.left;
        for (int y = 0; y < canvas.height; ++y) {
            uint8_t* row = canvas.pixels.data() + size_t(y) * canvas.width * ch;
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
    return canvas;
}

} // namespace qtkit
