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

// The picture converted to packed RGB24/RGBA at a size.
bool convert(const AVFrame* f, int width, int height, AVPixelFormat fmt, std::vector<uint8_t>& out)
{
    int channels = fmt == AV_PIX_FMT_RGBA ? 4 : 3;
    out.resize(size_t(width) * height * channels);
    if (f->format == fmt && f->width == width && f->height == height) {
        for (int y = 0; y < height; ++y)
            std::memcpy(out.data() + size_t(y) * width * channels,
                        f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(width) * channels);
        return true;
    }
    SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), width, height,
                                     fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws)
        return false;
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int stride[4] = {width * channels, 0, 0, 0};
    int rows = sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
    sws_freeContext(sws);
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
        if (w <= 0 || h <= 0 || int64_t(w) * h > qt::kMaxFramePixels || !convert(f, w, h, fmt, pixels))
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
        int64_t(canvas.width) * canvas.height > qt::kMaxFramePixels)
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
