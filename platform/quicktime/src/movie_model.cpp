/*
 * Keeps an in-memory movie model: each media stores its samples as runs, with hash indexes that
 * share data references and sample descriptions, each track keeps its edit list in a gap buffer,
 * and matrices are fixed-point values multiplied in doubles. insertTrackSegment ties these
 * together. It walks the source track's edits and turns each overlap into pieces through piecesOf,
 * which uses the run searches shownAt, startsIn and syncAtOrBefore. It then copies the needed runs
 * into the destination media with appendRun, dataRefFor and descriptionFor, and inserts matching
 * edits with EditList::insert. Media's runs, runStart and runFirstSample are parallel vectors
 * indexed by run, and appendRun grows all three together.
 */
#include "quicktime/movie_model.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "quicktime/QuickTime.h"

namespace qt {

// Rescales t from time scale `from` to `to`, truncating toward zero. For example, 1500 at scale
// 600 becomes 1500*44100/600 = 110250 at scale 44100.
int64_t convertTime(int64_t t, int32_t from, int32_t to)
{
    // Equal scales or a non-positive source scale return t unchanged, so a zero `from` never
    // divides.
    if (from == to || from <= 0)
        return t;
    // 128-bit product: time values times a time scale overflow 64 bits only for absurd inputs,
    // but a wrong sign there would corrupt an edit list.
    return int64_t((__int128)t * to / from);
}

// Gives the media time reached `intoEdit` movie units into edit e. The offset is moved into media
// units, then scaled by the 16.16 rate. For example, 300 units at movie scale 600 become 500 at
// media scale 1000, and rate 0x8000 turns that into 250 past e.mediaTime.
int64_t mediaTimeInEdit(const Edit& e, int64_t intoEdit, int32_t movieScale, int32_t mediaScale)
{
    return e.mediaTime +
        int64_t(__int128(convertTime(intoEdit, movieScale, mediaScale)) * e.rate / 0x10000);
}

// ---------------------------------------------------------------------------------------------
// Media

template <typename Same> uint32_t Media::HashIndex::find(uint32_t hash, Same same) const
{
    // Linear probing over a power-of-two table. A stored position of 0 marks an empty slot, so
    // positions are 1-based and 0 also means not found. The loop ends because insert keeps the
    // table at most half full.
    if (slots.empty())
        return 0;
    // The mask works only because the size is 16 times a power of two: it starts at 16 and
    // doubles.
    size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const auto& [h, position] = slots[i];
        if (position == 0)
            return 0;
        if (h == hash && same(position))
            return position;
    }
}

// Does not look for duplicates, so callers call find first. Growing happens before probing, so the
// recursive re-inserts never grow again: count is reset and the table is at least twice the old
// entry count.
void Media::HashIndex::insert(uint32_t hash, uint32_t position)
{
    // Open addressing, at most half full.
    if (2 * (count + 1) > slots.size()) {
        // The new, larger empty table is built in `old` and then swapped in, leaving `old` holding
        // the entries to re-insert.
        std::vector<std::pair<uint32_t, uint32_t>> old(std::max<size_t>(16, 2 * slots.size()));
        old.swap(slots);
        count = 0;
        for (const auto& [h, p] : old)
            if (p != 0)
                insert(h, p);
    }
    size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (slots[i].second != 0)
        i = (i + 1) & mask;
    slots[i] = {hash, position};
    ++count;
}

namespace {

// Mixes the seed into the standard string hash and folds the 64 bits to 32 by xoring the halves. A
// zero seed leaves the standard hash as it is.
uint32_t hashOf(std::string_view bytes, uint64_t seed = 0)
{
    uint64_t h = std::hash<std::string_view>{}(bytes) ^ (seed * 0x9E3779B97F4A7C15ull);
    return uint32_t(h ^ (h >> 32));
}

// The seed carries the format above the 16-bit data reference index, so equal bodies with a
// different format or reference usually land in different slots.
uint32_t hashOf(const SampleDescription& d)
{
    return hashOf(std::string_view(reinterpret_cast<const char*>(d.body.data()), d.body.size()),
                  uint64_t(d.format) << 16 | d.dataRefIndex);
}

} // namespace

// Returns the 1-based index of `path`, adding it when new. Equal paths share one index. Returns 0
// once kMaxDataRefs paths are held, which callers treat as failure.
uint16_t Media::dataRefFor(const std::string& path)
{
    uint32_t hash = hashOf(path);
    if (uint32_t found = refIndex_.find(hash, [&](uint32_t p) { return dataRefs[p - 1] == path; }))
        return uint16_t(found);
    if (dataRefs.size() >= kMaxDataRefs)
        return 0;
    dataRefs.push_back(path);
    auto index = uint16_t(dataRefs.size());
    refIndex_.insert(hash, index);
    return index;
}

