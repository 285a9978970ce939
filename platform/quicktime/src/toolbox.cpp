// The Movie Toolbox calls over the movie model.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "quicktime/MovieExport.h"
#include "quicktime/QuickTime.h"
#include "quicktime/control.h"
#include "quicktime/image_header.h"
#include "quicktime/image_sequence.h"
#include "quicktime/media_probe.h"
#include "quicktime/movie_file.h"
#include "quicktime/movie_model.h"

// Reached from a Media handle, which is the address of the `media` member inside a TrackRecord, so
// a Media leads back to its track without any lookup.
struct MediaRecord {
    TrackRecord* track;
};

// The object behind a Track handle, tying one model track to the movie record that holds it. It
// cannot be copied because handles given out are its address and the Media handle points into it.
struct TrackRecord {
    TrackRecord(MovieRecord* m, qt::Track* t) : movie(m), model(t) {}
    TrackRecord(const TrackRecord&) = delete;
    TrackRecord& operator=(const TrackRecord&) = delete;
    MovieRecord* movie;
    qt::Track* model;
    // Built with `this`, so GetTrackMedia can return &media and the media's calls can reach
    // `track->model`.
    MediaRecord media{this};
};

// The object behind a Movie handle: the model plus one stable TrackRecord per model track, held by
// unique_ptr so handles stay valid as the vector grows.
struct MovieRecord {
    qt::Movie model;
    std::vector<std::unique_ptr<TrackRecord>> tracks; // one per model track, same order

    // Gives every model track appended since the last call a TrackRecord, pairing by index.
    // Records are only ever added, so this relies on model tracks being appended at the end; it
    // must run before a Track handle for a new model track is handed out.
    void sync()
    {
        for (size_t i = tracks.size(); i < model.tracks.size(); ++i)
            tracks.push_back(std::make_unique<TrackRecord>(this, model.tracks[i].get()));
    }
};

namespace {

// Per thread, so GetMoviesError on one thread reports only that thread's last call.
thread_local OSErr lastError = noErr;

// Every public call that returns or reports an error passes its result through here, so
// GetMoviesError and the reporter both see it.
OSErr done(OSErr err)
{
    lastError = err;
    qt::reportMoviesError(err);
    return err;
}

OSErr injected(const char* call) { return qt_control::injectedFailure(call); }

// Settings of one still-image importer. By default each image lasts 1 unit at scale 15, so a
// sequence plays 15 images a second.
struct Importer {
    bool sequence = false;
    TimeValue duration = 1;
    TimeScale scale = 15;
    std::string failedFile, failure; // the image the last import failed at, and why
};

// Guards `importers` and `nextComponent`; every access to either takes this lock.
std::mutex componentMutex;
std::map<ComponentInstance, Importer> importers;
// Each new importer takes the current value and increments it, so ids are not reused within a run.
ComponentInstance nextComponent = 0x10001;

// One open movie file: its descriptor, the path resolved by realpath at open time, and the
// permission it was opened with.
struct OpenFile {
    int fd = -1;
    std::string path;
    int8_t permission = 0;
};
// Guards `openFiles` and `nextFileRef`.
std::mutex fileMutex;
std::map<short, OpenFile> openFiles;
short nextFileRef = 1;

// The block behind a Handle. Because `data` is the first member, the Handle (a char**) is the
// block's address and can be cast back to HandleBlock.
struct HandleBlock {
    char* data; // first member: a Handle points here
    long size;
};

} // namespace

// Maps a POSIX errno to the closest Mac OS error, for example ENOENT to fnfErr and EEXIST to
// dupFNErr; any errno not listed becomes ioErr.
OSErr qt::errnoToOSErr(int e)
{
    switch (e) {
    case ENOENT:
        return fnfErr;
    case ENOTDIR:
        return dirNFErr;
    case EACCES:
    case EPERM:
    case EROFS:
        return permErr;
    case EEXIST:
        return dupFNErr;
    case ENOSPC:
    case EDQUOT:
        return dskFulErr;
    case ENOMEM:
        return memFullErr;
    case ENAMETOOLONG:
        return bdNamErr;
    default:
        return ioErr;
    }
}

// Null-tolerant unwrapping of a handle to its model, for code that works on the model directly.
qt::Movie* movieModel(Movie m) { return m ? &m->model : nullptr; }
qt::Track* trackModel(Track t) { return t ? t->model : nullptr; }

// ---------------------------------------------------------------------------------------------
// Start, end, errors

OSErr EnterMovies() { return done(injected("EnterMovies")); }
// Nothing is set up by EnterMovies, so there is nothing to tear down.
void ExitMovies() {}
OSErr GetMoviesError() { return lastError; }

// ---------------------------------------------------------------------------------------------
// The still-image importer

