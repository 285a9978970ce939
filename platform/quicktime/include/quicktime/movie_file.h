// The QuickTime file format of the movie model: the movie atom ('moov') and the alias records that
// name external files.
//
// Written movies hold only the movie atom. Every data reference is an alias record ('alis') that
// carries the file's absolute path (as an HFS path and as a POSIX path) and the relative levels
// from the movie's folder, so readers that resolve aliases either way find the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quicktime/movie_model.h"

namespace qt {

// The alias record naming a file; aliasFrom is the movie file whose folder the relative levels
// count from (may be empty).
std::vector<uint8_t> makeAliasRecord(const std::string& absolutePath, const std::string& aliasFrom);
// The same record appended to a writer.
void writeAliasRecord(AtomWriter& w, const std::string& absolutePath, const std::string& aliasFrom);
// The absolute path an alias record names, or empty when it names none. Relative levels are used
// when the record carries no absolute path; they count from aliasFrom's folder.
std::string resolveAliasRecord(const uint8_t* data, size_t size, const std::string& aliasFrom);

// The movie atom for a movie saved at moviePath.
std::vector<uint8_t> writeMovieAtom(const Movie& movie, const std::string& moviePath);
// The same atom written to a file from offset `at` on, through a small buffer. Returns 0 or the
// errno of a failed write; EFBIG when the atom needs a 64-bit size, which only writeMovieAtom
// above can give it. On failure the file holds part of the atom after `at`.
int writeMovieAtom(int fd, uint64_t at, const Movie& movie, const std::string& moviePath);
// Builds a movie from a movie atom's payload; sample data references resolve relative to
// moviePath's folder, and self references to moviePath. Returns 0 or a toolbox status.
int parseMovieAtom(const uint8_t* payload, size_t size, const std::string& moviePath, Movie& movie);
// Finds and parses the movie atom of a file (its first 'moov'). Returns 0, fnfErr, noMovieFound or
// badPublicMovieAtom.
int readMovieFile(const std::string& path, Movie& movie);

} // namespace qt