// Same lookup-or-append as dataRefFor, but with no cap. The result is a 1-based index into
// descriptions.
uint32_t Media::descriptionFor(const SampleDescription& d)
{
    uint32_t hash = hashOf(d);
    if (uint32_t found =
            descIndex_.find(hash, [&](uint32_t p) { return descriptions[p - 1] == d; }))
        return found;
    descriptions.push_back(d);
    auto index = uint32_t(descriptions.size());
    descIndex_.insert(hash, index);
    return index;
}

// A run with zero samples changes nothing.
void Media::appendRun(const SampleRun& run)
{
    if (run.count == 0)
        return;
    bool merged = false;
    // Merges into the previous run when every property matches and the bytes follow on. For
    // example, a last run at offset 1000 with 5 samples of 100 bytes needs the new run to start at
    // 1500. Zero-size samples are never merged.
    if (!runs.empty()) {
        SampleRun& last = runs.back();
        if (last.duration == run.duration && last.size == run.size &&
            last.descIndex == run.descIndex && last.sync == run.sync &&
            last.compositionOffset == run.compositionOffset &&
            last.offset + uint64_t(last.size) * last.count == run.offset && run.size > 0) {
            last.count += run.count;
            merged = true;
        }
    }
    if (!merged) {
        // runStart and runFirstSample record where the new run begins in decoding time and in
        // sample index; the searches below rely on both being non-decreasing.
        runStart.push_back(duration);
        runFirstSample.push_back(sampleCount);
        runs.push_back(run);
    }
    // Totals grow whether or not the run merged.
    duration += int64_t(run.duration) * run.count;
    sampleCount += run.count;
    // presentationEnd becomes at least the new decoding end plus any positive composition offset
    // of this run.
    presentationEnd =
        std::max(presentationEnd, duration + std::max<int64_t>(0, run.compositionOffset));
}

namespace {

// Ceiling division for b > 0. Truncation already rounds negative quotients up, so only positive
// remainders add one: ceilDiv(7,2) is 4 and ceilDiv(-7,2) is -3.
int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 && a > 0); }

// Samples are named by their index in decoding order across the runs.
size_t runOf(const Media& m, uint64_t index)
{
    // The last run whose first sample is at or before index. With runFirstSample {0,5,9} and index
    // 7, upper_bound lands on 9, so run 1 is chosen. Runs must not be empty.
    return size_t(std::upper_bound(m.runFirstSample.begin(), m.runFirstSample.end(), index) -
                  m.runFirstSample.begin()) -
        1;
}

// A sample's presentation time: its decoding time plus its composition offset.
int64_t presentationOf(const Media& m, uint64_t index)
{
    // The decoding time is the run's start plus the sample's place in the run times the run's
    // per-sample duration.
    size_t r = runOf(m, index);
    const SampleRun& run = m.runs[r];
    return m.runStart[r] + int64_t(index - m.runFirstSample[r]) * run.duration +
        run.compositionOffset;
}

// The sample shown at a presentation time: the latest start at or before it, the later one in
// decoding order where two start together.
std::optional<uint64_t> shownAt(const Media& m, int64_t t)
{
    std::optional<uint64_t> best;
    int64_t bestStart = INT64_MIN;
    // Checks every run, since composition offsets can make runs present out of order.
    for (size_t r = 0; r < m.runs.size(); ++r) {
        const SampleRun& run = m.runs[r];
        int64_t base = m.runStart[r] + run.compositionOffset;
        if (base > t || run.count == 0)
            continue;
        // The last sample in the run starting at or before t, clamped to the run's end. With base
        // 100, duration 10, count 5 and t 127, k is 2, starting at 120. A zero-duration run starts
        // every sample at base, so its last one is taken.
        int64_t k = run.duration == 0
            ? int64_t(run.count) - 1
            : std::min<int64_t>(int64_t(run.count) - 1, (t - base) / run.duration);
        int64_t start = base + k * run.duration;
        // `>=` lets a later run win a tie, keeping the later sample in decoding order.
        if (start >= bestStart) {
            bestStart = start;
            best = m.runFirstSample[r] + uint64_t(k);
        }
    }
    return best;
}

// The samples whose presentation starts in [lo, hi): the first and the last of them in decoding
// order and the earliest start.
struct Starts {
    uint64_t first = UINT64_MAX, last = 0;
    int64_t earliest = INT64_MAX;
    bool any() const { return first != UINT64_MAX; }
};

