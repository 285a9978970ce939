// SeqMovie: builds a QuickTime reference movie from a numbered image sequence.
//
//   SeqMovie first-image output fps rotate mirror aspect scale audio [blank-movie frame-map]
//
// Each image lasts 1/fps seconds. The picture is scaled, optionally turned by 180 degrees and
// mirrored, optionally clipped to a centred rectangle of the given aspect ratio; blank frames go where
// the frame map holds '0'; the audio file (unless "NULL") plays under the picture and is cut at its
// end. The movie file holds only the movie atom: its samples stay in the image, blank-movie and audio
// files. Every toolbox call's status goes to standard error; the exit status tells the outcome.
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quicktime/QuickTime.h"

namespace {

void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

void debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

[[noreturn]] void fail()
{
    debug("Exiting on failure.\n");
    std::exit(1);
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

// Inserts a blank frame at every slot of the frame map that holds '0'.
OSErr addBlankFrames(const char* blankMoviePath, const char* frameMapPath, Movie movie,
                     TimeValue frameDuration)
{
    TimeScale timeScale = GetMovieTimeScale(movie);
    Track imageTrack = GetMovieIndTrack(movie, 1);

    Movie blankMovie = nullptr;
    OSErr err = openSourceMovie("addBlankFrames", blankMoviePath, &blankMovie);
    if (err != noErr)
        return err;
    SetMovieTimeScale(blankMovie, timeScale);
    Track blankTrack = GetMovieIndTrack(blankMovie, 1);
    if (!blankTrack || !imageTrack) {
        // A blank movie without a track has no frame to insert.
        DisposeMovie(blankMovie);
        return GetMoviesError();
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
    for (int c; (c = std::fgetc(map)) != EOF;) {
        if (c == '0')
            status = InsertTrackSegment(blankTrack, imageTrack, 0, frameDuration, t);
        if (t > INT32_MAX - frameDuration)
            break; // the slots after this one start past the last time a TimeValue can name
        t += frameDuration;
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

    // The sample time scale is fps x 1000 units per second and a frame lasts 600 / fps movie units:
    // neither means anything unless fps is a positive number, so stop before anything is written.
    double sampleScale = std::trunc(fps * 1000.0);
    if (!(fps > 0) || !std::isfinite(fps) || sampleScale < 1 || sampleScale > 2147483647.0) {
        debug("ERROR: fps must be a positive number of frames per second (at least 0.001), not "
              "\"%s\"\n",
              argv[3]);
        fail();
    }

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

    MovieImportSetSampleDuration(movieImporter, 1000, TimeScale(sampleScale));
    Track usedTrack = nullptr;
    TimeValue addedDuration = 0;
    long outFlags = 0;
    err = OSErr(MovieImportFile(movieImporter, &spec, movie, nullptr, &usedTrack, 0, &addedDuration,
                                0, &outFlags));
    debug("MovieImportFile %d\n", err);
    if (err != noErr)
        fail();
    CloseComponent(movieImporter);

    err = PathToFSSpec(outputPath, &spec);
    debug("PathToFSSpec %d - %s\n", err, outputPath);
    if (err != noErr)
        fail();

    err = CreateMovieFile(&spec, 0x54564F44 /* 'TVOD' */, -1,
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
    Rect box;
    GetMovieBox(movie, &box);
    MatrixRecord matrix;
    SetIdentityMatrix(&matrix);
    ScaleMatrix(&matrix, X2Fix(double(scale)), X2Fix(double(scale)), Long2Fix(0), Long2Fix(0));
    int sw = int(float(box.right) * scale);
    int sh = int(float(box.bottom) * scale);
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
        TimeValue frameDuration = TimeValue(float(GetMovieTimeScale(movie)) / fps);
        addBlankFrames(blankMoviePath, frameMapPath, movie, frameDuration);
    }

    if (std::strcmp(audio, "NULL") != 0) {
        err = addAudioTrack(audio, movie);
        debug("addAudioTrack %d\n", err);
        if (err != noErr)
            fail();
    }

    short resRefNum = 0;
    err = OpenMovieFile(&spec, &resRefNum, fsRdWrPerm);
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

    DisposeMovie(movie);
    ExitMovies();
    std::exit(0);
}
