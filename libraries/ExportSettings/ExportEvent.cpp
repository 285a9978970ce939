#include "ExportEvent.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CamHelper.h"

namespace {

// Keeps a connection whose request is ignored, reading nothing and sending nothing, until its client
// goes, then closes it. Only the end of the client's stream (or a failure of the connection) ends
// the wait: bytes that arrive stay unread and wake nothing.
void keep_until_client_goes(int socket)
{
    pollfd gone{socket, POLLRDHUP, 0};
    while (poll(&gone, 1, -1) < 0 && errno == EINTR) {
    }
    close(socket);
}

} // namespace

extern "C" void handleQuickTimeCallback(int socket)
{
    if (readByte(socket) != 1) {
        keep_until_client_goes(socket);
        return;
    }
    char* settingsPath = readString(socket);
    char* fallbackSettingsPath = readString(socket);
    char* moviePath = readString(socket);
    bool load = readByte(socket) != 0;
    getExportSettings(socket, settingsPath, fallbackSettingsPath, moviePath, load);
}

int getExportSettings(int socket, char* settingsPath, char* fallbackSettingsPath, char* moviePath,
                      bool load)
{
    // The event carries a copy of the request; the strings now belong to the main thread's handler.
    ExportSettingsRequest request{socket, settingsPath, fallbackSettingsPath, moviePath, load};
    PostEventToApplication(
        AppEvent{kExportEventClass, kExportEventKind, {}, &request, sizeof request});
    return 0;
}

OSStatus QtAppEventHandler(EventHandlerCallRef, const AppEvent* event, void*)
{
    rdebug(QuickTime, "\n-------------------------------------\n");
    rdebug(QuickTime, "QtAppEventHandler GOT MESSAGE");
    if (!event || event->eventClass != kExportEventClass || event->eventKind != kExportEventKind ||
        !event->data || event->size != sizeof(ExportSettingsRequest))
        return 0;
    ExportSettingsRequest request;
    std::memcpy(&request, event->data, sizeof request);
    doExportSettings(request);
    return 0;
}
