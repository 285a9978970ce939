// The frame image as an uncompressed baseline TIFF file: little-endian, one strip, 8 bits per sample,
// RGB or RGBA (unassociated alpha), 72 pixels per inch.
#include <cstring>

#include "qtkit/QTKit.h"

namespace qtkit {

namespace {

enum : uint16_t { kShort = 3, kLong = 4, kRational = 5 };

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

} // namespace

std::vector<uint8_t> FrameImage::TIFFRepresentation() const
{
    const size_t dataSize = size_t(width) * height * channels;
    if (width <= 0 || height <= 0 || pixels.size() != dataSize || dataSize > 0xFFFF0000u)
        return {};
    const bool alpha = channels == 4;
    const uint16_t entries = alpha ? 13 : 12;
    // Layout: header, pixels, the directory, then the values that do not fit in an entry.
    const size_t ifd = (8 + dataSize + 1) & ~size_t(1);
    const size_t extra = ifd + 2 + size_t(entries) * 12 + 4;
    const size_t bitsAt = extra, xresAt = extra + 8, yresAt = extra + 16;
    std::vector<uint8_t> b(extra + 24, 0);
    b[0] = 'I';
    b[1] = 'I';
    put16(b, 2, 42);
    put32(b, 4, uint32_t(ifd));
    std::memcpy(b.data() + 8, pixels.data(), dataSize);

    size_t at = ifd;
    put16(b, at, entries);
    at += 2;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        put16(b, at, tag);
        put16(b, at + 2, type);
        put32(b, at + 4, count);
        if (type == kShort && count == 1)
            put16(b, at + 8, uint16_t(value));
        else
            put32(b, at + 8, value);
        at += 12;
    };
    entry(256, kLong, 1, uint32_t(width));                    // ImageWidth
    entry(257, kLong, 1, uint32_t(height));                   // ImageLength
    entry(258, kShort, uint32_t(channels), uint32_t(bitsAt)); // BitsPerSample
    entry(259, kShort, 1, 1);                                 // Compression: none
    entry(262, kShort, 1, 2);                                 // PhotometricInterpretation: RGB
    entry(273, kLong, 1, 8);                                  // StripOffsets
    entry(277, kShort, 1, uint32_t(channels));                // SamplesPerPixel
    entry(278, kLong, 1, uint32_t(height));                   // RowsPerStrip
    entry(279, kLong, 1, uint32_t(dataSize));                 // StripByteCounts
    entry(282, kRational, 1, uint32_t(xresAt));               // XResolution
    entry(283, kRational, 1, uint32_t(yresAt));               // YResolution
    entry(284, kShort, 1, 1);                                 // PlanarConfiguration: chunky
    if (alpha)
        entry(338, kShort, 1, 2); // ExtraSamples: unassociated alpha
    // ResolutionUnit is left at its default, inches.
    put32(b, at, 0); // no further directory

    for (int i = 0; i < channels; ++i)
        put16(b, bitsAt + 2 * i, 8);
    put32(b, xresAt, 72);
    put32(b, xresAt + 4, 1);
    put32(b, yresAt, 72);
    put32(b, yresAt + 4, 1);
    return b;
}

} // namespace qtkit
