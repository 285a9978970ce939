// Opening movies, their duration and natural size, and the frame at a time.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

extern "C" {
#include <libavutil/frame.h>
}

#include "decoder.h"
#include "movie_state.h"
#include "qtkit/control.h"
#include "quicktime/movie_file.h"

namespace qtkit {

namespace {

// Kernel thread id of the latest movieWithFile call, stored atomically so that lastOpenThread can
// read it from any thread; it is set even when the open then fails.
std::atomic<int64_t> lastOpenTid{0};

// A movie's visual tracks together list at most this many samples, a record each (a file's
// samples are also bounded by its bytes as it is read; this bounds a movie made in memory too).
constexpr uint64_t kMaxSamples = 20'000'000;

// Expands each run into one record per sample. Run r starts at runStart[r], and its samples are
// contiguous and equal in size. For example, a run starting at 100 with duration 10, count 3,
// offset 5000 and size 200 gives dts 100, 110, 120 and offsets 5000, 5200, 5400, and each cts adds
// the run's compositionOffset.
void buildSampleTable(const qt::Track& track, VisualTrack& out)
{
    const qt::Media& media = track.media;
    out.samples.reserve(size_t(media.sampleCount));
    for (size_t r = 0; r < media.runs.size(); ++r) {
        const qt::SampleRun& run = media.runs[r];
        int64_t dts = media.runStart[r];
        for (uint32_t k = 0; k < run.count; ++k) {
            Sample s;
            s.dts = dts + int64_t(k) * run.duration;
            s.cts = s.dts + run.compositionOffset;
            s.duration = run.duration;
            s.size = run.size;
            s.offset = run.offset + uint64_t(k) * run.size;
            s.descIndex = run.descIndex;
            s.sync = run.sync;
            out.samples.push_back(s);
        }
    }
    // Keyed by format and body only, so descriptions that differ just in data reference share a
    // slot. Slots are numbered in first-seen order because slots.size() is read before any
    // insertion: descriptions A, B, A' (A' like A) get slots 0, 1, 0.
    std::map<std::pair<qt::FourCC, std::vector<uint8_t>>, uint32_t> slots;
    // Description indexes are 1-based, so entry 0 (descIndex 0) stays slot 0.
    out.descSlot.assign(media.descriptions.size() + 1, 0);
    for (size_t d = 0; d < media.descriptions.size(); ++d) {
        const auto& desc = media.descriptions[d];
        auto [it, added] = slots.emplace(std::make_pair(desc.format, desc.body),
                                         uint32_t(slots.size()));
        out.descSlot[d + 1] = it->second;
    }
    // One decoder pointer per distinct slot, left null here.
    out.decoders.resize(slots.size());
    out.byCts.resize(out.samples.size());
    for (uint32_t i = 0; i < out.byCts.size(); ++i)
        out.byCts[i] = i;
    // stable_sort keeps decode order among samples with equal cts.
    std::stable_sort(out.byCts.begin(), out.byCts.end(), [&](uint32_t a, uint32_t b) {
        return out.samples[a].cts < out.samples[b].cts;
    });
}

} // namespace

std::optional<uint32_t> VisualTrack::sampleAtMediaTime(int64_t mediaTime) const
{
    // The last sample (in presentation order) that starts at or before the time. A picture shows
    // until the next one's presentation time, whatever its own duration says (with reordered
    // pictures the durations, which count decode times, leave gaps), and the last one until the
    // track's edit ends.
    auto it = std::upper_bound(byCts.begin(), byCts.end(), mediaTime,
                               [&](int64_t t, uint32_t i) { return t < samples[i].cts; });
    // A time before the first presentation time has no sample.
    if (it == byCts.begin())
        return std::nullopt;
    return *(it - 1);
}

VisualTrack::VisualTrack() = default;
VisualTrack::~VisualTrack() = default;
VisualTrack::VisualTrack(VisualTrack&&) noexcept = default;
VisualTrack& VisualTrack::operator=(VisualTrack&&) noexcept = default;

// Both descIndex and dataRefIndex are 1-based; when either is 0 or out of range, the shared static
// empty string is returned.
const std::string& VisualTrack::samplePath(const Sample& s) const
{
    static const std::string none;
    const qt::Media& media = track->media;
    if (s.descIndex == 0 || s.descIndex > media.descriptions.size())
        return none;
    uint16_t ref = media.descriptions[s.descIndex - 1].dataRefIndex;
    return ref == 0 || ref > media.dataRefs.size() ? none : media.dataRefs[ref - 1];
}

MovieState::MovieState() = default;
MovieState::~MovieState() = default;

QTMovie::QTMovie(std::unique_ptr<MovieState> state) : state_(std::move(state)) {}
QTMovie::~QTMovie() = default;

std::shared_ptr<QTMovie> QTMovie::movieWithFile(const std::string& path)
{
    lastOpenTid = qtkit_control::currentThread();
    qt::Movie movie;
    // readMovieFile reports failure with a nonzero result; the path is recorded only after the
    // model opens.
    if (path.empty() || qt::readMovieFile(path, movie) != 0)
        return nullptr;
    auto opened = movieWithModel(std::move(movie));
    if (opened)
        opened->state_->path = path;
    return opened;
}

std::shared_ptr<QTMovie> QTMovie::movieWithModel(qt::Movie&& movie)
{
    routeFfmpegLog();
    auto state = std::make_unique<MovieState>();
    state->movie = std::move(movie);
    // Summed in 64 bits before any table is built, so an oversized movie is refused before any
    // reserve.
    uint64_t samples = 0;
    for (const auto& t : state->movie.tracks)
        if (t->media.handler == qt::fourcc("vide"))
            samples += t->media.sampleCount;
    if (samples > kMaxSamples)
        return nullptr;
    for (const auto& t : state->movie.tracks) {
        if (t->media.handler != qt::fourcc("vide"))
            continue;
        VisualTrack vt;
        // Points at the track object owned by state->movie, which lives as long as the state.
        vt.track = t.get();
        buildSampleTable(*t, vt);
        state->tracks.push_back(std::move(vt));
    }
    // Lower layers are in front: draw the highest layer first.
    std::stable_sort(
        state->tracks.begin(), state->tracks.end(),
        [](const VisualTrack& a, const VisualTrack& b) { return a.track->layer > b.track->layer; });
    return std::make_shared<QTMovie>(std::move(state));
}

QTTime QTMovie::duration() const
{
    return QTTime{state_->movie.duration(), state_->movie.timeScale, 0};
}

NSSize QTMovie::naturalSize() const
{
    qt::BoxD box = qt::movieBoxD(state_->movie);
    return NSSize{box.right - box.left, box.bottom - box.top};
}

std::optional<FrameImage> QTMovie::frameImageAtTime(QTTime time)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const qt::Movie& movie = state_->movie;
    // The scale is passed to convertTime as int32_t, hence the INT32_MAX bound.
    if (time.timeScale <= 0 || time.timeScale > INT32_MAX || time.timeValue < 0)
        return std::nullopt;
    int64_t t = time.timeScale == movie.timeScale
        ? time.timeValue
        : qt::convertTime(time.timeValue, int32_t(time.timeScale), movie.timeScale);
    // Times at or past the duration show nothing.
    if (t >= movie.duration() || state_->tracks.empty())
        return std::nullopt;

