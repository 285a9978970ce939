// libjpeg-turbo reports fatal errors through a callback that must not return: it jumps back to the
// call that started the step, and the step reports failure.
#include "jpeg_still.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace qtkit {

namespace {

// Larger pictures than FFmpeg's decoders accept are not decoded here either.
constexpr int64_t kMaxPixels = (int64_t(1) << 31) / 8;

struct ErrorJump {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void fail(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

void quiet(j_common_ptr, int) {}

} // namespace

struct JpegStill::State {
    jpeg_decompress_struct cinfo{};
    ErrorJump error{};
    bool headerRead = false;
};

JpegStill::JpegStill() : state_(std::make_unique<State>())
{
    state_->cinfo.err = jpeg_std_error(&state_->error.mgr);
    state_->error.mgr.error_exit = fail;
    state_->error.mgr.emit_message = quiet; // damaged data is mended and not reported
    jpeg_create_decompress(&state_->cinfo);
}

JpegStill::~JpegStill() { jpeg_destroy_decompress(&state_->cinfo); }

bool JpegStill::open(const uint8_t* data, size_t size)
{
    jpeg_decompress_struct& cinfo = state_->cinfo;
    if (setjmp(state_->error.jump)) {
        jpeg_abort_decompress(&cinfo);
        return false;
    }
    jpeg_abort_decompress(&cinfo);
    state_->headerRead = false;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    // Colour pictures in YCbCr and grey ones turn into RGB; CMYK and the like are left to FFmpeg.
    if (cinfo.jpeg_color_space != JCS_YCbCr && cinfo.jpeg_color_space != JCS_GRAYSCALE &&
        cinfo.jpeg_color_space != JCS_RGB)
        return false;
    if (int64_t(cinfo.image_width + 128) * (cinfo.image_height + 128) >= kMaxPixels)
        return false;
    width_ = int(cinfo.image_width);
    height_ = int(cinfo.image_height);
    state_->headerRead = true;
    return true;
}

void JpegStill::scaledSize(int denom, int& width, int& height)
{
    // What jpeg_calc_output_dimensions gives for a scale of 1/denom.
    width = int((int64_t(width_) + denom - 1) / denom);
    height = int((int64_t(height_) + denom - 1) / denom);
}

bool JpegStill::decode(int denom, int channels, uint8_t* first, ptrdiff_t stride)
{
    jpeg_decompress_struct& cinfo = state_->cinfo;
    if (!state_->headerRead)
        return false;
    state_->headerRead = false;
    if (setjmp(state_->error.jump)) {
        jpeg_abort_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = unsigned(denom);
    // Chroma is repeated, not interpolated: the way FFmpeg's conversion of the same picture does it.
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    int w = 0, h = 0;
    scaledSize(denom, w, h);
    if (int(cinfo.output_width) != w || int(cinfo.output_height) != h ||
        cinfo.output_components != channels) {
        jpeg_abort_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        int n = 0;
        for (; n < 16 && cinfo.output_scanline + unsigned(n) < cinfo.output_height; ++n)
            rows[n] = first + ptrdiff_t(cinfo.output_scanline + unsigned(n)) * stride;
        if (jpeg_read_scanlines(&cinfo, rows, JDIMENSION(n)) == 0) {
            jpeg_abort_decompress(&cinfo);
            return false; // the data ends: FFmpeg may do better
        }
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

} // namespace qtkit
