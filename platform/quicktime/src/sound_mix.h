// The sound of a movie as the movie exporter encodes it: every enabled sound track read from its
// data references (uncompressed, or decoded with FFmpeg), resampled to the output's rate and
// channels and mixed, a piece at a time as the conversion goes on, so a long movie's sound is
// never held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "quicktime/QuickTime.h"
#include "quicktime/movie_model.h"

namespace qt {

// The first enabled sound track's rate and channels as its description gives them (for compressed
// sound a description that names none counts as 44100 Hz stereo); false when the movie has no
// sound track.
bool movieSoundFormat(const Movie& movie, int& rate, int& channels);

struct SoundTrackReader;

class SoundMix {
public:
    SoundMix();
    ~SoundMix();
    SoundMix(const SoundMix&) = delete;
    SoundMix& operator=(const SoundMix&) = delete;

    // Opens every enabled sound track of `movie`, which must outlive the mix, for mixing at
    // `rate` into `layout`'s channels from movie time 0 to the movie's end. Fails, before any
    // sound is read, with cantFindHandler for a track whose sound cannot be decoded.
    OSErr open(const Movie& movie, int rate, const AVChannelLayout& layout);
    // The mix's length in sample frames at its rate.
    int64_t frames() const { return frames_; }
    // The next `count` frames of the mix, interleaved, each within -1..1; every call continues
    // where the last ended, and past the end the mix is silent.
    OSErr read(float* out, int count);

private:
    std::vector<std::unique_ptr<SoundTrackReader>> tracks_;
    int channels_ = 0;
    int64_t frames_ = 0;
};

} // namespace qt
