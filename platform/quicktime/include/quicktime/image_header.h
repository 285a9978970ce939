// What an image file's header says, read without decoding the picture: the image-sequence importer
// looks at every image of a sequence this way, so the look must cost little more than reading the
// file's first bytes.
#pragma once

#include <cstdint>
#include <string>

#include "quicktime/atoms.h"

namespace qt {

struct ImageHeader {
    FourCC format = 0; // 'jpeg', 'png ' or 'tiff'
    int width = 0, height = 0;
    int depth = 24;     // 32 when the picture has an alpha channel
    uint64_t size = 0;  // bytes in the file
};

// Opens an image file and checks its structure: a JPEG, PNG or TIFF header with a picture size a
// movie frame can have (at most 32767 a side and kMaxFramePixels in all), a file that ends where its
// format says it ends (nothing cut off), and at least as many bytes as the picture needs at its
// format's best compression (so that a damaged size cannot make a small file cost a huge decode).
// Returns 0; fnfErr when no file has the name; otherwise a toolbox status for a file that exists
// and cannot be used, with `problem` saying why in a few words.
int readImageHeader(const char* path, ImageHeader& header, std::string& problem);

// The same look at an image held in memory, the whole file: 0, or the status readImageHeader gives
// such a file, with `problem` saying why.
int checkImageBytes(const uint8_t* data, size_t size, ImageHeader& header, std::string& problem);

// The sample description's compressor name for an image format.
const char* compressorName(FourCC format);

} // namespace qt
