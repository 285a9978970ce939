#include "quicktime/movie_model.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "quicktime/QuickTime.h"

namespace qt {

int64_t convertTime(int64_t t, int32_t from, int32_t to)
{
    if (from == to || from <= 0)
        return t;
    // 128-bit product: time values times a time scale overflow 64 bits only for absurd inputs,
    // but a wrong sign there would corrupt an edit list.
    return int64_t((__int128)t * to / from);
}

// ---------------------------------------------------------------------------------------------
// Media

template <typename Same> uint32_t Media::HashIndex::find(uint32_t hash, Same same) const
{
    if (slots.empty())
        return 0;
    size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const auto& [h, position] = slots[i];
        if (position == 0)
            return 0;
        if (h == hash && same(position))
            return position;
    }
}

void Media::HashIndex::insert(uint32_t hash, uint32_t position)
{
    // Open addressing, at most half full.
    if (2 * (count + 1) > slots.size()) {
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

uint32_t hashOf(std::string_view bytes, uint64_t seed = 0)
{
    uint64_t h = std::hash<std::string_view>{}(bytes) ^ (seed * 0x9E3779B97F4A7C15ull);
    return uint32_t(h ^ (h >> 32));
}

uint32_t hashOf(const SampleDescription& d)
{
    return hashOf(std::string_view(reinterpret_cast<const char*>(d.body.data()), d.body.size()),
                  uint64_t(d.format) << 16 | d.dataRefIndex);
}

} // namespace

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

void Media::appendRun(const SampleRun& run)
{
    if (run.count == 0)
        return;
    if (!runs.empty()) {
        SampleRun& last = runs.back();
        if (last.duration == run.duration && last.size == run.size &&
            last.descIndex == run.descIndex && last.sync == run.sync &&
            last.compositionOffset == run.compositionOffset &&
            last.offset + uint64_t(last.size) * last.count == run.offset && run.size > 0) {
            last.count += run.count;
            duration += int64_t(run.duration) * run.count;
            sampleCount += run.count;
            return;
        }
    }
    runStart.push_back(duration);
    runFirstSample.push_back(sampleCount);
    runs.push_back(run);
    duration += int64_t(run.duration) * run.count;
    sampleCount += run.count;
}

std::optional<SampleLocation> Media::sampleAt(int64_t mediaTime) const
{
    if (mediaTime < 0 || mediaTime >= duration || runs.empty())
        return std::nullopt;
    auto it = std::upper_bound(runStart.begin(), runStart.end(), mediaTime);
    size_t r = size_t(it - runStart.begin()) - 1;
    const SampleRun& run = runs[r];
    if (run.duration == 0)
        return std::nullopt;
    uint64_t k = uint64_t(mediaTime - runStart[r]) / run.duration;
    if (k >= run.count)
        return std::nullopt;
    SampleLocation loc;
    if (run.descIndex == 0 || run.descIndex > descriptions.size())
        return std::nullopt;
    loc.description = &descriptions[run.descIndex - 1];
    uint16_t ref = loc.description->dataRefIndex;
    if (ref == 0 || ref > dataRefs.size())
        return std::nullopt;
    loc.path = dataRefs[ref - 1];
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
    rest.duration = e.duration - at;
    if (e.mediaTime >= 0)
        rest.mediaTime = e.mediaTime +
            int64_t(__int128(convertTime(at, movieScale, mediaScale)) * e.rate / 0x10000);
    e.duration = at;
    return rest;
}

void EditList::moveGapTo(int64_t t, int32_t mediaScale, int32_t movieScale)
{
    while (!before_.empty() && gapTime_ > t) {
        gapTime_ -= before_.back().duration;
        after_.push_back(before_.back());
        before_.pop_back();
    }
    while (!after_.empty() && gapTime_ + after_.back().duration <= t) {
        gapTime_ += after_.back().duration;
        before_.push_back(after_.back());
        after_.pop_back();
    }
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
    if (at > total_) {
        moveGapTo(total_, mediaScale, movieScale);
        before_.push_back({at - total_, -1, 0x10000});
        gapTime_ = at;
        total_ = at;
    } else {
        moveGapTo(at, mediaScale, movieScale);
    }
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
    if (from < 0) {
        length += from;
        from = 0;
    }
    if (length <= 0 || from >= total_)
        return;
    moveGapTo(from, mediaScale, movieScale);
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
    after_.assign(edits.rbegin(), edits.rend());
}

std::optional<std::pair<Edit, int64_t>> EditList::editAt(int64_t t) const
{
    if (t < 0 || t >= total_)
        return std::nullopt;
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
    int64_t d = 0;
    for (const auto& t : tracks)
        d = std::max(d, t->duration());
    return d;
}

Track& Movie::newTrack(FourCC handler, int32_t mediaTimeScale)
{
    auto t = std::make_unique<Track>();
    t->id = nextTrackId++;
    t->media.handler = handler;
    t->media.timeScale = mediaTimeScale > 0 ? mediaTimeScale : timeScale;
    if (handler == fourcc("soun"))
        t->volume = 0x100;
    tracks.push_back(std::move(t));
    return *tracks.back();
}

// ---------------------------------------------------------------------------------------------
// Matrices

namespace {
struct MD {
    double v[3][3];
};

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
            double scaled = std::round(d.v[i][j] * (j == 2 ? 1073741824.0 : 65536.0));
            scaled = std::clamp(scaled, -2147483648.0, 2147483647.0);
            m.m[i][j] = int32_t(scaled);
        }
    return m;
}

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

void apply(Matrix& m, const MD& t) { m = fromDouble(mul(toDouble(m), t)); }
} // namespace

