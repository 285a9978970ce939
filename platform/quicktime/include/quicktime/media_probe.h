// What FFmpeg's libraries tell the toolbox about image and audio files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quicktime/movie_model.h"

namespace qt {

struct ImageInfo {
    FourCC format = 0; // 'jpeg', 'png ', 'tiff', ...
    int width = 0, height = 0;
    int depth = 24;
    std::string compressor; // compressor name for the sample description
};

// The video sample description body (after the data-reference index) for an image.
std::vector<uint8_t> imageDescriptionBody(const ImageInfo& info);
// Width and height from a video sample description body.
bool imageDescriptionSize(const std::vector<uint8_t>& body, int& width, int& height);

// Opens an audio file as a movie with one sound track whose samples are the file's own bytes.
// Returns 0, fnfErr, or noMovieFound when the file is not audio we can reference.
int openAudioMovie(const std::string& path, Movie& movie);

} // namespace qt
