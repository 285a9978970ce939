// Still JPEG pictures (a reference movie's image files) decoded by libjpeg-turbo: at a reduced size
// by DCT scaling where the picture shows smaller, written straight into the rows the caller names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qtkit {

class JpegStill {
public:
    JpegStill();
    ~JpegStill();
    JpegStill(const JpegStill&) = delete;
    JpegStill& operator=(const JpegStill&) = delete;

    // Reads the picture's header; false when libjpeg-turbo cannot decode it to RGB. The bytes must
    // stay until decode() is done.
    bool open(const uint8_t* data, size_t size);
    int width() const { return width_; }
    int height() const { return height_; }
    // The size the picture decodes to at 1/denom (denom 1, 2, 4 or 8).
    void scaledSize(int denom, int& width, int& height);
    // Decodes at 1/denom into rows of 3 (RGB) or 4 (RGBA, opaque) bytes a pixel: row y of the
    // picture at `first` + y * `stride` (a negative stride turns the picture upside down). False
    // when the data is damaged beyond what the decoder mends; the rows may then be half written.
    bool decode(int denom, int channels, uint8_t* first, ptrdiff_t stride);

private:
    struct State;
    std::unique_ptr<State> state_;
    int width_ = 0;
    int height_ = 0;
};

} // namespace qtkit
