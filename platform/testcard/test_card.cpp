/*
 * Paints an RGB buffer of eight colour bars with per-pixel noise in red and green and a vertical
 * ramp in blue, then compresses it with libjpeg into memory and returns a copy of the bytes. The
 * seed and the noise range both grow with index, so successive frames differ.
 */
#include "test_card.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

std::vector<uint8_t> encode_test_card(int width, int height, int index)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    unsigned seed = 12345u + static_cast<unsigned>(index) * 7919u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            seed = seed * 1103515245u + 12345u;
            // Noise spans 0 to 7 at index 0 and 0 to 55 at index 2.
            int noise = static_cast<int>((seed >> 16) % (8 + 24 * index));
            // Bars are width/8+1 pixels wide, the +1 keeping the divisor non-zero, and each index
            // shifts them by width/8: width 64 gives 9-pixel bars moved 8 pixels per index.
            int bar = ((x + index * width / 8) / (width / 8 + 1)) % 8;
            p[0] = static_cast<uint8_t>(std::min(255, (bar & 1 ? 200 : 40) + noise));
            p[1] = static_cast<uint8_t>(std::min(255, (bar & 2 ? 200 : 40) + noise));
            p[2] = static_cast<uint8_t>(std::min(255, (bar & 4 ? 200 : 40) + y * 100 / height));
        }
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes are copied out before the library's buffer is freed below.
    std::vector<uint8_t> jpeg(out, out + out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return jpeg;
}