OSErr OpenADefaultComponent(OSType type, OSType subType, ComponentInstance* ci)
{
    // Checked before *ci is cleared, because a null `ci` has nowhere to write.
    if (!ci)
        return done(paramErr);
    *ci = 0;
    if (OSErr err = injected("OpenADefaultComponent"))
        return done(err);
    // A movie exporter for movie files is checked first; every other pair except the graphics
    // image importer is refused with badComponentType.
    if (type == MovieExportType && subType == MovieFileType)
        return done(qt::openMovieExporter(ci) ? noErr : memFullErr);
    if (type != kMovieImportType || subType != kGraphicsImageImporterSubType)
        return done(badComponentType);
    std::lock_guard<std::mutex> lock(componentMutex);
    *ci = nextComponent++;
    importers.emplace(*ci, Importer{});
    return done(noErr);
}

// Exporter ids are tried first; any other id must be a live importer, or the call fails with
// badComponentType.
OSErr CloseComponent(ComponentInstance ci)
{
    if (qt::closeMovieExporter(ci))
        return done(noErr);
    std::lock_guard<std::mutex> lock(componentMutex);
    return done(importers.erase(ci) ? noErr : badComponentType);
}

// The caller must hold componentMutex. The pointer is only good while that lock is held, because
// another thread may erase the entry.
static Importer* findImporter(ComponentInstance ci)
{
    auto it = importers.find(ci);
    return it == importers.end() ? nullptr : &it->second;
}

ComponentResult GraphicsImageImportSetSequenceEnabled(ComponentInstance ci, Boolean enable)
{
    std::lock_guard<std::mutex> lock(componentMutex);
    Importer* imp = findImporter(ci);
    if (!imp)
        return badComponentType;
    imp->sequence = enable != 0;
    return noErr;
}

ComponentResult MovieImportSetSampleDuration(ComponentInstance ci, TimeValue duration,
                                             TimeScale scale)
{
    std::lock_guard<std::mutex> lock(componentMutex);
    Importer* imp = findImporter(ci);
    if (!imp)
        return badComponentType;
    if (duration <= 0 || scale <= 0)
        return paramErr;
    imp->duration = duration;
    imp->scale = scale;
    return noErr;
}

namespace {

// Does nothing if the importer has been closed in the meantime.
void recordFailure(ComponentInstance ci, const std::string& path, const std::string& problem)
{
    std::lock_guard<std::mutex> lock(componentMutex);
    if (Importer* imp = findImporter(ci)) {
        imp->failedFile = path;
        imp->failure = problem;
    }
}

qt::ImageInfo imageInfo(const qt::ImageHeader& h)
{
    qt::ImageInfo info;
    info.format = h.format;
    info.width = h.width;
    info.height = h.height;
    info.depth = h.depth;
    info.compressor = qt::compressorName(h.format);
    return info;
}

} // namespace

// The returned strings point into the importer's own storage and stay valid only until the next
// import or close on it. False when the last import did not fail at an image.
Boolean MovieImportGetFailedFile(ComponentInstance ci, const char** path, const char** problem)
{
    std::lock_guard<std::mutex> lock(componentMutex);
    Importer* imp = findImporter(ci);
    if (!imp || imp->failedFile.empty())
        return false;
    if (path)
        *path = imp->failedFile.c_str();
    if (problem)
        *problem = imp->failure.c_str();
    return true;
}

