// The helper process's export-settings service (module id 30): one request per connection asks for
// the movie exporter's settings dialog for a movie; the main thread shows it, stores the confirmed
// settings in two files and answers on the connection that asked.
//
// Request, after the module id: method id 1 (byte), the settings path, the fallback settings path
// and the movie path (strings: an int32 length and that many bytes), the load flag (byte).
// Reply: the bytes 30, 1 and ok (1: settings taken from the dialog and written; 0: not).
//
// This header names no platform type, so that it goes with both the Carbon stand-in's headers
// (ExportEvent.h: the hand-off to the main thread) and the QuickTime stand-in's (ExportSettings.h:
// the dialog run and the settings files), whose status names are their own.
#pragma once

#include <cstdint>

// The application event that carries a request to the main thread: class 'fnnr', kind 'qtex'.
constexpr uint32_t kExportEventClass = 0x666E6E72; // 'fnnr'
constexpr uint32_t kExportEventKind = 0x71746578;  // 'qtex'

// One request. The strings are heap strings (free()), null when a path was too long to be read;
// they belong to the request until doExportSettings frees them. `socket` is the connection that
// asked: the reply goes there.
struct ExportSettingsRequest {
    int socket;
    char* settingsPath;
    char* fallbackSettingsPath;
    char* moviePath;
    bool load;
};

extern "C" {
// The channel function of module id 30, on the connection's own thread: reads the request and hands
// it to the main thread. A method id other than 1 is ignored: nothing more is read, nothing is sent,
// and the connection stays open until its client closes it (or shuts its sending side), then it is
// closed; the call returns then. The connection is closed after the reply.
void handleQuickTimeCallback(int socket);
}

// Posts the request to the application as the 'fnnr'/'qtex' event, for QtAppEventHandler. Always 0.
int getExportSettings(int socket, char* settingsPath, char* fallbackSettingsPath, char* moviePath,
                      bool load);
// Opens the movie and the exporter, loads stored settings, runs the dialog, writes the settings
// files, sends the reply on request.socket and frees the request's strings. Answers ok.
bool doExportSettings(const ExportSettingsRequest& request);