Starts startsIn(const Media& m, int64_t lo, int64_t hi)
{
    Starts s;
    for (size_t r = 0; r < m.runs.size(); ++r) {
        const SampleRun& run = m.runs[r];
        int64_t base = m.runStart[r] + run.compositionOffset;
        // k0 is the first sample starting at or after lo, and k1 is one past the last starting
        // before hi. With base 100, duration 10, count 5, lo 115 and hi 140, k0 is ceilDiv(15,10)
        // = 2 and k1 is 4, giving the samples starting at 120 and 130.
        int64_t k0 = 0, k1 = run.count;
        if (run.duration == 0) {
            // Zero-duration samples all start at base, so the whole run is in or out together.
            if (base < lo || base >= hi)
                continue;
        } else {
            k0 = std::max<int64_t>(0, ceilDiv(lo - base, run.duration));
            k1 = std::clamp<int64_t>(ceilDiv(hi - base, run.duration), 0, run.count);
        }
        if (k0 >= k1)
            continue;
        s.first = std::min(s.first, m.runFirstSample[r] + uint64_t(k0));
        s.last = std::max(s.last, m.runFirstSample[r] + uint64_t(k1 - 1));
        s.earliest = std::min(s.earliest, base + k0 * run.duration);
    }
    return s;
}

// The sync sample at or before a sample in decoding order (the first sample when none is).
uint64_t syncAtOrBefore(const Media& m, uint64_t index)
{
    // Sync is a property of a whole run, so a sample in a sync run is its own sync sample.
    // Otherwise the walk steps to the last sample of the previous run, ending at sample 0.
    for (size_t r = runOf(m, index);; --r) {
        if (m.runs[r].sync)
            return index;
        if (r == 0)
            return 0;
        index = m.runFirstSample[r] - 1;
    }
}

} // namespace

std::optional<SampleLocation> Media::sampleAt(int64_t mediaTime) const
{
    // Looks up by decoding time. runStart is sorted because run durations are unsigned.
    if (mediaTime < 0 || mediaTime >= duration || runs.empty())
        return std::nullopt;
    auto it = std::upper_bound(runStart.begin(), runStart.end(), mediaTime);
    size_t r = size_t(it - runStart.begin()) - 1;
    const SampleRun& run = runs[r];
    if (run.duration == 0)
        return std::nullopt;
    // The sample's place in its run: the time past the run's start divided by the per-sample
    // duration.
    uint64_t k = uint64_t(mediaTime - runStart[r]) / run.duration;
    if (k >= run.count)
        return std::nullopt;
    return locate(r, k);
}

std::optional<SampleLocation> Media::sampleShownAt(int64_t presentationTime) const
{
    // Unlike sampleAt, this goes by presentation time, composition offsets included.
    auto index = shownAt(*this, presentationTime);
    if (!index)
        return std::nullopt;
    size_t r = runOf(*this, *index);
    return locate(r, *index - runFirstSample[r]);
}

std::optional<SampleLocation> Media::locate(size_t r, uint64_t k) const
{
    const SampleRun& run = runs[r];
    SampleLocation loc;
    // Description and data reference indexes are 1-based. Either one being 0 or past its table
    // gives no location rather than reading out of range.
    if (run.descIndex == 0 || run.descIndex > descriptions.size())
        return std::nullopt;
    loc.description = &descriptions[run.descIndex - 1];
    uint16_t ref = loc.description->dataRefIndex;
    if (ref == 0 || ref > dataRefs.size())
        return std::nullopt;
    loc.path = dataRefs[ref - 1];
    // Samples in a run are equally sized and contiguous, so sample k sits k sizes past the run's
    // offset.
    loc.offset = run.offset + k * run.size;
    loc.size = run.size;
    loc.mediaStart = runStart[r] + int64_t(k) * run.duration;
    loc.duration = run.duration;
    loc.compositionOffset = run.compositionOffset;
    loc.sync = run.sync;
    return loc;
}

// ---------------------------------------------------------------------------------------------
// Edit lists

static Edit splitOff(Edit& e, int64_t at, int32_t mediaScale, int32_t movieScale)
{
    // Splits e at `at` movie units from its start: e keeps the front, the result is the rest.
    Edit rest = e;
    // Empty edits (negative mediaTime) keep their marker. Others advance their media start by the
    // media time covered by the front, as in mediaTimeInEdit.
    rest.duration = e.duration - at;
    if (e.mediaTime >= 0)
        rest.mediaTime = e.mediaTime +
            int64_t(__int128(convertTime(at, movieScale, mediaScale)) * e.rate / 0x10000);
    e.duration = at;
    return rest;
}