    // samples[i] must line up with state_->tracks[i], as composeFrame reads them.
    std::vector<std::optional<uint32_t>> samples(state_->tracks.size());
    for (size_t i = 0; i < state_->tracks.size(); ++i)
        samples[i] = trackSample(state_->tracks[i], t);
    return composeFrame(*state_, samples);
}

std::optional<uint32_t> QTMovie::trackSample(VisualTrack& vt, int64_t t)
{
    const qt::Movie& movie = state_->movie;
    const qt::Track& track = *vt.track;
    if (!track.enabled)
        return std::nullopt;
    // Maps the movie time through the track's edits.
    auto mediaTime = qt::mediaTimeAtTrackTime(movie, track, t);
    if (!mediaTime)
        return std::nullopt; // nothing shows in an empty edit
    return vt.sampleAtMediaTime(*mediaTime);
}

// Hands back the decoder's own frame, with no composing, only when drawing it would change
// nothing. There must be exactly one enabled track, a combined matrix equal to qt::Matrix{} and no
// clip cutting the box. The picture size must match the track size and the box at the origin. The
// frame stays the decoder's until its next call.
const AVFrame* QTMovie::plainPictureAtTime(QTTime time)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const qt::Movie& movie = state_->movie;
    // Only times already in the movie's scale are accepted; nothing is converted here.
    if (time.timeScale != movie.timeScale || time.timeValue < 0 ||
        time.timeValue >= movie.duration())
        return nullptr;
    VisualTrack* only = nullptr;
    for (VisualTrack& vt : state_->tracks) {
        if (!vt.track->enabled)
            continue;
        if (only)
            return nullptr; // pictures are drawn over each other
        only = &vt;
    }
    if (!only || !(qt::multiply(only->track->matrix, movie.matrix) == qt::Matrix{}))
        return nullptr;
    FrameBox box = frameBox(movie);
    if (movie.clip &&
        !(box.left >= movie.clip->left && box.top >= movie.clip->top &&
          box.left + box.width <= movie.clip->right && box.top + box.height <= movie.clip->bottom))
        return nullptr;
    auto sample = trackSample(*only, time.timeValue);
    const AVFrame* frame = sample ? decodeSample(*only, *sample) : nullptr;
    // Track sizes are 16.16 fixed point: a 320-pixel picture matches a track width of 320 << 16 =
    // 20971520.
    if (!frame || frame->width << 16 != only->track->width ||
        frame->height << 16 != only->track->height || box.left != 0 || box.top != 0 ||
        box.width != frame->width || box.height != frame->height)
        return nullptr;
    return frame;
}

} // namespace qtkit

namespace qtkit_control {

int64_t lastOpenThread() { return qtkit::lastOpenTid.load(); }
// The Linux gettid syscall gives the kernel's id for the calling thread.
int64_t currentThread() { return int64_t(syscall(SYS_gettid)); }

} // namespace qtkit_control
