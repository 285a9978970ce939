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

class TrackDecoder {
public:
    // A decoder for samples of this description; valid() is false when no codec fits it.
    explicit TrackDecoder(const qt::SampleDescription& description);
    ~TrackDecoder();
    TrackDecoder(const TrackDecoder&) = delete;
    TrackDecoder& operator=(const TrackDecoder&) = delete;

    bool valid() const { return ctx_ != nullptr; }
    // Decodes the track's sample `target` (decode order). Feeds the samples from the sync sample
    // before it, or carries on from the samples fed last time when the target follows them.
    const AVFrame* decode(const VisualTrack& track, uint32_t target);
    // A sample's bytes (valid until the next call), or null when they cannot be read.
    const std::vector<uint8_t>* sampleBytes(const VisualTrack& track, uint32_t index);
    // Samples of a 'jpeg' description: each one a still JPEG picture.
    bool stillJpeg() const { return stillJpeg_; }

private:
    bool readSample(const std::string& path, const Sample& s, std::vector<uint8_t>& out);
    void reset();

    AVCodecContext* ctx_ = nullptr;
    bool stillJpeg_ = false;
    AVFrame* frame_ = nullptr;
    AVFrame* found_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::string openPath_; // the file fd_ has open: the last one read
    int fd_ = -1;
    uint64_t openSize_ = 0; // that file's size when last looked at
    std::vector<uint8_t> buffer_;
    // Where the decoder stands: the sync sample it started from, the last sample fed (decode
    // order), and the presentation time of the last frame it gave out.
    int64_t gopStart_ = -1;
    int64_t lastFed_ = -1;
    int64_t lastOut_ = INT64_MIN;
    int64_t lastTarget_ = -1;
    bool drained_ = false; // the decoder was drained and must be flushed before more samples
};

} // namespace qtkit
