/*
 * Starts QuickTime's Movie Toolbox once for the helper process.
 */
#include "QuickTimeRemote.h"

#include "quicktime/QuickTime.h"

void startMovieToolbox() { EnterMovies(); }
