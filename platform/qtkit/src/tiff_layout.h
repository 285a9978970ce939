// Where a frame image's pixels sit in its TIFF file, and the file's framing around them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qtkit/QTKit.h"

namespace qtkit {

// The pixel rows start right after the header.
constexpr size_t kTiffPixelsAt = 8;

// The bytes of the TIFF file of an image of this size (RGB: 3 channels, RGBA: 4), or 0 when no such
// file can be written (an empty image, or pixels beyond the 32-bit offsets).
size_t tiffFileSize(int width, int height, int channels);

// Writes the header, the directory and its values around the pixel rows already at kTiffPixelsAt
// in a buffer of tiffFileSize bytes.
void writeTiffFraming(uint8_t* file, int width, int height, int channels);

} // namespace qtkit