ComponentResult MovieImportFile(ComponentInstance ci, const FSSpec* theFile, Movie theMovie,
                                Track targetTrack, Track* usedTrack, TimeValue atTime,
                                TimeValue* addedDuration, long /*inFlags*/, long* outFlags)
{
    if (usedTrack)
        *usedTrack = nullptr;
    if (addedDuration)
        *addedDuration = 0;
    if (outFlags)
        *outFlags = 0;
    // The settings are copied under the lock, and the old failure is cleared there, so the slow
    // file work below runs without holding componentMutex.
    Importer imp;
    {
        std::lock_guard<std::mutex> lock(componentMutex);
        Importer* found = findImporter(ci);
        if (!found)
            return done(badComponentType);
        found->failedFile.clear();
        found->failure.clear();
        imp = *found;
    }
    if (!theFile || !theMovie)
        return done(paramErr);
    // An import always creates a track of its own.
    if (targetTrack)
        return done(paramErr); // adding to an existing track is not offered
    if (OSErr err = injected("MovieImportFile"))
        return done(err);
    OSErr err = noErr;
    std::string path = FSSpecToPath(*theFile, &err);
    if (err)
        return done(err);
    // The resolved absolute path is what the sequence names and data references are built from, so
    // the movie does not depend on the current directory.
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return done(qt::errnoToOSErr(errno));

    try {
        // Each image is a file of its own, named by a data reference of the one media. Every file
        // of the sequence is looked at (its header and its end), so an image that cannot be shown
        // fails the import instead of leaving its slot empty or ending the movie early; the
        // sequence ends at the first number that names no file.
        qt::SequenceNames names(resolved);
        qt::ImageHeader image;
        std::string problem;
        // A missing first file returns fnfErr without recording a failed image; any other header
        // error records the path and the problem.
        if (OSErr err = OSErr(qt::readImageHeader(names.path().c_str(), image, problem))) {
            if (err != fnfErr)
                recordFailure(ci, names.path(), problem);
            return done(err);
        }
        qt::ImageInfo first = imageInfo(image);
        // The description for the first image's kind; its data reference index is set again for
        // each image below.
        qt::SampleDescription desc{first.format, 0, qt::imageDescriptionBody(first)};

        qt::Movie& movie = theMovie->model;
        qt::Track& track = movie.newTrack(qt::fourcc("vide"), imp.scale);
        // Dimensions are stored as 16.16 fixed point, so a 640 by 480 image gives width 640 << 16.
        track.width = first.width << 16;
        track.height = first.height << 16;
        qt::Media& media = track.media;
        qt::SampleRun run;
        run.duration = uint32_t(imp.duration);
        for (bool more = true; more;) {
            // When the media holds the most data references it can, the new track is taken off
            // again (it is the last one, and no TrackRecord exists for it yet) and the import
            // fails.
            if (media.dataRefs.size() == qt::Media::kMaxDataRefs) {
                movie.tracks.pop_back();
                return done(badDataRefIndex);
            }
            desc.dataRefIndex = media.dataRefFor(names.path());
            // The sample size is capped at UINT32_MAX because a sample run stores it in 32 bits.
            run.size = uint32_t(std::min<uint64_t>(image.size, UINT32_MAX));
            // Images of another kind than the first get a description of their own.
            if (image.format == first.format) {
                run.descIndex = media.descriptionFor(desc);
            } else {
                qt::SampleDescription other{image.format, desc.dataRefIndex,
                                            qt::imageDescriptionBody(imageInfo(image))};
                run.descIndex = media.descriptionFor(other);
            }
            media.appendRun(run);
            // Without sequence mode only the first image is imported.
            if (!imp.sequence || !names.next())
                break;
            OSErr err = OSErr(qt::readImageHeader(names.path().c_str(), image, problem));
            // Reaching a number with no file ends the sequence normally; any other error drops the
            // half-built track and records which image failed.
            if (err == fnfErr)
                more = false;
            else if (err != noErr) {
                movie.tracks.pop_back();
                recordFailure(ci, names.path(), problem);
                return done(err);
            }
        }
        // The media's length converted to the movie's scale. For example, 30 images of duration 1
        // at scale 15 give 2 seconds, which is 1200 at movie scale 600.
        int64_t trackDuration = qt::convertTime(media.duration, media.timeScale, movie.timeScale);
        // One edit shows the whole media from media time 0 at normal rate (0x10000 is 1.0 in
        // 16.16) starting at `atTime`.
        track.edits.insert(atTime, {{trackDuration, 0, 0x10000}}, media.timeScale, movie.timeScale);
        // Creates the TrackRecord for the new track, which is the last record, so usedTrack can be
        // handed out.
        theMovie->sync();
        if (usedTrack)
            *usedTrack = theMovie->tracks.back().get();
        if (addedDuration)
            *addedDuration = TimeValue(std::min<int64_t>(trackDuration, INT32_MAX));
    } catch (const std::bad_alloc&) {
        return done(memFullErr);
    }
    return done(noErr);
}

// ---------------------------------------------------------------------------------------------
// Movies and tracks

Movie NewMovie(long flags)
{
    if (OSErr err = injected("NewMovie")) {
        done(err);
        return nullptr;
    }
    // nothrow new, so a failed allocation turns into memFullErr instead of an exception crossing
    // the C API.
    auto* m = new (std::nothrow) MovieRecord;
    if (!m) {
        done(memFullErr);
        return nullptr;
    }
    m->model.active = (flags & newMovieActive) != 0;
    done(noErr);
    return m;
}

void DisposeMovie(Movie m)
{
    // Drops any progress procedure registered for this movie before the record goes away.
    qt::forgetMovieProgressProc(m);
    delete m;
}

// Counts the model's tracks, which includes any that do not have a TrackRecord yet.
long GetMovieTrackCount(Movie m) { return m ? long(m->model.tracks.size()) : 0; }

Track GetMovieIndTrack(Movie m, long index)
{
    if (!m) {
        done(invalidMovie);
        return nullptr;
    }
    // Synced first so that tracks added to the model by other calls can also be reached by index.
    m->sync();
    // The index is 1-based: for a movie with 3 tracks only 1 to 3 are valid, and anything else
    // gives badTrackIndex.
    if (index < 1 || size_t(index) > m->tracks.size()) {
        done(badTrackIndex);
        return nullptr;
    }
    done(noErr);
    return m->tracks[size_t(index - 1)].get();
}

Media GetTrackMedia(Track t) { return t ? &t->media : nullptr; }
TimeScale GetMovieTimeScale(Movie m) { return m ? m->model.timeScale : 0; }

