// Numbered image sequences: the files that follow a first image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qt {

struct SequenceFile {
    std::string path;
    uint64_t size = 0;
};

// The first image and the numbered files after it: the number before the extension counts up by
// one, keeping its zero padding, while the next file exists. A name without such a number is a
// sequence of one. Returns an empty list when the first file does not exist.
std::vector<SequenceFile> numberedSequence(const std::string& firstPath);

} // namespace qt
