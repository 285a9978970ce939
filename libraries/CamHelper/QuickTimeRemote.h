// QuickTime in the helper process. The export-settings channel (module id 30) and its main-thread
// handler come from the ExportSettings library (ExportEvent.h).
#pragma once

// Starts QuickTime's Movie Toolbox for the process (EnterMovies); its result is not needed.
void startMovieToolbox();