// Changes the unit of all movie-time values. Edit durations and the selection are in movie time,
// so each is converted from the old scale to the new one, and the scale is set only after that.
// Media times are in the media's own scale and are left alone.
void SetMovieTimeScale(Movie m, TimeScale scale)
{
    if (!m || scale <= 0) {
        done(paramErr);
        return;
    }
    qt::Movie& mv = m->model;
    for (auto& t : mv.tracks) {
        auto edits = t->edits.edits();
        for (auto& e : edits)
            e.duration = qt::convertTime(e.duration, mv.timeScale, scale);
        t->edits.assign(std::move(edits));
    }
    mv.selectionStart = qt::convertTime(mv.selectionStart, mv.timeScale, scale);
    mv.selectionDuration = qt::convertTime(mv.selectionDuration, mv.timeScale, scale);
    mv.timeScale = scale;
    done(noErr);
}

// Model durations are 64-bit; anything longer than INT32_MAX is reported as INT32_MAX.
TimeValue GetMovieDuration(Movie m)
{
    return m ? TimeValue(std::min<int64_t>(m->model.duration(), INT32_MAX)) : 0;
}
TimeValue GetTrackDuration(Track t)
{
    return t ? TimeValue(std::min<int64_t>(t->model->duration(), INT32_MAX)) : 0;
}
TimeScale GetMediaTimeScale(Media media)
{
    return media ? media->track->model->media.timeScale : 0;
}
TimeValue GetMediaDuration(Media media)
{
    return media ? TimeValue(std::min<int64_t>(media->track->model->media.duration, INT32_MAX)) : 0;
}
long GetMediaSampleCount(Media media)
{
    return media ? long(media->track->model->media.sampleCount) : 0;
}

void GetMovieBox(Movie m, Rect* box)
{
    if (!box)
        return;
    *box = Rect{0, 0, 0, 0};
    if (!m)
        return;
    qt::Rect16 r = qt::movieBox(m->model);
    *box = Rect{r.top, r.left, r.bottom, r.right};
}

void GetTrackDimensions(Track t, Fixed* width, Fixed* height)
{
    if (width)
        *width = t ? t->model->width : 0;
    if (height)
        *height = t ? t->model->height : 0;
}

// Edits nest: each Begin adds one to the track's depth and each End takes one away.
OSErr BeginMediaEdits(Media media)
{
    if (!media)
        return done(invalidMedia);
    media->track->model->editDepth++;
    return done(noErr);
}

OSErr EndMediaEdits(Media media)
{
    if (!media)
        return done(invalidMedia);
    qt::Track& t = *media->track->model;
    // An End with no matching Begin is refused and leaves the depth at 0.
    if (t.editDepth == 0)
        return done(invalidEditState);
    t.editDepth--;
    return done(noErr);
}

OSErr InsertTrackSegment(Track srcTrack, Track dstTrack, TimeValue srcIn, TimeValue srcDuration,
                         TimeValue dstIn)
{
    if (!srcTrack || !dstTrack)
        return done(invalidTrack);
    if (OSErr err = injected("InsertTrackSegment"))
        return done(err);
    // The source and destination may belong to different movies; each track's own movie model
    // supplies its time scale.
    try {
        int err = qt::insertTrackSegment(srcTrack->movie->model, *srcTrack->model, srcIn,
                                         srcDuration, dstTrack->movie->model, *dstTrack->model,
                                         dstIn);
        return done(OSErr(err));
    } catch (const std::bad_alloc&) {
        return done(memFullErr);
    }
}

OSErr InsertEmptyTrackSegment(Track dstTrack, TimeValue dstIn, TimeValue dstDuration)
{
    if (!dstTrack)
        return done(invalidTrack);
    if (dstIn < 0)
        return done(invalidTime);
    if (dstDuration < 0)
        return done(invalidDuration);
    qt::Track& t = *dstTrack->model;
    // Media time -1 marks an empty edit, so the destination gets `dstDuration` of nothing at
    // `dstIn`, and later material is pushed back.
    t.edits.insert(dstIn, {{dstDuration, -1, 0x10000}}, t.media.timeScale,
                   dstTrack->movie->model.timeScale);
    return done(noErr);
}

void SetMovieSelection(Movie m, TimeValue selectionTime, TimeValue selectionDuration)
{
    if (!m)
        return;
    // Negative values are clamped to 0, so a selection start of -5 is stored as 0.
    m->model.selectionStart = std::max<TimeValue>(0, selectionTime);
    m->model.selectionDuration = std::max<TimeValue>(0, selectionDuration);
}

void GetMovieSelection(Movie m, TimeValue* selectionTime, TimeValue* selectionDuration)
{
    if (selectionTime)
        *selectionTime = m ? TimeValue(m->model.selectionStart) : 0;
    if (selectionDuration)
        *selectionDuration = m ? TimeValue(m->model.selectionDuration) : 0;
}

