// Numbered image sequences: the names of the files that follow a first image.
#pragma once

#include <string>

namespace qt {

// The names of a numbered sequence, in order: the first image's, then the same name with the number
// before the extension counted up by one, keeping its zero padding. A name without such a number
// has no next name. Which names are files is for the caller to find out.
class SequenceNames {
public:
    explicit SequenceNames(const std::string& firstPath);
    // The current name (the first image's at the start).
    const std::string& path() const { return path_; }
    // Moves to the next name; false when there is none.
    bool next();

private:
    std::string path_;
    size_t numberAt_ = 0, width_ = 0;
    bool numbered_ = false;
};

} // namespace qt
