// QTKit stand-in: movies opened from files, their duration, natural size and the frame image at a
// time, over the QuickTime stand-in's movie model.
//
// A movie is a QuickTime or MP4 file whose movie atom the movie model reads: reference movies whose
// samples live in other files (images, other movies) and self-contained movies alike. Video samples
// are decoded with FFmpeg's libraries (H.264, HEVC, Motion-JPEG, PNG, TIFF and the other codecs
// FFmpeg knows by their QuickTime sample format).
//
// A frame image is the movie as it shows at a time: every enabled video track placed on the movie's
// box through its matrix (and the movie's), the movie's clip rectangle applied, black where no track
// shows. It is RGB, or RGBA when a track's picture carries alpha.
//
// FFmpeg's own log lines are dropped, as they would otherwise reach the process's standard error;
// QTKIT_FFMPEG_LOG set in the environment (to anything but "" or "0") lets them through.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qt {
struct Movie;
}
struct AVFrame;

namespace qtkit {

// QTKit's time record: `timeValue` units of 1/`timeScale` second.
struct QTTime {
    int64_t timeValue = 0;
    int64_t timeScale = 0;
    int64_t flags = 0;
};

struct NSSize {
    double width = 0;
    double height = 0;
};

// A decoded frame: rows of `width` pixels, 3 (RGB) or 4 (RGBA) bytes each, without padding.
//
// The rows live inside the image's TIFF file, so that TIFFRepresentation hands the file out without
// a copy. A movie draws each frame into a buffer of its own and reuses it for the next frame once no
// image from it is held any more; an image that is kept keeps its buffer and stays as it is. Copies
// of an image share its file.
struct FrameImage {
    int width = 0;
    int height = 0;
    int channels = 3;
    std::shared_ptr<std::vector<uint8_t>> file;

    uint8_t* pixels();
    const uint8_t* pixels() const;
    // The image as the bytes of an uncompressed baseline TIFF file (one strip, 8 bits per sample;
    // RGBA with unassociated alpha); empty for an image without pixels. Lives as long as the image.
    const std::vector<uint8_t>& TIFFRepresentation() const;
};

struct MovieState;
struct VisualTrack;

class QTMovie {
public:
    // The movie in a file, or null when the file is missing or is not a movie we can read.
    static std::shared_ptr<QTMovie> movieWithFile(const std::string& path);
    // The movie of a model already built (its samples in the files its data references name), or
    // null when its sample tables cannot be read.
    static std::shared_ptr<QTMovie> movieWithModel(qt::Movie&& movie);
    ~QTMovie();

    // The movie's duration in the movie's time scale (flags 0).
    QTTime duration() const;
    // The size of the movie's box: its visual tracks' sizes through their matrices.
    NSSize naturalSize() const;
    // The frame shown at a time (converted to the movie's time scale), or nothing before the start,
    // at or past the end, without a visual track, or when the picture cannot be decoded. Calls on
    // one movie from several threads take turns.
    std::optional<FrameImage> frameImageAtTime(QTTime time);
    // The decoded picture that is the whole frame at a time (in the movie's own time scale) when
    // nothing needs drawing: one enabled video track, shown unscaled and unclipped at its picture's
    // size. Null otherwise (frameImageAtTime then gives the frame). Valid until the next call.
    const AVFrame* plainPictureAtTime(QTTime time);

    explicit QTMovie(std::unique_ptr<MovieState> state);

private:
    // The sample a track shows at a movie time, if any.
    std::optional<uint32_t> trackSample(VisualTrack& track, int64_t t);
    std::unique_ptr<MovieState> state_;
    std::mutex mutex_;
};

} // namespace qtkit
