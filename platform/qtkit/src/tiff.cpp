// The frame image as an uncompressed baseline TIFF file: little-endian, one strip, 8 bits per sample,
// RGB or RGBA (unassociated alpha), 72 pixels per inch. The pixel rows sit right after the 8-byte
// header, so a frame is drawn straight into its file and handed out without a copy.
#include "tiff_layout.h"

namespace qtkit {

namespace {

enum : uint16_t { kShort = 3, kLong = 4, kRational = 5 };

void put16(uint8_t* b, uint16_t v)
{
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}

void put32(uint8_t* b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[i] = uint8_t(v >> (8 * i));
}

uint16_t entries(int channels) { return channels == 4 ? 13 : 12; }

size_t directoryAt(size_t dataSize) { return (kTiffPixelsAt + dataSize + 1) & ~size_t(1); }

} // namespace

size_t tiffFileSize(int width, int height, int channels)
{
    const size_t dataSize = size_t(width) * height * channels;
    if (width <= 0 || height <= 0 || dataSize > 0xFFFF0000u)
        return 0;
    // The directory, then the values that do not fit in an entry.
    return directoryAt(dataSize) + 2 + size_t(entries(channels)) * 12 + 4 + 24;
}

void writeTiffFraming(uint8_t* b, int width, int height, int channels)
{
    const size_t dataSize = size_t(width) * height * channels;
    const bool alpha = channels == 4;
    const size_t ifd = directoryAt(dataSize);
    const size_t extra = ifd + 2 + size_t(entries(channels)) * 12 + 4;
    const size_t bitsAt = extra, xresAt = extra + 8, yresAt = extra + 16;
    b[0] = 'I';
    b[1] = 'I';
    put16(b + 2, 42);
    put32(b + 4, uint32_t(ifd));
    if (ifd != kTiffPixelsAt + dataSize)
        b[ifd - 1] = 0; // the pad byte before a directory on an odd offset

    uint8_t* at = b + ifd;
    put16(at, entries(channels));
    at += 2;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        put16(at, tag);
        put16(at + 2, type);
        put32(at + 4, count);
        if (type == kShort && count == 1) {
            put16(at + 8, uint16_t(value));
            put16(at + 10, 0);
        } else {
            put32(at + 8, value);
        }
        at += 12;
    };
    entry(256, kLong, 1, uint32_t(width));                    // ImageWidth
    entry(257, kLong, 1, uint32_t(height));                   // ImageLength
    entry(258, kShort, uint32_t(channels), uint32_t(bitsAt)); // BitsPerSample
    entry(259, kShort, 1, 1);                                 // Compression: none
    entry(262, kShort, 1, 2);                                 // PhotometricInterpretation: RGB
    entry(273, kLong, 1, uint32_t(kTiffPixelsAt));            // StripOffsets
    entry(277, kShort, 1, uint32_t(channels));                // SamplesPerPixel
    entry(278, kLong, 1, uint32_t(height));                   // RowsPerStrip
    entry(279, kLong, 1, uint32_t(dataSize));                 // StripByteCounts
    entry(282, kRational, 1, uint32_t(xresAt));               // XResolution
    entry(283, kRational, 1, uint32_t(yresAt));               // YResolution
    entry(284, kShort, 1, 1);                                 // PlanarConfiguration: chunky
    if (alpha)
        entry(338, kShort, 1, 2); // ExtraSamples: unassociated alpha
    // ResolutionUnit is left at its default, inches.
    put32(at, 0); // no further directory

    for (int i = 0; i < 4; ++i)
        put16(b + bitsAt + 2 * i, i < channels ? 8 : 0);
    put32(b + xresAt, 72);
    put32(b + xresAt + 4, 1);
    put32(b + yresAt, 72);
    put32(b + yresAt + 4, 1);
}

uint8_t* FrameImage::pixels() { return file ? file->data() + kTiffPixelsAt : nullptr; }

const uint8_t* FrameImage::pixels() const
{
    return file ? file->data() + kTiffPixelsAt : nullptr;
}

const std::vector<uint8_t>& FrameImage::TIFFRepresentation() const
{
    static const std::vector<uint8_t> none;
    return file ? *file : none;
}

} // namespace qtkit