// Pastes all of `src` at dst's selection start. Each source track becomes a new track in dst with
// the same handler, scale, enabled flag, geometry, layer, volume and language, and receives the
// whole source track. The selection then spans the pasted length in dst's scale. On the first
// failure the call returns with that error, without changing the selection.
void AddMovieSelection(Movie dst, Movie src)
{
    if (!dst || !src) {
        done(invalidMovie);
        return;
    }
    try {
        qt::Movie& d = dst->model;
        const qt::Movie& s = src->model;
        int64_t at = d.selectionStart;
        for (const auto& st : s.tracks) {
            qt::Track& nt = d.newTrack(st->media.handler, st->media.timeScale);
            nt.enabled = st->enabled;
            nt.matrix = st->matrix;
            nt.width = st->width;
            nt.height = st->height;
            nt.layer = st->layer;
            nt.volume = st->volume;
            nt.media.language = st->media.language;
            int err = qt::insertTrackSegment(s, *st, 0, st->duration(), d, nt, at);
            if (err) {
                done(OSErr(err));
                return;
            }
        }
        d.selectionDuration = qt::convertTime(s.duration(), s.timeScale, d.timeScale);
        // Gives the newly added tracks their TrackRecords.
        dst->sync();
        done(noErr);
    } catch (const std::bad_alloc&) {
        done(memFullErr);
    }
}

namespace {

// What one listing of a folder says about whether names in it are a given file (dev, ino): a
// regular file's entry carries its inode, so only the entries it cannot settle (links, entries of
// unknown type, a regular file with that inode) need a look-up of their own.
class FolderListing {
public:
    // Reads the folder once. A directory entry, or a regular file whose inode differs from the
    // target's or that sits on another device than the target, cannot be the file. Every other
    // entry's name hash is kept, sorted for binary search. If the folder cannot be opened or
    // stat'ed, the listing stays invalid and settles nothing.
    FolderListing(const std::string& folder, dev_t dev, ino_t ino)
    {
        DIR* d = opendir(folder.c_str());
        struct stat st;
        if (!d)
            return;
        if (fstat(dirfd(d), &st) == 0) {
            while (const dirent* e = readdir(d)) {
                bool settled = e->d_type == DT_DIR ||
                    (e->d_type == DT_REG && (e->d_ino != ino || st.st_dev != dev));
                if (!settled)
                    unsettled_.push_back(hashName(e->d_name));
            }
            std::sort(unsettled_.begin(), unsettled_.end());
            valid_ = true;
        }
        closedir(d);
    }
    // Whether the listing settles that no name in the folder is the file.
    bool settlesAll() const { return valid_ && unsettled_.empty(); }
    // Whether `name` must be looked up: the listing could not settle it.
    bool mustLookUp(std::string_view name) const
    {
        // An invalid listing makes every name need a look-up. A name whose hash matches a kept
        // hash is looked up even if the match is only a hash collision, which costs one extra
        // stat.
        return !valid_ || std::binary_search(unsettled_.begin(), unsettled_.end(), hashName(name));
    }

private:
    static size_t hashName(std::string_view name) { return std::hash<std::string_view>{}(name); }
    std::vector<size_t> unsettled_; // name hashes of the entries the listing cannot settle
    bool valid_ = false;
};

} // namespace

// Compares by device and inode rather than by path, so different paths to the same file still
// match. Returns false for a null argument or a file that cannot be stat'ed.
Boolean MovieRefersToFile(Movie m, const FSRef* file)
{
    // FSCompareFSRefs for each data reference, with the file itself looked at once. Where a run of
    // data references shares a folder (an image sequence), the folder is listed once and only the
    // entries the listing cannot settle are looked up: in the usual case none, and the run is
    // passed over whole.
    constexpr size_t kListFrom = 32; // references in one folder that make listing it worthwhile
    struct stat target;
    if (!m || !file || stat(file->path, &target) != 0)
        return false;
    // The part of the path before its last slash. It is empty for a name with no slash and also
    // for a file directly under "/", so such runs are never listed.
    auto folderOf = [](const std::string& path) {
        size_t slash = path.find_last_of('/');
        return std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash);
    };
    for (const auto& t : m->model.tracks) {
        const std::vector<std::string>& refs = t->media.dataRefs;
        std::optional<FolderListing> listing;
        std::string_view listed;
        size_t runEnd = 0; // refs before runEnd share the folder `listed`
        for (size_t i = 0; i < refs.size(); ++i) {
            const std::string& path = refs[i];
            std::string_view folder = folderOf(path);
            // A new run starts at the first reference or when the folder changes. The run is then
            // measured forward over the consecutive references that share this folder.
            if (i >= runEnd || folder != listed) {
                runEnd = i + 1;
                while (runEnd < refs.size() && folderOf(refs[runEnd]) == folder)
                    ++runEnd;
                listed = folder;
                listing.reset();
                // Only runs of at least kListFrom references in a named folder are listed. Shorter
                // runs are cheaper to stat one by one.
                if (runEnd - i >= kListFrom && !folder.empty()) {
                    listing.emplace(std::string(folder), target.st_dev, target.st_ino);
                    if (listing->settlesAll()) {
                        // Nothing in the folder can be the file, so the loop jumps to the run's
                        // last reference and goes on after it.
                        i = runEnd - 1;
                        continue;
                    }
                }
            }
            // The name after the folder and its slash. A name the listing has settled is skipped
            // without a stat.
            if (listing && !listing->mustLookUp(std::string_view(path).substr(folder.size() + 1)))
                continue;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
                st.st_ino == target.st_ino)
                return true;
        }
    }
    return false;
}

