// MovieRecode: converts a movie with stored export settings.
//
//   MovieRecode source-movie output-movie settings-file
//
// The settings file holds the movie exporter's settings as an atom container (what the helper
// process's export-settings dialog writes); without one the exporter's defaults apply. Every step's
// status goes to standard error, flushed at once. While the conversion runs, each "** PERCENT: n"
// line waits for one byte on standard input: '0' goes on, anything else (or the end of input) ends
// the tool with status 255.
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quicktime/MovieExport.h"
#include "quicktime/QuickTime.h"
#include "replace_file.h"

namespace {

void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

void debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

[[noreturn]] void fail()
{
    debug("ERROR: Something\n");
    std::exit(1);
}

void pathStep(const char* step, OSErr status) { debug("PathToFSSpec.%s %d\n", step, status); }

OSErr myMovieProgressProc(Movie, short message, short, Fixed percentDone, long)
{
    switch (message) {
    case movieProgressOpen:
        debug("** BEGIN\n");
        break;
    case movieProgressUpdatePercent: {
        long percent = Fix2Long(FixMul(percentDone, Long2Fix(100)));
        debug("** PERCENT: %ld\n", percent);
        int answer = std::getchar();
        if (answer != '0') {
            debug("READ: %c, exiting\n", answer);
            std::exit(-1);
        }
        break;
    }
    case movieProgressClose:
        debug("** END\n");
        break;
    default:
        break;
    }
    OSErr err = GetMoviesError();
    if (err != noErr)
        debug("Got movies error %d\n", err);
    return err;
}

void myErrorCallback(OSErr err, long) { debug("error_callback(): Got error %d!\n", err); }

// The settings file's bytes as a container, or none when the file is missing, empty or unreadable.
// A file larger than a container may be gives its first bytes beyond that size, which the exporter
// refuses unread as it refuses any other bytes that are no container.
QTAtomContainer readSettings(const char* path)
{
    struct stat st;
    long size = stat(path, &st) == 0 ? long(st.st_size) : 0;
    debug("Setting file size %ld\n", size);
    if (size <= 0)
        return nullptr;
    size = std::min(size, kMaxExportSettingsSize + 1);
    FILE* file = std::fopen(path, "r");
    if (!file)
        return nullptr;
    std::vector<char> bytes(static_cast<size_t>(size));
    size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    if (got != bytes.size())
        return nullptr; // the file changed while being read
    Handle container = nullptr;
    PtrToHand(bytes.data(), &container, size);
    return container;
}

OSErr SpitMovie(Movie movie, const FSSpec* output, QTAtomContainer settings)
{
    ComponentInstance exporter = 0;
    OSErr err = OpenADefaultComponent(MovieExportType, MovieFileType, &exporter);
    debug("OpenADefaultComponent %d\n", err);
    if (err != noErr || exporter == 0) {
        QTDisposeAtomContainer(settings);
        return err;
    }
    if (settings) {
        err = OSErr(MovieExportSetSettingsFromAtomContainer(exporter, settings));
        debug("MovieExportSetSettingsFromAtomContainer %d\n", err);
    } else {
        err = OSErr(MovieExportGetSettingsAsAtomContainer(exporter, &settings));
        debug("MovieExportGetSettingsAsAtomContainer %d\n", err);
    }
    if (err == noErr) {
        SetMovieProgressProc(movie, myMovieProgressProc, 0);
        err = ConvertMovieToFile(movie, nullptr, output, 0, 0, -2, nullptr, 0, exporter);
        debug("ConvertMovieToFile %d\n", err);
    }
    CloseComponent(exporter);
    QTDisposeAtomContainer(settings);
    return err;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        debug("ERROR: Wrong argument count.\n");
        return 0;
    }
    const char* sourcePath = argv[1];
    const char* outputPath = argv[2];
    const char* settingsPath = argv[3];

    OSErr err = EnterMovies();
    debug("EnterMovies %d\n", err);
    if (err != noErr)
        fail();
    SetMoviesErrorProc(myErrorCallback, 0);

    FSRef sourceRef;
    err = FSPathMakeRef(sourcePath, &sourceRef, nullptr);
    debug("FSPathMakeRef sourceRef %d\n", err);
    if (err != noErr)
        fail();

    FSSpec output;
    err = PathToFSSpec(outputPath, &output, pathStep);
    debug("PathToFSSpec %d - %s\n", err, outputPath);
    if (err != noErr)
        fail();
    // The export replaces the output file: it must not be the movie being converted.
    FSRef outputRef;
    if (FSPathMakeRef(outputPath, &outputRef, nullptr) == noErr &&
        FSCompareFSRefs(&sourceRef, &outputRef) == noErr) {
        debug("ERROR: The output is the source movie\n");
        fail();
    }
    // Only a regular file the tool may write is replaced (a symbolic link is written through).
    if (replace_file::Refusal why = replace_file::check(outputPath); why != replace_file::Refusal::none) {
        debug("%s", replace_file::refusalLine(outputPath, why, errno).c_str());
        fail();
    }

    QTAtomContainer settings = readSettings(settingsPath);

    Handle dataRef = nullptr;
    OSType dataRefType = 0;
    err = QTNewDataReferenceFromFSRef(&sourceRef, 0, &dataRef, &dataRefType);
    debug("QTNewDataReferenceFromFSRef %d\n", err);
    if (err != noErr)
        fail();

    Movie sourceMovie = nullptr;
    short id = 0;
    err = NewMovieFromDataRef(&sourceMovie, newMovieActive, &id, dataRef, dataRefType);
    DisposeHandle(dataRef);
    debug("NewMovieFromDataRef %d\n", err);
    if (err != noErr)
        fail();
    // The movie reference is a pointer here; its low 32 bits stand for it in the line.
    debug("sourceMovie %d\n", int(reinterpret_cast<intptr_t>(sourceMovie)));

    SpitMovie(sourceMovie, &output, settings);

    DisposeMovie(sourceMovie);
    ExitMovies();
    std::exit(0);
}
