#include "QuickTimeRemote.h"

#include "CamHelper.h"

#include "quicktime/QuickTime.h"

#include <unistd.h>

#include <cstdlib>

void startMovieToolbox() { EnterMovies(); }

// Until the settings dialog is here, every request is answered "not taken": no settings file is
// read or written. The connection is closed once it has served (or refused) its one request: the
// client closes its end after the reply, and nothing is ever sent on it again.
extern "C" void handleQuickTimeCallback(int socket)
{
    if (readByte(socket) != 1) {
        close(socket);
        return;
    }
    char* settingsPath = readString(socket);
    char* fallbackSettingsPath = readString(socket);
    char* moviePath = readString(socket);
    readByte(socket); // load
    writeByte(socket, QuickTime);
    writeByte(socket, 1);
    writeByte(socket, 0);
    std::free(settingsPath);
    std::free(fallbackSettingsPath);
    std::free(moviePath);
    close(socket);
}