// Removes the span, given in movie time, from every track's edits. Each track also gets its media
// scale for the conversion.
OSErr DeleteMovieSegment(Movie m, TimeValue startTime, TimeValue duration)
{
    if (!m)
        return done(invalidMovie);
    if (startTime < 0)
        return done(invalidTime);
    if (duration < 0)
        return done(invalidDuration);
    for (auto& t : m->model.tracks)
        t->edits.remove(startTime, duration, t->media.timeScale, m->model.timeScale);
    return done(noErr);
}

// ---------------------------------------------------------------------------------------------
// Matrices

Fixed X2Fix(double x)
{
    // 16.16 fixed point: 1.5 becomes 98304. NaN gives 0 (NaN is the only value unequal to itself),
    // and values out of range are clamped to the int32 limits.
    double v = std::round(x * 65536.0);
    if (!(v == v))
        return 0;
    return Fixed(std::clamp(v, -2147483648.0, 2147483647.0));
}
Fixed Long2Fix(long x) { return X2Fix(double(x)); }
double Fix2X(Fixed x) { return x / 65536.0; }
// Rounds halves upward: 0x18000 (1.5) gives 2, and -1.5 gives -1.
long Fix2Long(Fixed x) { return long(std::floor(x / 65536.0 + 0.5)); }
// The 64-bit product keeps full precision before the shift, and 0x8000 rounds to nearest. For
// example, 1.5 times 2.0 is (0x18000 * 0x20000 + 0x8000) >> 16, which is 0x30000.
Fixed FixMul(Fixed a, Fixed b) { return Fixed((int64_t(a) * b + 0x8000) >> 16); }

// Copies the full record in both directions, so MatrixRecord and qt::Matrix must keep the same
// element layout.
static qt::Matrix toModel(const MatrixRecord* m)
{
    qt::Matrix r;
    std::memcpy(r.m, m->matrix, sizeof r.m);
    return r;
}

static void fromModel(const qt::Matrix& r, MatrixRecord* m)
{
    std::memcpy(m->matrix, r.m, sizeof r.m);
}

void SetIdentityMatrix(MatrixRecord* m)
{
    if (m)
        fromModel(qt::Matrix{}, m);
}

void ScaleMatrix(MatrixRecord* m, Fixed scaleX, Fixed scaleY, Fixed aboutX, Fixed aboutY)
{
    if (!m)
        return;
    qt::Matrix r = toModel(m);
    qt::scaleMatrix(r, Fix2X(scaleX), Fix2X(scaleY), Fix2X(aboutX), Fix2X(aboutY));
    fromModel(r, m);
}

void RotateMatrix(MatrixRecord* m, Fixed degrees, Fixed aboutX, Fixed aboutY)
{
    if (!m)
        return;
    qt::Matrix r = toModel(m);
    qt::rotateMatrix(r, Fix2X(degrees), Fix2X(aboutX), Fix2X(aboutY));
    fromModel(r, m);
}

// A null matrix resets the track to the identity.
void SetTrackMatrix(Track t, const MatrixRecord* m)
{
    if (t)
        t->model->matrix = m ? toModel(m) : qt::Matrix{};
}

void GetTrackMatrix(Track t, MatrixRecord* m)
{
    if (t && m)
        fromModel(t->model->matrix, m);
}

// ---------------------------------------------------------------------------------------------
// Regions

RgnHandle NewRgn()
{
    // A RgnHandle is a pointer to a Region pointer; both levels are allocated here and freed
    // together by DisposeRgn.
    auto* h = new (std::nothrow) Region*;
    if (!h)
        return nullptr;
    *h = new (std::nothrow) Region{10, Rect{0, 0, 0, 0}};
    if (!*h) {
        delete h;
        return nullptr;
    }
    return h;
}

void RectRgn(RgnHandle rgn, const Rect* r)
{
    if (!rgn || !*rgn || !r)
        return;
    // An empty rectangle makes the empty region.
    (*rgn)->rgnBBox = (r->bottom <= r->top || r->right <= r->left) ? Rect{0, 0, 0, 0} : *r;
}

void DisposeRgn(RgnHandle rgn)
{
    if (!rgn)
        return;
    delete *rgn;
    delete rgn;
}

void SetMovieClipRgn(Movie m, RgnHandle rgn)
{
    if (!m)
        return;
    // A null handle or an unset region removes the clip. Otherwise only the bounding box is kept.
    if (!rgn || !*rgn) {
        m->model.clip.reset();
        return;
    }
    const Rect& r = (*rgn)->rgnBBox;
    m->model.clip = qt::Rect16{r.top, r.left, r.bottom, r.right};
}