// Gap buffer: before_ holds the edits ending at gapTime_ in order, and after_ holds the rest
// reversed so that back() is the next edit. Moving the gap costs only the edits crossed, so
// repeated changes near one place stay cheap.
void EditList::moveGapTo(int64_t t, int32_t mediaScale, int32_t movieScale)
{
    while (!before_.empty() && gapTime_ > t) {
        gapTime_ -= before_.back().duration;
        after_.push_back(before_.back());
        before_.pop_back();
    }
    // After the first loop gapTime_ is at or before t. This loop then moves forward over whole
    // edits that end by t.
    while (!after_.empty() && gapTime_ + after_.back().duration <= t) {
        gapTime_ += after_.back().duration;
        before_.push_back(after_.back());
        after_.pop_back();
    }
    // An edit straddling t is split so that the gap lands exactly at t. When t is past the last
    // edit, the gap stays at the end.
    if (gapTime_ < t && !after_.empty()) {
        Edit front = after_.back();
        Edit rest = splitOff(front, t - gapTime_, mediaScale, movieScale);
        after_.back() = rest;
        before_.push_back(front);
        gapTime_ = t;
    }
}

void EditList::insert(int64_t at, const std::vector<Edit>& edits, int32_t mediaScale,
                      int32_t movieScale)
{
    if (at < 0)
        at = 0;
    // Inserting past the end pads with an empty edit (mediaTime -1, rate 1.0), so the new edits
    // start exactly at `at`.
    if (at > total_) {
        moveGapTo(total_, mediaScale, movieScale);
        before_.push_back({at - total_, -1, 0x10000});
        gapTime_ = at;
        total_ = at;
    } else {
        moveGapTo(at, mediaScale, movieScale);
    }
    // New edits go before the gap, which stays just after them, and edits with no duration are
    // dropped.
    for (const Edit& e : edits) {
        if (e.duration <= 0)
            continue;
        before_.push_back(e);
        gapTime_ += e.duration;
        total_ += e.duration;
    }
}

void EditList::remove(int64_t from, int64_t length, int32_t mediaScale, int32_t movieScale)
{
    // A negative start shortens the span: from -5 with length 10 removes [0, 5).
    if (from < 0) {
        length += from;
        from = 0;
    }
    if (length <= 0 || from >= total_)
        return;
    moveGapTo(from, mediaScale, movieScale);
    // Whole edits after the gap are dropped until the edit that outlasts the span, which keeps
    // only its part past the span.
    while (length > 0 && !after_.empty()) {
        Edit& e = after_.back();
        if (e.duration <= length) {
            length -= e.duration;
            total_ -= e.duration;
            after_.pop_back();
        } else {
            Edit rest = splitOff(e, length, mediaScale, movieScale);
            total_ -= length;
            e = rest;
            length = 0;
        }
    }
}

std::vector<Edit> EditList::edits() const
{
    std::vector<Edit> out;
    out.reserve(size());
    // Adjacent empty edits are merged into one. Edits with media are kept apart even if they
    // continue one another.
    auto add = [&](const Edit& e) {
        if (!out.empty()) {
            Edit& last = out.back();
            if (last.mediaTime < 0 && e.mediaTime < 0) {
                last.duration += e.duration;
                return;
            }
        }
        out.push_back(e);
    };
    // before_ is in order, while after_ is stored reversed and so is read backward.
    for (const Edit& e : before_)
        add(e);
    for (auto it = after_.rbegin(); it != after_.rend(); ++it)
        add(*it);
    return out;
}

void EditList::assign(std::vector<Edit> edits)
{
    before_.clear();
    after_.clear();
    gapTime_ = 0;
    total_ = 0;
    for (const Edit& e : edits)
        total_ += e.duration;
    // The whole list goes after the gap, reversed, with the gap at time 0. Zero-length edits are
    // kept here, unlike in insert.
    after_.assign(edits.rbegin(), edits.rend());
}

