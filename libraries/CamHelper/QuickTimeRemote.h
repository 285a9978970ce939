// The export-settings service of the helper process (module id 30).
#pragma once

extern "C" {
// The export-settings channel: reads the one request of the connection (method id 1, the settings
// path, the fallback settings path, the movie path and the load flag) and answers it with the
// three bytes 30, 1, ok. A method id other than 1 is ignored: nothing more is read or sent. Closes
// the socket when done.
void handleQuickTimeCallback(int socket);
}

// Starts QuickTime's Movie Toolbox for the process (EnterMovies); its result is not needed.
void startMovieToolbox();
