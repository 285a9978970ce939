// The movie reader bridge: one open movie per QTKitMovie record, handed to Java as a handle.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qtkit/QTKit.h"

// One movie opened for Java. `duration`, `movieWidth` and `movieHeight` are set once, while the
// movie opens, and never change.
struct QTKitMovie {
    std::shared_ptr<qtkit::QTMovie> movie; // null when the file did not open as a movie
    qtkit::QTTime duration;
    int32_t movieWidth = 0;
    int32_t movieHeight = 0;

    // Opens the movie at a path (UTF-8) and takes its duration; runs on the main thread.
    void doGetMovie(const std::string& path);
};

// The bridge's trace: "hh:mm:ss.000  QTKitMovie: " and the formatted message on standard error.
extern "C" JNIEXPORT void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A Java string's modified UTF-8 bytes as standard UTF-8: surrogate pairs (characters beyond
// U+FFFF) become one four-byte sequence and the two-byte form of U+0000 becomes a zero byte.
std::string standardUtf8(const std::string& modified);