// Returns the edit covering track time t together with the track time at which that edit starts.
std::optional<std::pair<Edit, int64_t>> EditList::editAt(int64_t t) const
{
    if (t < 0 || t >= total_)
        return std::nullopt;
    // Times before the gap are found walking back from it through before_, and later ones walking
    // forward through after_.
    if (t < gapTime_) {
        int64_t start = gapTime_;
        for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
            start -= it->duration;
            if (t >= start)
                return std::make_pair(*it, start);
        }
    } else {
        int64_t start = gapTime_;
        for (auto it = after_.rbegin(); it != after_.rend(); ++it) {
            if (t < start + it->duration)
                return std::make_pair(*it, start);
            start += it->duration;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Movies and tracks

int64_t Movie::duration() const
{
    // The longest track sets the movie's duration, and a movie with no tracks has duration 0.
    int64_t d = 0;
    for (const auto& t : tracks)
        d = std::max(d, t->duration());
    return d;
}

Track& Movie::newTrack(FourCC handler, int32_t mediaTimeScale)
{
    auto t = std::make_unique<Track>();
    // Track ids come from a counter, so each new track gets the next one.
    t->id = nextTrackId++;
    t->media.handler = handler;
    // A non-positive media scale falls back to the movie's time scale.
    t->media.timeScale = mediaTimeScale > 0 ? mediaTimeScale : timeScale;
    if (handler == fourcc("soun"))
        t->volume = 0x100;
    // Tracks are held through unique_ptr, so the returned reference stays valid as more tracks are
    // added.
    tracks.push_back(std::move(t));
    return *tracks.back();
}

// ---------------------------------------------------------------------------------------------
// Matrices

namespace {
struct MD {
    double v[3][3];
};

// The first two columns are 16.16 fixed point and the third is 2.30 (2^30 = 1073741824).
MD toDouble(const Matrix& m)
{
    MD d;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            d.v[i][j] = m.m[i][j] / (j == 2 ? 1073741824.0 : 65536.0);
    return d;
}

Matrix fromDouble(const MD& d)
{
    Matrix m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Rounds to the nearest unit and clamps to the int32 range, so an oversized product
            // saturates instead of wrapping.
            double scaled = std::round(d.v[i][j] * (j == 2 ? 1073741824.0 : 65536.0));
            scaled = std::clamp(scaled, -2147483648.0, 2147483647.0);
            m.m[i][j] = int32_t(scaled);
        }
    return m;
}

// Points are row vectors [x y 1] multiplied on the left, so mul(a, b) applies a first and then b.
// affine puts the translation in the third row.
MD mul(const MD& a, const MD& b)
{
    MD r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r.v[i][j] += a.v[i][k] * b.v[k][j];
    return r;
}

MD affine(double a, double b, double c, double d, double tx, double ty)
{
    return MD{{{a, b, 0}, {c, d, 0}, {tx, ty, 1}}};
}

// The new transform is applied after whatever m already does.
void apply(Matrix& m, const MD& t) { m = fromDouble(mul(toDouble(m), t)); }
} // namespace

Matrix multiply(const Matrix& first, const Matrix& then)
{
    return fromDouble(mul(toDouble(first), toDouble(then)));
}

void translateMatrix(Matrix& m, double dx, double dy) { apply(m, affine(1, 0, 0, 1, dx, dy)); }

void scaleMatrix(Matrix& m, double sx, double sy, double aboutX, double aboutY)
{
    // Moves the fixed point to the origin, scales, and moves it back.
    MD t = mul(mul(affine(1, 0, 0, 1, -aboutX, -aboutY), affine(sx, 0, 0, sy, 0, 0)),
               affine(1, 0, 0, 1, aboutX, aboutY));
    apply(m, t);
}

void rotateMatrix(Matrix& m, double degrees, double aboutX, double aboutY)
{
    double c, s;
    double quarter = degrees / 90.0;
    if (quarter == std::floor(quarter)) {
        // Exact values for right angles, so a half turn maps pixels onto pixels.
        static const double cs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        // The quarter-turn count is brought into 0..3 even when negative: -90 degrees gives ((-1 %
        // 4) + 4) % 4 = 3, so c = 0 and s = -1.
        long q = ((long(quarter) % 4) + 4) % 4;
        c = cs[q][0];
        s = cs[q][1];
    } else {
        double r = degrees * M_PI / 180.0;
        c = std::cos(r);
        s = std::sin(r);
    }
    MD t = mul(mul(affine(1, 0, 0, 1, -aboutX, -aboutY), affine(c, s, -s, c, 0, 0)),
               affine(1, 0, 0, 1, aboutX, aboutY));
    apply(m, t);
}

void transformPoint(const Matrix& m, double& x, double& y)
{
    MD d = toDouble(m);
    double nx = d.v[0][0] * x + d.v[1][0] * y + d.v[2][0];
    double ny = d.v[0][1] * x + d.v[1][1] * y + d.v[2][1];
    double w = d.v[0][2] * x + d.v[1][2] * y + d.v[2][2];
    // Divides by the projective weight only when it is neither 0 nor 1.
    if (w != 0 && w != 1) {
        nx /= w;
        ny /= w;
    }
    x = nx;
    y = ny;
}

std::optional<BoxD> trackBox(const Movie& movie, const Track& track)
{
    // Only video tracks with a positive 16.16 width and height have a box.
    if (track.media.handler != fourcc("vide") || track.width <= 0 || track.height <= 0)
        return std::nullopt;
    double w = track.width / 65536.0, h = track.height / 65536.0;
    double xs[4] = {0, w, 0, w}, ys[4] = {0, 0, h, h};
    BoxD b{1e300, 1e300, -1e300, -1e300};
    // Corners go through the track's matrix first and then the movie's, and the box bounds all
    // four transformed corners.
    Matrix full = multiply(track.matrix, movie.matrix);
    for (int i = 0; i < 4; ++i) {
        transformPoint(full, xs[i], ys[i]);
        b.left = std::min(b.left, xs[i]);
        b.top = std::min(b.top, ys[i]);
        b.right = std::max(b.right, xs[i]);
        b.bottom = std::max(b.bottom, ys[i]);
    }
    return b;
}

BoxD movieBoxD(const Movie& movie)
{
    std::optional<BoxD> all;
    for (const auto& t : movie.tracks) {
        // Disabled tracks and tracks without a box are left out of the union.
        if (!t->enabled)
            continue;
        auto b = trackBox(movie, *t);
        if (!b)
            continue;
        if (!all) {
            all = b;
        } else {
            all->left = std::min(all->left, b->left);
            all->top = std::min(all->top, b->top);
            all->right = std::max(all->right, b->right);
            all->bottom = std::max(all->bottom, b->bottom);
        }
    }
    // With no track contributing, the box is a default BoxD.
    return all.value_or(BoxD{});
}

Rect16 movieBox(const Movie& movie) { return roundedBox(movieBoxD(movie)); }

Rect16 roundedBox(const BoxD& b)
{
    // Rounds halves up and clamps to int16. Rect16 takes its edges in the order top, left, bottom,
    // right.
    auto r = [](double v) { return int16_t(std::clamp(std::floor(v + 0.5), -32768.0, 32767.0)); };
    return Rect16{r(b.top), r(b.left), r(b.bottom), r(b.right)};
}

// ---------------------------------------------------------------------------------------------
// Track segments

namespace {

// What one piece of a source track's edits adds to the destination: empty time, or the samples
// [first, last] (decoding order) of the source media shown by `edit` from `into` movie units into
// it up to the presentation time `until`; `anchor` is the sample shown first.
struct Piece {
    int64_t length = 0; // destination movie units
    bool empty = true;
    uint64_t first = 0, last = 0, anchor = 0;
    int64_t anchorStart = 0, until = 0; // source presentation times
    Edit edit;
    // Movie units from the edit's start to where this piece begins.
    int64_t into = 0;
};

// The pieces that the source track's edit `e`, starting at track time `editStart`, shows in the
// track times [a, b).
void piecesOf(const Movie& srcMovie, const Media& sm, const Edit& e, int64_t editStart, int64_t a,
              int64_t b, const std::function<int64_t(int64_t)>& dstTime, std::vector<Piece>& out)
{
    auto emptyPiece = [&](int64_t from, int64_t to) {
        Piece p;
        // Both ends are converted separately, so the lengths of adjacent pieces add up to the
        // converted whole span without summed rounding.
        p.length = dstTime(to) - dstTime(from);
        out.push_back(p);
    };
    if (e.mediaTime < 0) {
        emptyPiece(a, b);
        return;
    }
    auto mediaAt = [&](int64_t t) {
        return mediaTimeInEdit(e, t - editStart, srcMovie.timeScale, sm.timeScale);
    };
    // The sample already on screen at the piece's start, if any.
    auto anchor = shownAt(sm, mediaAt(a));
    if (!anchor) {
        // Before the media's first picture nothing shows: running forward, the piece shows
        // nothing until the track time at which the first picture of its span starts.
        int64_t end = e.rate > 0 ? std::max(mediaAt(a), mediaAt(b)) + 1 : 0;
        // Going backward or standing still from before the first picture, nothing ever shows.
        Starts starts = e.rate > 0 ? startsIn(sm, mediaAt(a), end) : Starts{};
        if (!starts.any()) {
            emptyPiece(a, b);
            return;
        }
        // Binary search for the first track time in (a, b] whose media time reaches the earliest
        // start. This relies on mediaAt being non-decreasing for a positive rate. The time from a
        // to there is empty, and the rest is handled by recursing, where an anchor now exists.
        int64_t lo = a + 1, hi = b; // the first track time whose media time reaches it
        while (lo < hi) {
            int64_t mid = lo + (hi - lo) / 2;
            if (mediaAt(mid) >= starts.earliest)
                hi = mid;
            else
                lo = mid + 1;
        }
        emptyPiece(a, lo);
        if (lo < b)
            piecesOf(srcMovie, sm, e, editStart, lo, b, dstTime, out);
        return;
    }
    // The presentation times the piece shows: [lo, hi).
    int64_t lo, hi;
    // Forward, the range runs from mediaAt(a) through mediaAt(b) inclusive. A zero rate freezes
    // one instant. Backward, it runs from just past mediaAt(b), the exclusive end, up to
    // mediaAt(a) inclusive.
    if (e.rate >= 0) {
        lo = mediaAt(a);
        hi = e.rate > 0 ? std::max(lo, mediaAt(b)) + 1 : lo + 1; // media times round down
    } else {
        hi = mediaAt(a) + 1;
        lo = std::min(hi - 1, mediaAt(b) + 1);
    }
    Starts starts = startsIn(sm, lo, hi);
    uint64_t first = starts.any() ? starts.first : *anchor;
    uint64_t last = starts.any() ? starts.last : *anchor;
    int64_t earliest = starts.earliest;
    // The sample already showing at lo started before the range, so it widens the span and may set
    // the earliest start.
    if (auto atLo = shownAt(sm, lo)) {
        first = std::min(first, *atLo);
        last = std::max(last, *atLo);
        earliest = std::min(earliest, presentationOf(sm, *atLo));
    }
    // Decoding starts at the sync sample before the first of them, or further back while that
    // sync sample shows after one of them (a picture of an open group that refers to the group
    // before).
    uint64_t from = syncAtOrBefore(sm, first);
    // A sync sample that presents after the earliest needed picture cannot stand alone, so
    // decoding backs up to an earlier sync sample until none presents later, or sample 0 is
    // reached.
    while (from > 0 && presentationOf(sm, from) > earliest)
        from = syncAtOrBefore(sm, from - 1);
    Piece p;
    p.length = dstTime(b) - dstTime(a);
    p.empty = false;
    p.first = from;
    p.last = last;
    p.anchor = *anchor;
    p.anchorStart = presentationOf(sm, *anchor);
    p.until = hi;
    p.edit = e;
    p.into = a - editStart;
    out.push_back(p);
}

} // namespace

// Returns 0 on success, including for an empty span, or an error code. srcIn and dstIn are track
// times in each movie's time scale.
int insertTrackSegment(const Movie& srcMovie, const Track& src, int64_t srcIn, int64_t srcDuration,
                       const Movie& dstMovie, Track& dst, int64_t dstIn)
{
    if (src.media.handler != dst.media.handler)
        return mediaTypesDontMatch;
    if (srcIn < 0 || dstIn < 0)
        return invalidTime;
    if (srcDuration < 0)
        return invalidDuration;
    // The span is clipped to the source track. It is an error only when it starts past the
    // source's end.
    int64_t srcEnd = std::min(srcIn + srcDuration, src.duration());
    if (srcEnd <= srcIn)
        return srcIn > src.duration() ? invalidTime : 0;

    // The pieces are found first: the source may be the destination, whose media grows below.
    const Media& sm = src.media;
    // Source track times become destination movie units counted from srcIn.
    auto dstTime = [&](int64_t t) {
        return convertTime(t - srcIn, srcMovie.timeScale, dstMovie.timeScale);
    };
    std::vector<Piece> pieces;
    int64_t editStart = 0;
    for (const Edit& e : src.edits.edits()) {
        // Each edit's overlap with [srcIn, srcEnd) is turned into pieces.
        int64_t a = std::max(srcIn, editStart), b = std::min(srcEnd, editStart + e.duration);
        if (a < b)
            piecesOf(srcMovie, sm, e, editStart, a, b, dstTime, pieces);
        editStart += e.duration;
    }

    Media& dm = dst.media;
    const int32_t from = sm.timeScale, to = dm.timeScale;
    std::vector<Edit> added;
    std::vector<SampleRun> copies;
    std::vector<int64_t> offsets; // their composition offsets in the destination's time scale
    for (const Piece& piece : pieces) {
        // Pieces shorter than one destination unit add nothing.
        if (piece.length <= 0)
            continue;
        if (piece.empty) {
            added.push_back({piece.length, -1, 0x10000});
            continue;
        }
        // The samples [first, last] as the destination holds them, decoding times counted from
        // the first; their composition offsets are set below.
        copies.clear();
        offsets.clear();
        int64_t at = 0, earliest = INT64_MAX, leastOffset = INT64_MAX, anchorStart = 0;
        for (size_t r = runOf(sm, piece.first); r < sm.runs.size(); ++r) {
            // Run and description are copied by value: when the source is the destination,
            // dataRefFor and descriptionFor grow its vectors.
            const SampleRun run = sm.runs[r];
            uint64_t firstOfRun = sm.runFirstSample[r];
            if (firstOfRun > piece.last)
                break;
            uint64_t k0 = piece.first > firstOfRun ? piece.first - firstOfRun : 0;
            uint64_t k1 = std::min<uint64_t>(run.count, piece.last - firstOfRun + 1);
            if (run.descIndex == 0 || run.descIndex > sm.descriptions.size())
                return badDataRefIndex;
            SampleDescription desc = sm.descriptions[run.descIndex - 1];
            if (desc.dataRefIndex == 0 || desc.dataRefIndex > sm.dataRefs.size())
                return badDataRefIndex;
            // The file is named again in the destination's reference list, sharing an existing
            // entry when the path is already there.
            desc.dataRefIndex = dm.dataRefFor(sm.dataRefs[desc.dataRefIndex - 1]);
            if (desc.dataRefIndex == 0)
                return badDataRefIndex; // the destination names as many files as it can
            SampleRun copy = run;
            copy.count = uint32_t(k1 - k0);
            copy.offset = run.offset + k0 * run.size;
            // Durations are rescaled but never rounded to 0 unless they were 0, so times stay
            // increasing.
            copy.duration = run.duration == 0
                ? 0
                : uint32_t(std::max<int64_t>(1, convertTime(run.duration, from, to)));
            int64_t offset = convertTime(run.compositionOffset, from, to);
            copy.descIndex = dm.descriptionFor(desc);
            // The anchor's presentation start, counted from the first copied sample's decoding
            // time.
            if (piece.anchor >= firstOfRun + k0 && piece.anchor < firstOfRun + k1)
                anchorStart = at + int64_t(piece.anchor - firstOfRun - k0) * copy.duration + offset;
            earliest = std::min(earliest, at + offset);
            leastOffset = std::min(leastOffset, offset);
            copies.push_back(copy);
            offsets.push_back(offset);
            at += int64_t(copy.duration) * copy.count;
        }
        // The copies show after everything the media showed so far, and never before they are
        // decoded: every composition offset moves by the same amount.
        const int64_t start = dm.duration;
        const int64_t shift =
            std::max({int64_t(0), dm.presentationEnd - (start + earliest), -leastOffset});
        for (size_t i = 0; i < copies.size(); ++i) {
            int64_t moved = offsets[i] + shift;
            // Composition offsets are stored as int32, so a shift that does not fit fails the call
            // rather than wrapping.
            if (moved > INT32_MAX)
                return invalidTime;
            copies[i].compositionOffset = int32_t(moved);
        }
        for (const SampleRun& copy : copies)
            dm.appendRun(copy);
        // The anchor's start here, and the piece's span from there. The media time at which the
        // piece starts is taken to the destination's units as exactly as they allow, rather than
        // rounded down in the source's first, so that it meets the pictures as the source does.
        const int64_t anchorAt = start + shift + anchorStart;
        // presentationEnd is raised to cover the span this piece shows, measured from the anchor's
        // start.
        dm.presentationEnd = std::max(
            dm.presentationEnd, anchorAt + convertTime(piece.until - piece.anchorStart, from, to));
        // The media time covered by `into` is into * rate / 0x10000 * mediaScale / movieScale. It
        // is split into whole source media units and a remainder, and each part is taken to
        // destination units on its own.
        const __int128 perUnit = __int128(0x10000) * srcMovie.timeScale; // of a source media unit
        const __int128 run = __int128(piece.into) * piece.edit.rate * from;
        const __int128 whole = run / perUnit, part = run % perUnit;
        int64_t shows = convertTime(piece.edit.mediaTime - piece.anchorStart + int64_t(whole), from,
                                    to) +
            int64_t(part * to / (perUnit * from));
        // The new edit starts where the copied anchor shows, plus how far into it the piece
        // begins, never before the anchor's start.
        added.push_back({piece.length, anchorAt + std::max<int64_t>(0, shows), piece.edit.rate});
    }
    // All new edits go in at dstIn in one insert, so they keep their order.
    dst.edits.insert(dstIn, added, dm.timeScale, dstMovie.timeScale);
    return 0;
}

std::optional<int64_t> mediaTimeAtTrackTime(const Movie& movie, const Track& track, int64_t t)
{
    // Times outside the edits or inside an empty edit have no media time.
    auto found = track.edits.editAt(t);
    if (!found || found->first.mediaTime < 0)
        return std::nullopt;
    return mediaTimeInEdit(found->first, t - found->second, movie.timeScale,
                           track.media.timeScale);
}

std::optional<SampleLocation> sampleAtTrackTime(const Movie& movie, const Track& track, int64_t t)
{
    auto mediaTime = mediaTimeAtTrackTime(movie, track, t);
    if (!mediaTime)
        return std::nullopt;
    // Gives the sample on screen at that track time, following presentation order.
    return track.media.sampleShownAt(*mediaTime);
}

} // namespace qt