Matrix multiply(const Matrix& first, const Matrix& then)
{
    return fromDouble(mul(toDouble(first), toDouble(then)));
}

void translateMatrix(Matrix& m, double dx, double dy) { apply(m, affine(1, 0, 0, 1, dx, dy)); }

void scaleMatrix(Matrix& m, double sx, double sy, double aboutX, double aboutY)
{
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
    if (w != 0 && w != 1) {
        nx /= w;
        ny /= w;
    }
    x = nx;
    y = ny;
}

std::optional<BoxD> trackBox(const Movie& movie, const Track& track)
{
    if (track.media.handler != fourcc("vide") || track.width <= 0 || track.height <= 0)
        return std::nullopt;
    double w = track.width / 65536.0, h = track.height / 65536.0;
    double xs[4] = {0, w, 0, w}, ys[4] = {0, 0, h, h};
    BoxD b{1e300, 1e300, -1e300, -1e300};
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
    return all.value_or(BoxD{});
}

Rect16 movieBox(const Movie& movie)
{
    BoxD b = movieBoxD(movie);
    auto r = [](double v) { return int16_t(std::clamp(std::floor(v + 0.5), -32768.0, 32767.0)); };
    return Rect16{r(b.top), r(b.left), r(b.bottom), r(b.right)};
}

// ---------------------------------------------------------------------------------------------
// Track segments

int insertTrackSegment(const Movie& srcMovie, const Track& src, int64_t srcIn, int64_t srcDuration,
                       const Movie& dstMovie, Track& dst, int64_t dstIn)
{
    if (src.media.handler != dst.media.handler)
        return mediaTypesDontMatch;
    if (srcIn < 0 || dstIn < 0)
        return invalidTime;
    if (srcDuration < 0)
        return invalidDuration;
    int64_t srcEnd = std::min(srcIn + srcDuration, src.duration());
    if (srcEnd <= srcIn)
        return srcIn > src.duration() ? invalidTime : 0;

    const Media& sm = src.media;
    Media& dm = dst.media;
    std::vector<Edit> added;
    int64_t editStart = 0;
    for (const Edit& e : src.edits.edits()) {
        int64_t a = std::max(srcIn, editStart), b = std::min(srcEnd, editStart + e.duration);
        int64_t thisStart = editStart;
        editStart += e.duration;
        if (a >= b)
            continue;
        int64_t dstLen = convertTime(b - a, srcMovie.timeScale, dstMovie.timeScale);
        if (e.mediaTime < 0) {
            added.push_back({dstLen, -1, 0x10000});
            continue;
        }
        int64_t m0 = e.mediaTime + convertTime(a - thisStart, srcMovie.timeScale, sm.timeScale);
        int64_t m1 = m0 +
            std::max<int64_t>(1, convertTime(b - a, srcMovie.timeScale, sm.timeScale));
        auto first = sm.sampleAt(m0);
        if (!first) {
            added.push_back({dstLen, -1, 0x10000});
            continue;
        }
        int64_t dstMediaStart = dm.duration;
        int64_t into = convertTime(m0 - first->mediaStart, sm.timeScale, dm.timeScale);
        // Copy the runs (or parts of runs) that cover [m0, m1).
        size_t r = size_t(std::upper_bound(sm.runStart.begin(), sm.runStart.end(), m0) -
                          sm.runStart.begin()) -
            1;
        for (; r < sm.runs.size() && sm.runStart[r] < m1; ++r) {
            const SampleRun& run = sm.runs[r];
            if (run.duration == 0)
                continue;
            int64_t runEnd = sm.runStart[r] + int64_t(run.duration) * run.count;
            uint64_t k0 = m0 > sm.runStart[r] ? uint64_t(m0 - sm.runStart[r]) / run.duration : 0;
            uint64_t k1 = uint64_t(std::min(m1, runEnd) - sm.runStart[r] + run.duration - 1) /
                run.duration;
            if (k1 <= k0)
                continue;
            SampleDescription desc = sm.descriptions.at(run.descIndex - 1);
            desc.dataRefIndex = dm.dataRefFor(sm.dataRefs.at(desc.dataRefIndex - 1));
            if (desc.dataRefIndex == 0)
                return badDataRefIndex; // the destination names as many files as it can
            SampleRun copy = run;
            copy.count = uint32_t(k1 - k0);
            copy.offset = run.offset + k0 * run.size;
            copy.duration = uint32_t(
                std::max<int64_t>(1, convertTime(run.duration, sm.timeScale, dm.timeScale)));
            copy.compositionOffset = int32_t(
                convertTime(run.compositionOffset, sm.timeScale, dm.timeScale));
            copy.descIndex = dm.descriptionFor(desc);
            dm.appendRun(copy);
        }
        added.push_back({dstLen, dstMediaStart + into, e.rate});
    }
    dst.edits.insert(dstIn, added, dm.timeScale, dstMovie.timeScale);
    return 0;
}

std::optional<int64_t> mediaTimeAtTrackTime(const Movie& movie, const Track& track, int64_t t)
{
    auto found = track.edits.editAt(t);
    if (!found || found->first.mediaTime < 0)
        return std::nullopt;
    const Edit& e = found->first;
    return e.mediaTime +
        int64_t(__int128(convertTime(t - found->second, movie.timeScale, track.media.timeScale)) *
                e.rate / 0x10000);
}

std::optional<SampleLocation> sampleAtTrackTime(const Movie& movie, const Track& track, int64_t t)
{
    auto mediaTime = mediaTimeAtTrackTime(movie, track, t);
    if (!mediaTime)
        return std::nullopt;
    return track.media.sampleAt(*mediaTime);
}

} // namespace qt
