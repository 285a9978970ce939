// SeqMovie: builds a QuickTime reference movie from a numbered image sequence.
//
//   SeqMovie first-image output fps rotate mirror aspect scale audio [blank-movie frame-map]
//
// Each image lasts 1/fps seconds. The picture is scaled, optionally turned by 180 degrees and
// mirrored, optionally clipped to a centred rectangle of the given aspect ratio; blank frames go where
// the frame map holds '0'; the audio file (unless "NULL") plays under the picture and is cut at its
// end. The movie file holds only the movie atom: its samples stay in the image, blank-movie and audio
// files. Every toolbox call's status goes to standard error; the exit status tells the outcome.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "quicktime/QuickTime.h"
#include "replace_file.h"
#include "quicktime/movie_model.h"

namespace {

void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

void debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The movie file being written beside the output until it is complete; a failed or killed run
// removes it, so the output path keeps whatever it held before.
replace_file::Replacement partialMovie;

[[noreturn]] void fail()
{
    replace_file::abandon(partialMovie);
    debug("Exiting on failure.\n");
    std::exit(1);
}

// Whether path names the same file as ref (a path that names no file is not the same).
bool sameFile(const FSRef& ref, const char* path)
{
    FSRef other;
    return path && FSPathMakeRef(path, &other, nullptr) == noErr &&
        FSCompareFSRefs(&ref, &other) == noErr;
}

// Opens a movie file (or an audio file, as a movie) through a file reference and a data reference,
// writing the status of each step under the caller's name. Returns the first failing status.
OSErr openSourceMovie(const char* caller, const char* path, Movie* movie)
{
    FSRef ref;
    OSErr err = FSPathMakeRef(path, &ref, nullptr);
    debug("%s.FSPathMakeRef sourceRef %d\n", caller, err);
    if (err != noErr)
        return err;
    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    err = QTNewDataReferenceFromFSRef(&ref, 0, &dataRef, &dataRefType);
    debug("%s.QTNewDataReferenceFromFSRef %d\n", caller, err);
    if (err != noErr)
        return err;
    short id = 0;
    err = NewMovieFromDataRef(movie, newMovieActive, &id, dataRef, dataRefType);
    DisposeHandle(dataRef);
    debug("%s.NewMovieFromDataRef %d\n", caller, err);
    return err;
}

// Whether the frame map asks for a blank frame anywhere ('0'); a map that cannot be read asks for
// none.
bool mapAsksForBlanks(const char* frameMapPath)
{
    FILE* map = std::fopen(frameMapPath, "r");
    if (!map)
        return false;
    bool asks = false;
    for (int c; !asks && (c = std::fgetc(map)) != EOF;)
        asks = c == '0';
    std::fclose(map);
    return asks;
}

// Inserts a blank frame at every slot of the frame map that holds '0'. Returns noErr when every
// blank frame asked for is in place (none asked for included), otherwise the status that kept one
// out: a blank frame that is left out would move every later image one slot earlier.
OSErr addBlankFrames(const char* blankMoviePath, const char* frameMapPath, Movie movie,
                     TimeValue frameDuration)
{
    TimeScale timeScale = GetMovieTimeScale(movie);
    Track imageTrack = GetMovieIndTrack(movie, 1);

    Movie blankMovie = nullptr;
    OSErr err = openSourceMovie("addBlankFrames", blankMoviePath, &blankMovie);
    if (err != noErr)
        return mapAsksForBlanks(frameMapPath) ? err : OSErr(noErr);
    SetMovieTimeScale(blankMovie, timeScale);
    Track blankTrack = GetMovieIndTrack(blankMovie, 1);
    if (!blankTrack || !imageTrack) {
        // A blank movie without a track has no frame to insert.
        DisposeMovie(blankMovie);
        return mapAsksForBlanks(frameMapPath) ? OSErr(invalidTrack) : OSErr(noErr);
    }

    TimeValue blankDuration = GetTrackDuration(blankTrack);
    if (blankDuration < frameDuration) {
        Media blankMedia = GetTrackMedia(blankTrack);
        BeginMediaEdits(blankMedia);
        InsertEmptyTrackSegment(blankTrack, blankDuration, frameDuration - blankDuration);
        EndMediaEdits(blankMedia);
    }

    FILE* map = std::fopen(frameMapPath, "r");
    if (!map) {
        DisposeMovie(blankMovie);
        return noErr;
    }
    Media imageMedia = GetTrackMedia(imageTrack);
    BeginMediaEdits(imageMedia);
    OSErr status = noErr;
    TimeValue t = 0;
    for (int c; status == noErr && (c = std::fgetc(map)) != EOF;) {
        if (c == '0')
            status = t >= 0 ? InsertTrackSegment(blankTrack, imageTrack, 0, frameDuration, t)
                            : OSErr(invalidTime);
        // t = -1: this slot and those after it start past the last time a TimeValue can name.
        t = t >= 0 && t <= INT32_MAX - frameDuration ? t + frameDuration : -1;
    }
    EndMediaEdits(imageMedia);
    std::fclose(map);
    DisposeMovie(blankMovie);
    return status;
}

// Lays the audio file under the picture from time 0 and cuts it at the picture's end.
OSErr addAudioTrack(const char* audio, Movie movie)
{
    Movie audioMovie = nullptr;
    OSErr err = openSourceMovie("addAudioTrack", audio, &audioMovie);
    if (err != noErr)
        return err;
    SetMovieSelection(movie, 0, 0);
    TimeValue pictureDuration = GetMovieDuration(movie);
    AddMovieSelection(movie, audioMovie);
    DeleteMovieSegment(movie, pictureDuration, GetMovieDuration(movie) - pictureDuration);
    DisposeMovie(audioMovie);
    return noErr;
}

// The largest scale, to six significant digits and rounded down, at which a picture of w x h
// fits the movie box's coordinates and the movie reader's largest frame.
double largestScale(int w, int h)
{
    if (w <= 0 || h <= 0)
        return 0;
    double s = std::min(32767.0 / std::max(w, h), std::sqrt(double(qt::kMaxFramePixels) / w / h));
    double unit = std::pow(10.0, std::floor(std::log10(s)) - 5);
    s = std::floor(s / unit) * unit;
    while (s > unit && std::ceil(w * s) * std::ceil(h * s) > double(qt::kMaxFramePixels))
        s -= unit;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    debug("Begin, argc = %d\n", argc);
    if (argc != 9 && argc != 11) {
        debug("ERROR: Wrong number of arguments\n");
        return -1;
    }

    const char* firstImage = argv[1];
    const char* outputPath = argv[2];
    float fps = float(std::strtod(argv[3], nullptr));
    int rotate = std::atoi(argv[4]);
    int mirror = std::atoi(argv[5]);
    float aspect = float(std::strtod(argv[6], nullptr));
    float scale = float(std::strtod(argv[7], nullptr));
    const char* audio = argv[8];
    const char* blankMoviePath = argc == 11 ? argv[9] : nullptr;
    const char* frameMapPath = argc == 11 ? argv[10] : nullptr;
    debug("Arguments fps=%f, rotate=%d, mirror=%d, aspect=%f, scale=%f, audio=%s\n", fps, rotate,
          mirror, aspect, scale, audio);

    OSErr err = EnterMovies();
    debug("EnterMovies %d\n", err);
    if (err != noErr)
        fail();

    ComponentInstance movieImporter = 0;
    err = OpenADefaultComponent(kMovieImportType, kGraphicsImageImporterSubType, &movieImporter);
    debug("OpenADefaultComponent %d\n", err);
    debug("movieImporter %d\n", int(movieImporter));
    if (err != noErr || movieImporter == 0)
        fail();
    GraphicsImageImportSetSequenceEnabled(movieImporter, true);

    FSSpec spec;
    PathToFSSpec(firstImage, &spec); // a bad path shows as the import's error

    Movie movie = NewMovie(newMovieActive);
    if (!movie) {
        debug("NewMovie failed\n");
        fail();
    }

    // The sample time scale is fps x 1000 units per second, and a frame lasts time scale / fps
    // movie units: fps must make the first at least 1 and the second at least one unit, or the
    // movie shows nothing.
    TimeScale movieScale = GetMovieTimeScale(movie);
    if (!(fps >= 0.001f && fps <= float(movieScale)) || std::trunc(fps * 1000.0) < 1) {
        debug("ERROR: fps must be a number of frames per second from 0.001 to %d, not \"%s\"\n",
              int(movieScale), argv[3]);
        fail();
    }

    MovieImportSetSampleDuration(movieImporter, 1000, TimeScale(std::trunc(fps * 1000.0)));
    Track usedTrack = nullptr;
    TimeValue addedDuration = 0;
    long outFlags = 0;
    err = OSErr(MovieImportFile(movieImporter, &spec, movie, nullptr, &usedTrack, 0, &addedDuration,
                                0, &outFlags));
    debug("MovieImportFile %d\n", err);
    const char* failedImage = nullptr;
    const char* problem = nullptr;
    if (err == badDataRefIndex)
        debug("ERROR: The sequence has more than 65535 images, more files than one movie track "
              "can refer to\n");
    else if (err != noErr && MovieImportGetFailedFile(movieImporter, &failedImage, &problem))
        debug("ERROR: The image %s cannot be used: %s\n", failedImage, problem);
    if (err != noErr)
        fail();
    CloseComponent(movieImporter);

    // The picture's size through the scale must be at least one pixel, fit the movie box's 16-bit
    // coordinates in both directions, and be no larger than a frame the movie reader can draw.
    Rect box;
    GetMovieBox(movie, &box);
    const float kMaxSide = 32767.0f;
    float scaledW = float(box.right) * scale, scaledH = float(box.bottom) * scale;
    if (!(scaledW >= 1 && scaledH >= 1 && scaledW <= kMaxSide && scaledH <= kMaxSide &&
          std::ceil(double(scaledW)) * std::ceil(double(scaledH)) <=
              double(qt::kMaxFramePixels))) {
        int shorter = std::min<int>(box.right, box.bottom);
        debug("ERROR: scale must be a number from %g to %g for a %d x %d picture, not \"%s\"\n",
              shorter > 0 ? 1.0 / shorter : 0.0, largestScale(box.right, box.bottom), box.right,
              box.bottom, argv[7]);
        fail();
    }
    int sw = int(scaledW);
    int sh = int(scaledH);
    // A crop must leave at least one pixel each way: aspect from 1 / height to width.
    if (aspect > 0 && !(float(sw) / aspect >= 1 && aspect * float(sh) >= 1)) {
        debug("ERROR: aspect must be 0 or less (no crop) or a number from %g to %d for a %d x %d "
              "picture, not \"%s\"\n",
              1.0 / sh, sw, sw, sh, argv[6]);
        fail();
    }

    err = PathToFSSpec(outputPath, &spec);
    debug("PathToFSSpec %d - %s\n", err, outputPath);
    if (err != noErr)
        fail();

    // The output is never one of the run's inputs.
    FSRef outputRef;
    if (FSPathMakeRef(outputPath, &outputRef, nullptr) == noErr) {
        if (MovieRefersToFile(movie, &outputRef) || sameFile(outputRef, blankMoviePath) ||
            sameFile(outputRef, frameMapPath) ||
            (std::strcmp(audio, "NULL") != 0 && sameFile(outputRef, audio))) {
            debug("ERROR: The output %s is one of the inputs\n", outputPath);
            fail();
        }
    }

    // The movie is written to a new file beside the output and renamed over it once complete, so
    // a run that fails leaves the output as it was. Only a regular file this run may write is
    // replaced; a symbolic link is written through.
    replace_file::Refusal refusal;
    int fd = replace_file::begin(outputPath, partialMovie, &refusal);
    if (fd < 0) {
        debug("%s", replace_file::refusalLine(outputPath, refusal, errno).c_str());
        fail();
    }
    close(fd);
    FSSpec partialSpec;
    err = PathToFSSpec(partialMovie.temp.c_str(), &partialSpec);
    if (err == noErr)
        err = CreateMovieFile(&partialSpec, 0x54564F44 /* 'TVOD' */, -1,
                              createMovieFileDeleteCurFile | createMovieFileDontCreateMovie |
                                  createMovieFileDontOpenFile | createMovieFileDontCreateResFile,
                              nullptr, nullptr);
    debug("CreateMovieFile %d\n", err);
    if (err != noErr)
        fail();

    Track imageTrack = GetMovieIndTrack(movie, 1);
    if (!imageTrack) {
        debug("GetMovieIndTrack failed\n");
        fail();
    }

    // Scale about the origin, then turn about the scaled picture's centre, then mirror about its
    // vertical centre line: the picture stays on the box (0, 0)-(sw, sh).
    MatrixRecord matrix;
    SetIdentityMatrix(&matrix);
    ScaleMatrix(&matrix, X2Fix(double(scale)), X2Fix(double(scale)), Long2Fix(0), Long2Fix(0));
    if (rotate)
        RotateMatrix(&matrix, X2Fix(180.0), X2Fix(sw * 0.5), X2Fix(sh * 0.5));
    if (mirror)
        ScaleMatrix(&matrix, X2Fix(-1.0), X2Fix(1.0), X2Fix(sw * 0.5), Long2Fix(0));
    SetTrackMatrix(imageTrack, &matrix);

    if (aspect > 0) {
        RgnHandle clip = NewRgn();
        GetMovieBox(movie, &box);
        float h = float(box.bottom - box.top);
        float w = float(box.right - box.left);
        int cutV = int(h - std::min(h, w / aspect));
        int cutH = int(w - std::min(w, aspect * h));
        box.top = int16_t(box.top + cutV / 2);
        box.bottom = int16_t(box.bottom - cutV / 2);
        box.left = int16_t(box.left + cutH / 2);
        box.right = int16_t(box.right - cutH / 2);
        RectRgn(clip, &box);
        SetMovieClipRgn(movie, clip);
        DisposeRgn(clip);
    }

    if (argc == 11) {
        TimeValue frameDuration = TimeValue(float(movieScale) / fps);
        err = addBlankFrames(blankMoviePath, frameMapPath, movie, frameDuration);
        if (err != noErr) {
            debug("ERROR: The blank frames the frame map asks for could not be inserted (%d)\n",
                  err);
            fail();
        }
    }

    if (std::strcmp(audio, "NULL") != 0) {
        err = addAudioTrack(audio, movie);
        debug("addAudioTrack %d\n", err);
        if (err != noErr)
            fail();
    }

    short resRefNum = 0;
    err = OpenMovieFile(&partialSpec, &resRefNum, fsRdWrPerm);
    debug("OpenMovieFile %d\n", err);
    if (err != noErr)
        fail();

    short resId = movieInDataForkResID;
    err = AddMovieResource(movie, resRefNum, &resId, nullptr);
    debug("AddMovieResource %d\n", err);
    if (err != noErr)
        fail();

    err = CloseMovieFile(resRefNum);
    debug("CloseMovieFile %d\n", err);
    if (err != noErr)
        fail();

    if (!replace_file::commit(partialMovie)) {
        debug("ERROR: Cannot put the movie in place at %s: %s\n", outputPath, std::strerror(errno));
        fail();
    }

    DisposeMovie(movie);
    ExitMovies();
    std::exit(0);
}