RgnHandle GetMovieClipRgn(Movie m)
{
    // No clip gives null. Otherwise the caller owns a new region and must free it with DisposeRgn.
    if (!m || !m->model.clip)
        return nullptr;
    RgnHandle h = NewRgn();
    if (h) {
        const auto& c = *m->model.clip;
        (*h)->rgnBBox = Rect{c.top, c.left, c.bottom, c.right};
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// Handles and data references

Handle NewHandle(long size)
{
    // One extra zeroed byte is allocated past `size`, so fresh contents always end in a NUL even
    // when size is 0.
    if (size < 0)
        return nullptr;
    auto* b = new (std::nothrow) HandleBlock{nullptr, size};
    if (!b)
        return nullptr;
    b->data = static_cast<char*>(std::calloc(size_t(size) + 1, 1));
    if (!b->data) {
        delete b;
        return nullptr;
    }
    return &b->data;
}

void DisposeHandle(Handle h)
{
    if (!h)
        return;
    auto* b = reinterpret_cast<HandleBlock*>(h);
    std::free(b->data);
    delete b;
}

long GetHandleSize(Handle h) { return h ? reinterpret_cast<HandleBlock*>(h)->size : 0; }

OSErr SetHandleSize(Handle h, long newSize)
{
    if (!h || newSize < 0)
        return paramErr;
    auto* b = reinterpret_cast<HandleBlock*>(h);
    // On failure realloc leaves the old block in place, so the handle still holds its old size and
    // data.
    auto* data = static_cast<char*>(std::realloc(b->data, size_t(newSize) + 1));
    if (!data)
        return memFullErr;
    // Growing zeroes the new bytes and the extra byte after them. For a size going from 4 to 8,
    // bytes 4 to 8 are cleared.
    if (newSize > b->size)
        std::memset(data + b->size, 0, size_t(newSize - b->size) + 1);
    b->data = data;
    b->size = newSize;
    return noErr;
}

OSErr QTNewDataReferenceFromFSRef(const FSRef* ref, UInt32 /*flags*/, Handle* dataRef,
                                  OSType* dataRefType)
{
    if (!ref || !dataRef || !dataRefType)
        return done(paramErr);
    *dataRef = nullptr;
    if (OSErr err = injected("QTNewDataReferenceFromFSRef"))
        return done(err);
    // The data reference is an alias record for the path, copied into a new handle that the caller
    // owns and must free with DisposeHandle.
    auto alias = qt::makeAliasRecord(ref->path, "");
    Handle h = NewHandle(long(alias.size()));
    if (!h)
        return done(memFullErr);
    std::memcpy(*h, alias.data(), alias.size());
    *dataRef = h;
    *dataRefType = AliasDataHandlerSubType;
    return done(noErr);
}

OSErr NewMovieFromDataRef(Movie* m, short flags, short* id, Handle dataRef, OSType dataRefType)
{
    if (!m)
        return done(paramErr);
    *m = nullptr;
    if (id)
        *id = 0;
    if (OSErr err = injected("NewMovieFromDataRef"))
        return done(err);
    if (!dataRef || dataRefType != AliasDataHandlerSubType)
        return done(couldNotResolveDataRef);
    // Only alias data references are read. A record that yields no path gives
    // couldNotResolveDataRef.
    std::string path = qt::resolveAliasRecord(reinterpret_cast<const uint8_t*>(*dataRef),
                                              size_t(GetHandleSize(dataRef)), "");
    if (path.empty())
        return done(couldNotResolveDataRef);
    try {
        auto movie = std::make_unique<MovieRecord>();
        int err = qt::readMovieFile(path, movie->model);
        // When the file holds no movie, it is opened as a sound file instead, on a fresh record so
        // that nothing from the failed read remains.
        if (err == noMovieFound) {
            movie = std::make_unique<MovieRecord>();
            err = qt::openAudioMovie(path, movie->model);
        }
        if (err)
            return done(OSErr(err));
        movie->model.active = (flags & newMovieActive) != 0;
        movie->sync();
        *m = movie.release();
        return done(noErr);
    } catch (const std::bad_alloc&) {
        return done(memFullErr);
    }
}

// ---------------------------------------------------------------------------------------------
// Movie files

OSErr CreateMovieFile(const FSSpec* spec, OSType /*creator*/, ScriptCode /*script*/, long flags,
                      short* resRefNum, Movie* newMovie)
{
    if (resRefNum)
        *resRefNum = 0;
    if (newMovie)
        *newMovie = nullptr;
    if (!spec)
        return done(paramErr);
    if (OSErr err = injected("CreateMovieFile"))
        return done(err);
    OSErr err = noErr;
    std::string path = FSSpecToPath(*spec, &err);
    if (err)
        return done(err);
    // lstat, so an existing symlink is itself removed rather than its target. A directory at the
    // path is refused with dupFNErr.
    if (flags & createMovieFileDeleteCurFile) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                return done(dupFNErr);
            if (unlink(path.c_str()) != 0)
                return done(qt::errnoToOSErr(errno));
        }
    }
    // O_EXCL makes an existing file fail with EEXIST, which maps to dupFNErr, unless
    // createMovieFileDeleteCurFile removed it above.
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return done(qt::errnoToOSErr(errno));
    close(fd);
    if (!(flags & createMovieFileDontOpenFile)) {
        short ref = 0;
        // Opened read-write through OpenMovieFile, so the new file gets a reference number like
        // any other open file.
        if (OSErr openErr = OpenMovieFile(spec, &ref, fsRdWrPerm))
            return done(openErr);
        if (resRefNum)
            *resRefNum = ref;
    }
    if (!(flags & createMovieFileDontCreateMovie) && newMovie)
        *newMovie = NewMovie(newMovieActive);
    return done(noErr);
}

