#include "ExportEvent.h"

#include <unistd.h>

#include <cstring>

#include "CamHelper.h"

extern "C" void handleQuickTimeCallback(int socket)
{
    if (readByte(socket) != 1) {
        close(socket); // ignored: nothing is ever sent on it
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
