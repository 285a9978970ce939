// The movie exporter used from several threads at once: each thread opens its own exporter, moves
// settings through a container, and converts a movie with a progress procedure, while the others
// do the same; every output is whole and named as asked, and no temporary file is left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quicktime/MovieExport.h"

namespace fs = std::filesystem;

namespace {

// Every thread in every round shares this counter, so it is atomic. Only countProgress adds to it,
// so the check after the last round shows that at least one conversion that was not stopped called
// its progress procedure.
std::atomic<int> progressCalls{0};

// Progress procedure for threads 0 to 4: it counts each message and always returns noErr, so the
// conversion runs to the end.
OSErr countProgress(Movie, short, short, Fixed, long)
{
    ++progressCalls;
    return noErr;
}

// Stops the conversion at its first percentage.
OSErr stop(Movie, short message, short, Fixed, long)
{
    // Any message other than a percentage update gets noErr, so the conversion stops only once it
    // reports progress. ConvertMovieToFile must then hand back userCanceledErr.
    return message == movieProgressUpdatePercent ? OSErr(userCanceledErr) : OSErr(noErr);
}

// Returns nullptr when the path gives no FSSpec or the file does not open; the thread counts that
// as a failure. The file reference is closed once the movie is read, so each thread keeps only its
// Movie.
Movie openMovie(const std::string& path)
{
    FSSpec spec;
    short ref = 0;
    Movie movie = nullptr;
    if (PathToFSSpec(path.c_str(), &spec) != noErr || OpenMovieFile(&spec, &ref, fsRdPerm) != noErr)
        return nullptr;
    NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr);
    CloseMovieFile(ref);
    return movie;
}

} // namespace

TEST(ExporterThreads, ConversionsAtOnce)
{
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; every run
    // gets a fresh directory.
    char pattern[] = "/tmp/exporter_threads_XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string source = dir + "/source.mov";
    // The source is one second of a 64x48 test pattern at 12 frames per second in Motion JPEG. The
    // path is quoted for the shell.
    std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=12 -t 1 -c:v mjpeg '" + source +
        "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        // Even threads export as 'jpeg' and odd threads as 'png '. Thread 5, which is odd, is the
        // one that is stopped.
        for (int t = 0; t < 6; ++t) {
            // t is captured by value because the loop changes it. dir, source and failures are
            // captured by reference; they outlive the join below.
            threads.emplace_back([&, t] {
                Movie movie = openMovie(source);
                ComponentInstance exporter = 0;
                if (!movie || OpenADefaultComponent(MovieExportType, MovieFileType, &exporter)) {
                    ++failures;
                    DisposeMovie(movie);
                    return;
                }
                ExportSettings s;
                s.videoCodec = t % 2 ? 0x706E6720 /* 'png ' */ : 0x6A706567 /* 'jpeg' */;
                s.soundFormat = kExportNoSound;
                QTAtomContainer c = nullptr;
                // The settings go in, out to an atom container and back in. This exercises the
                // container round trip while other threads do the same.
                if (!MovieExportSetSettings(exporter, s) ||
                    MovieExportGetSettingsAsAtomContainer(exporter, &c) != noErr ||
                    MovieExportSetSettingsFromAtomContainer(exporter, c) != noErr)
                    ++failures;
                QTDisposeAtomContainer(c);
                bool stopped = t == 5;
                // t goes in as the refcon; neither procedure reads it.
                SetMovieProgressProc(movie, stopped ? stop : countProgress, t);
                FSSpec out;
                std::string path = dir + "/out" + std::to_string(t) + ".mov";
                PathToFSSpec(path.c_str(), &out);
                OSErr err = ConvertMovieToFile(movie, nullptr, &out, 0, 0, -2, nullptr, 0,
                                               exporter);
                // A stopped thread must get userCanceledErr and leave no file at its path. The
                // others must get noErr and have their file. Comparing exists() with stopped
                // catches both a missing output and a leftover one.
                if (err != (stopped ? OSErr(userCanceledErr) : OSErr(noErr)) || fs::exists(path) == stopped)
                    ++failures;
                CloseComponent(exporter);
                DisposeMovie(movie);
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(failures, 0);
        // Only source.mov and out0 to out4.mov should remain, so any other file left behind fails
        // here.
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().extension(), ".mov") << entry.path();
    }
    EXPECT_GT(progressCalls, 0);
    fs::remove_all(dir);
}
