// Inside the QTKit stand-in: an open movie's model, its visual tracks' sample tables and decoders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qtkit/QTKit.h"
#include "quicktime/movie_model.h"

struct AVFrame;
struct SwsContext;

namespace qtkit {

// One sample of a visual track, in decode order.
struct Sample {
    int64_t dts = 0; // media time scale
    int64_t cts = 0; // presentation time, media time scale
    uint32_t duration = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
    uint32_t descIndex = 0; // 1-based; 0 when its data cannot be found
    bool sync = true;
};

class TrackDecoder;

struct VisualTrack {
    VisualTrack();
    ~VisualTrack();
    VisualTrack(VisualTrack&&) noexcept;
    VisualTrack& operator=(VisualTrack&&) noexcept;

    const qt::Track* track = nullptr;
    std::vector<Sample> samples; // decode order
    std::vector<uint32_t> byCts; // sample indexes in presentation order
    // Descriptions that differ only in their data reference (a reference movie's image files, one
    // description each) share one decoder: descSlot maps a description index to its decoder's slot.
    std::vector<uint32_t> descSlot;
    std::vector<std::unique_ptr<TrackDecoder>> decoders;

    // The file holding a sample's bytes (empty when unknown).
    const std::string& samplePath(const Sample& s) const;

    // The sample shown at a media time, or nullopt.
    std::optional<uint32_t> sampleAtMediaTime(int64_t mediaTime) const;
};

// What drawing frames keeps from one frame to the next, so that a frame costs no allocation and no
// fresh pages: the buffer the frames are drawn into, scratch buffers and conversion contexts.
struct FrameCache {
    // The TIFF file of the last frame image; reused once no image holds it.
    std::shared_ptr<std::vector<uint8_t>> file;
    std::vector<uint8_t> converted; // a picture converted before it is placed
    std::vector<uint8_t> still;     // a still picture decoded before it is scaled
    // One per track: its pictures' conversion, and its still pictures' scaling.
    std::vector<SwsContext*> pictureSws;
    std::vector<SwsContext*> stillSws;

    FrameCache() = default;
    ~FrameCache();
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;
};

struct MovieState {
    std::string path;
    qt::Movie movie;
    std::vector<VisualTrack> tracks;
    FrameCache cache;
    MovieState();
    ~MovieState();
};

// Routes FFmpeg's log through the stand-in (quiet unless QTKIT_FFMPEG_LOG asks for it); done once,
// before the stand-in first calls FFmpeg.
void routeFfmpegLog();

// Reads and decodes one sample of a track (decoding from the sync sample before it when the codec
// needs it). The frame stays owned by the decoder until its next call; null when it cannot be had.
const AVFrame* decodeSample(VisualTrack& track, uint32_t sampleIndex);

// The bytes of a still JPEG sample (a 'jpeg' description), read by its track's decoder: valid until
// that decoder's next call. Null for other samples, or when the bytes cannot be read.
const std::vector<uint8_t>* stillJpegSample(VisualTrack& track, uint32_t sampleIndex);

// The frame a movie is drawn into: where its box starts on the movie's canvas (as the toolbox's
// movie box rounds it) and its natural size truncated to whole pixels, the size the movie reports.
struct FrameBox {
    int left = 0, top = 0, width = 0, height = 0;
};
FrameBox frameBox(const qt::Movie& movie);

// Draws the pictures of the movie's tracks onto the movie's box. `samples[i]` is the sample that
// `state.tracks[i]` shows (none where it shows nothing). Nothing when a picture that should show
// cannot be decoded.
std::optional<FrameImage> composeFrame(MovieState& state,
                                       const std::vector<std::optional<uint32_t>>& samples);

} // namespace qtkit
