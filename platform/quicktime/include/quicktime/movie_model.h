// The movie model behind the toolbox: movies, tracks, media, sample tables and edit lists.
//
// Times: a movie and its tracks' edit lists count in the movie's time scale; a media's samples count
// in the media's own time scale. Every sample refers to bytes of an external file (a data reference
// holds its absolute path), so a movie written out is a reference movie whose media stay where they
// are.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quicktime/atoms.h"

namespace qt {

// The largest frame, in pixels, that a movie is drawn at (8192 x 8192; a camera's largest pictures
// fit at twice their size). A movie whose box is larger, which comes from a damaged matrix or size,
// gives no frame image; tools that make movies refuse to make one.
constexpr int64_t kMaxFramePixels = int64_t(8192) * 8192;

// 3x3 matrix in QuickTime's layout: a b u / c d v / tx ty w. a..d, tx, ty are 16.16 fixed-point,
// u, v, w 2.30. A point (x, y) maps to (a x + c y + tx, b x + d y + ty).
struct Matrix {
    int32_t m[3][3] = {{0x10000, 0, 0}, {0, 0x10000, 0}, {0, 0, 0x40000000}};
    bool operator==(const Matrix&) const = default;
};

struct Rect16 {
    int16_t top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const Rect16&) const = default;
};

// A sample description as stored in 'stsd': its format and the bytes after the data-reference index.
struct SampleDescription {
    FourCC format = 0;
    uint16_t dataRefIndex = 1; // 1-based index into the media's data references
    std::vector<uint8_t> body;
    bool operator==(const SampleDescription&) const = default;
};

// A run of samples of equal duration and size, stored back to back in one file from `offset` on.
// A run becomes one chunk when written.
struct SampleRun {
    uint32_t count = 1;
    uint32_t duration = 0;  // per sample, media time scale
    uint32_t size = 0;      // per sample, bytes
    uint64_t offset = 0;    // of the first sample in its data reference's file
    uint32_t descIndex = 1; // 1-based index into the media's sample descriptions
    int32_t compositionOffset = 0;
    bool sync = true;
};

// Where one sample's bytes are.
struct SampleLocation {
    const SampleDescription* description = nullptr;
    std::string path;
    uint64_t offset = 0;
    uint32_t size = 0;
    int64_t mediaStart = 0; // the sample's start, media time scale
    uint32_t duration = 0;
    int32_t compositionOffset = 0;
    bool sync = true;
};

struct Media {
    FourCC handler = 0; // 'vide' or 'soun'
    int32_t timeScale = 600;
    uint16_t language = 0;
    std::vector<std::string> dataRefs; // absolute paths
    std::vector<SampleDescription> descriptions;
    std::vector<SampleRun> runs;
    std::vector<int64_t> runStart; // media time at which each run starts
    std::vector<uint64_t> runFirstSample;
    int64_t duration = 0; // sum of all samples' durations
    uint64_t sampleCount = 0;
    // How far edits may show this media, in presentation time (a sample's start plus its
    // composition offset): at least its duration plus its largest composition offset. Samples
    // copied in later are placed to show from here on, so that no edit already made sees them.
    int64_t presentationEnd = 0;

    // Index (1-based) of the data reference for a path, added when new. A sample description
    // names its data reference in 16 bits, so a media holds at most kMaxDataRefs of them: a new
    // path beyond that gets 0, which names none.
    static constexpr size_t kMaxDataRefs = 65535;
    uint16_t dataRefFor(const std::string& path);
    // Index (1-based) of an equal description, added when new.
    uint32_t descriptionFor(const SampleDescription& d);
    // Appends samples; merges with the last run when they continue it.
    void appendRun(const SampleRun& run);
    // The sample covering a media time in decoding order, or nullopt outside the media.
    std::optional<SampleLocation> sampleAt(int64_t mediaTime) const;
    // The sample shown at a presentation time: the last one, in presentation order, that starts at
    // or before it (a picture shows until the next one does). nullopt before the first.
    std::optional<SampleLocation> sampleShownAt(int64_t presentationTime) const;

private:
    // Where the k-th sample of a run is; nullopt when its description or file is not named.
    std::optional<SampleLocation> locate(size_t run, uint64_t k) const;
    // Positions (1-based) in dataRefs and descriptions by hash, so that a media of tens of
    // thousands of images costs no allocation per entry for its indexes.
    struct HashIndex {
        std::vector<std::pair<uint32_t, uint32_t>> slots; // (hash, position); position 0: empty
        size_t count = 0;
        // The position whose entry `same` accepts among those with this hash, or 0.
        template <typename Same> uint32_t find(uint32_t hash, Same same) const;
        void insert(uint32_t hash, uint32_t position);
    };
    HashIndex refIndex_;
    HashIndex descIndex_;
};

// One edit: `duration` movie time units showing the media from `mediaTime` (-1: an empty edit).
struct Edit {
    int64_t duration = 0;
    int64_t mediaTime = -1;
    int32_t rate = 0x10000;
    bool operator==(const Edit&) const = default;
};