OSErr OpenMovieFile(const FSSpec* spec, short* resRefNum, int8_t permission)
{
    if (!spec || !resRefNum)
        return done(paramErr);
    *resRefNum = 0;
    if (OSErr err = injected("OpenMovieFile"))
        return done(err);
    OSErr err = noErr;
    std::string path = FSSpecToPath(*spec, &err);
    if (err)
        return done(err);
    // Any permission other than fsRdPerm asks for read and write.
    int mode = permission == fsRdPerm ? O_RDONLY : O_RDWR;
    int fd = open(path.c_str(), mode | O_CLOEXEC);
    // The current permission (0): read and write where allowed, else read only.
    if (fd < 0 && permission == fsCurPerm && (errno == EACCES || errno == EROFS))
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return done(qt::errnoToOSErr(errno));
    char resolved[PATH_MAX];
    // The resolved path is stored with the descriptor, so AddMovieResource and NewMovieFromFile
    // use an absolute path.
    if (!realpath(path.c_str(), resolved)) {
        close(fd);
        return done(qt::errnoToOSErr(errno));
    }
    std::lock_guard<std::mutex> lock(fileMutex);
    short ref = nextFileRef;
    // Takes the next free positive number, wrapping from SHRT_MAX back to 1 and skipping numbers
    // still in use.
    while (openFiles.count(ref) || ref <= 0)
        ref = ref >= SHRT_MAX ? short(1) : short(ref + 1);
    nextFileRef = ref >= SHRT_MAX ? short(1) : short(ref + 1);
    openFiles[ref] = OpenFile{fd, resolved, permission};
    *resRefNum = ref;
    return done(noErr);
}

OSErr AddMovieResource(Movie m, short resRefNum, short* resId, const unsigned char* /*resName*/)
{
    if (!m)
        return done(invalidMovie);
    if (OSErr err = injected("AddMovieResource"))
        return done(err);
    // Copied under the lock so the write below runs without holding fileMutex.
    OpenFile file;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        auto it = openFiles.find(resRefNum);
        if (it == openFiles.end())
            return done(rfNumErr);
        file = it->second;
    }
    if (file.permission == fsRdPerm)
        return done(wrPermErr);
    // There are no resource forks here: the movie always goes to the data fork.
    if (resId)
        *resId = movieInDataForkResID;
    // The movie atom is appended at the current end of the file. That offset is also where the
    // file is cut back to if the write fails.
    off_t end = lseek(file.fd, 0, SEEK_END);
    if (end < 0)
        return done(ioErr);
    // Whatever fails, the file is left as it was rather than with part of a movie atom at its end.
    auto failed = [&](OSErr err) {
        if (ftruncate(file.fd, end) != 0) {
        }
        return done(err);
    };
    try {
        int error = qt::writeMovieAtom(file.fd, uint64_t(end), m->model, file.path);
        if (error != 0)
            return failed(qt::errnoToOSErr(error));
    } catch (const std::bad_alloc&) {
        return failed(memFullErr);
    }
    return done(noErr);
}

OSErr CloseMovieFile(short resRefNum)
{
    OpenFile file;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        auto it = openFiles.find(resRefNum);
        if (it == openFiles.end())
            return done(rfNumErr);
        file = it->second;
        // The entry is removed before the close, so the number is free again whatever close
        // returns.
        openFiles.erase(it);
    }
    // An injected failure is returned only after the descriptor has been closed, so it never leaks
    // the file.
    OSErr injectedErr = injected("CloseMovieFile");
    int rc = close(file.fd);
    if (injectedErr)
        return done(injectedErr);
    return done(rc == 0 ? OSErr(noErr) : qt::errnoToOSErr(errno));
}

OSErr NewMovieFromFile(Movie* m, short resRefNum, short* resId, unsigned char* /*resName*/,
                       short flags, Boolean* changed)
{
    if (!m)
        return done(paramErr);
    *m = nullptr;
    if (resId)
        *resId = movieInDataForkResID;
    if (changed)
        *changed = false;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        auto it = openFiles.find(resRefNum);
        if (it == openFiles.end())
            return done(rfNumErr);
        path = it->second.path;
    }
    try {
        auto movie = std::make_unique<MovieRecord>();
        // Reads by the path stored at open time, not through the open descriptor.
        if (int err = qt::readMovieFile(path, movie->model))
            return done(OSErr(err));
        movie->model.active = (flags & newMovieActive) != 0;
        movie->sync();
        *m = movie.release();
        return done(noErr);
    } catch (const std::bad_alloc&) {
        return done(memFullErr);
    }
}
