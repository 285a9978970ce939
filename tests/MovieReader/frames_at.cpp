// Reads frames of a movie through the QTKit stand-in in this process, for the frame table
// (frame_table.py), which compares them with ffmpeg's decoding.
//
//   qtkit_frames_at MOVIE OUTDIR SECONDS...
//
// Prints "scale DURATION TIMESCALE WIDTH HEIGHT" once, then for each time (seconds, converted to the
// movie's time scale rounding down) "frame INDEX TIMEVALUE BYTES MILLISECONDS"; the frame's TIFF bytes
// go to OUTDIR/INDEX.tif (an empty file when no frame comes back). Exits 2 when the movie does not
// open.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qtkit/QTKit.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MOVIE OUTDIR SECONDS...\n", argv[0]);
        return 1;
    }
    auto movie = qtkit::QTMovie::movieWithFile(argv[1]);
    if (!movie) {
        std::printf("unopened\n");
        return 2;
    }
    qtkit::QTTime duration = movie->duration();
    qtkit::NSSize size = movie->naturalSize();
    std::printf("scale %lld %lld %d %d\n", (long long)duration.timeValue,
                (long long)duration.timeScale, int(size.width), int(size.height));
    for (int i = 3; i < argc; ++i) {
        double seconds = std::strtod(argv[i], nullptr);
        int64_t value = int64_t(std::floor(seconds * double(duration.timeScale)));
        auto start = std::chrono::steady_clock::now();
        auto image = movie->frameImageAtTime({value, duration.timeScale, 0});
        std::vector<uint8_t> tiff;
        if (image)
            tiff = image->TIFFRepresentation();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              start).count();
        std::string out = std::string(argv[2]) + "/" + std::to_string(i - 3) + ".tif";
        FILE* f = std::fopen(out.c_str(), "wb");
        if (!f || (!tiff.empty() && std::fwrite(tiff.data(), 1, tiff.size(), f) != tiff.size())) {
            std::perror(out.c_str());
            return 1;
        }
        std::fclose(f);
        std::printf("frame %d %lld %zu %.1f\n", i - 3, (long long)value, tiff.size(), ms);
    }
    return 0;
}