// A track's edit list. Edits are kept in a gap buffer whose gap stays at the place of the last
// change, so a run of insertions or deletions that moves forward through the track costs constant
// time each instead of a walk of the whole list.
class EditList {
public:
    int64_t duration() const { return total_; }
    size_t size() const { return before_.size() + after_.size(); }
    bool empty() const { return size() == 0; }

    // Inserts edits at a track time, splitting the edit there; past the end, an empty edit fills
    // the gap first. mediaRate = media time scale / movie time scale, for splitting edits.
    void insert(int64_t at, const std::vector<Edit>& edits, int32_t mediaScale, int32_t movieScale);
    // Removes the span [from, from + length).
    void remove(int64_t from, int64_t length, int32_t mediaScale, int32_t movieScale);
    // All edits in order, adjacent continuing edits merged.
    std::vector<Edit> edits() const;
    // Replaces the whole list.
    void assign(std::vector<Edit> edits);
    // The edit covering a track time and the track time at which it starts.
    std::optional<std::pair<Edit, int64_t>> editAt(int64_t t) const;

private:
    void moveGapTo(int64_t t, int32_t mediaScale, int32_t movieScale);
    std::vector<Edit> before_; // edits before the gap, in order
    std::vector<Edit> after_;  // edits after the gap, last one first
    int64_t gapTime_ = 0;      // track time at the gap
    int64_t total_ = 0;
};

struct Track {
    uint32_t id = 0;
    bool enabled = true;
    Matrix matrix;
    int32_t width = 0, height = 0; // 16.16 fixed point, the track's size before its matrix
    int16_t layer = 0;
    int16_t alternateGroup = 0;
    int16_t volume = 0; // 8.8 fixed point
    Media media;
    EditList edits;
    int64_t editDepth = 0; // media edit sessions open

    int64_t duration() const { return edits.duration(); }
};

struct Movie {
    int32_t timeScale = 600;
    int32_t preferredRate = 0x10000;
    int16_t preferredVolume = 0x100;
    Matrix matrix;
    std::optional<Rect16> clip;
    int64_t selectionStart = 0, selectionDuration = 0;
    std::vector<std::unique_ptr<Track>> tracks;
    uint32_t nextTrackId = 1;
    bool active = true;

    int64_t duration() const;
    Track& newTrack(FourCC handler, int32_t mediaTimeScale);
};

// Converts a time between scales, rounding toward zero as the toolbox does.
int64_t convertTime(int64_t t, int32_t from, int32_t to);
// The media time an edit shows `intoEdit` movie time units after its start, its rate applied.
int64_t mediaTimeInEdit(const Edit& e, int64_t intoEdit, int32_t movieScale, int32_t mediaScale);

// Matrix operations; each applies its transformation after those already in the matrix.
void scaleMatrix(Matrix& m, double sx, double sy, double aboutX, double aboutY);
void rotateMatrix(Matrix& m, double degrees, double aboutX, double aboutY);
void translateMatrix(Matrix& m, double dx, double dy);
void transformPoint(const Matrix& m, double& x, double& y);
Matrix multiply(const Matrix& first, const Matrix& then);

// The box a track covers on the movie's canvas: its size through its matrix and the movie's,
// as doubles (left, top, right, bottom).
struct BoxD {
    double left = 0, top = 0, right = 0, bottom = 0;
};
std::optional<BoxD> trackBox(const Movie& movie, const Track& track);
// The union of every enabled visual track's box.
BoxD movieBoxD(const Movie& movie);
Rect16 movieBox(const Movie& movie);
// A box rounded to whole pixels (within 16 bits), as movieBox answers it.
Rect16 roundedBox(const BoxD& box);

// Copies the samples that a source track shows in [srcIn, srcIn + srcDuration) into the destination
// track's media and inserts them at dstIn of the destination track (times in each movie's scale).
// Samples are chosen by presentation time through the source's edits (their rates and the
// composition offsets included), together with the samples they are decoded from: from the sync
// sample before them (the one before that for a picture of an open group shown before its sync
// sample) on, in decoding order. Returns 0 or a toolbox status.
int insertTrackSegment(const Movie& srcMovie, const Track& src, int64_t srcIn, int64_t srcDuration,
                       const Movie& dstMovie, Track& dst, int64_t dstIn);

// The media time a track shows at a movie time: the edit there's media time plus the time into
// the edit, converted to the media's time scale and run at the edit's rate. nullopt in an empty
// edit or outside the track.
std::optional<int64_t> mediaTimeAtTrackTime(const Movie& movie, const Track& track, int64_t t);

// The sample a track shows at a movie time (by presentation time); nullopt in an empty edit, before
// the media's first picture or outside the track.
std::optional<SampleLocation> sampleAtTrackTime(const Movie& movie, const Track& track, int64_t t);

} // namespace qt
