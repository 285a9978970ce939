// FFmpeg decoding of one sample description's samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "movie_state.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qtkit {

// The colour matrix and range a sample description names (AVColorSpace and AVColorRange values; 2
// and 0 when it names none).
struct DescriptionColour {
    int matrix = 2;
    int range = 0;
};

class TrackDecoder {
public:
    // A decoder for samples of this description; valid() is false when no codec fits it.
    explicit TrackDecoder(const qt::SampleDescription& description);
    ~TrackDecoder();
    TrackDecoder(const TrackDecoder&) = delete;
    TrackDecoder& operator=(const TrackDecoder&) = delete;

    bool valid() const { return ctx_ != nullptr; }
    // Decodes the track's sample `target` (decode order). Feeds the samples from the sync sample
    // before it, or carries on from the samples fed last time when the target shows after the
    // picture given out last and its samples are within reach. The frame names its colour matrix
    // and range (the description's, where it names them, over the stream's).
    const AVFrame* decode(const VisualTrack& track, uint32_t target);
    // A sample's bytes (valid until the next call), or null when they cannot be read.
    const std::vector<uint8_t>* sampleBytes(const VisualTrack& track, uint32_t index);
    // Samples of a 'jpeg' description: each one a still JPEG picture.
    bool stillJpeg() const { return stillJpeg_; }

private:
    bool readSample(const std::string& path, const Sample& s, std::vector<uint8_t>& out);
    // Reads a sample into buffer_; one that is a whole image file must pass the image header check.
    bool readPicture(const VisualTrack& track, const Sample& s);
    void reset();
    // Feeds samples until the target's picture comes out or none is left to feed; `drainAfter`
    // flushes the decoder once the target is fed. The picture (exact_ set), or when it never comes
    // out the latest one before it, else the first after it; null when none comes out.
    const AVFrame* run(const VisualTrack& track, uint32_t target, bool drainAfter);
    const AVFrame* give(AVFrame* frame, uint32_t target);

    AVCodecContext* ctx_ = nullptr;
    bool stillJpeg_ = false;
    bool imageFiles_ = false; // JPEG, PNG or TIFF pictures, whole files where a sample starts one
    AVFrame* frame_ = nullptr;
    AVFrame* found_ = nullptr;  // the picture given out last
    AVFrame* before_ = nullptr; // the latest picture out of the decoder that shows before the target
    AVPacket* packet_ = nullptr;
    DescriptionColour colour_;
    std::string openPath_; // the file fd_ has open: the last one read
    int fd_ = -1;
    uint64_t openSize_ = 0; // that file's size when last looked at
    std::vector<uint8_t> buffer_;
    // Where the decoder stands: the sync sample it started from, the last sample fed (decode
    // order), the presentation time of the last picture out of it, and the sample given out last.
    int64_t gopStart_ = -1;
    int64_t lastFed_ = -1;
    int64_t lastOut_ = INT64_MIN;
    int64_t given_ = -1;
    int64_t givenCts_ = INT64_MIN;
    bool drained_ = false; // the decoder was drained and must be flushed before more samples
    bool exact_ = false;      // the last run gave out the target's own picture
    bool drainLoses_ = false; // a drain has held back a target: targets are reached by feeding on
};

} // namespace qtkit
