// Control interface of the QuickTime stand-in, for tests: makes a named toolbox call fail.
//
// Calls that honour it: EnterMovies, OpenADefaultComponent, NewMovie, MovieImportFile,
// CreateMovieFile, OpenMovieFile, AddMovieResource, CloseMovieFile, InsertTrackSegment,
// QTNewDataReferenceFromFSRef, NewMovieFromDataRef, FSPathMakeRef. A child process takes the same from the environment variable
// QT_STANDIN_FAIL, a comma-separated list of "Call=status" (for example "AddMovieResource=-34").
#pragma once

#include <cstdint>

namespace qt_control {

// From now on, `call` fails with `status` (0 clears it).
void failCall(const char* call, int16_t status);
void clearFailures();
// The status a call is told to fail with, or 0.
int16_t injectedFailure(const char* call);

} // namespace qt_control
