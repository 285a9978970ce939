// The helper process's export-settings service (module id 30): one request per connection asks for
// the movie exporter's settings dialog for a movie; the main thread shows it, stores the confirmed
// settings in two files and answers on the connection that asked.
//
// Request, after the module id: method id 1 (byte), the settings path, the fallback settings path
// and the movie path (strings: an int32 length and that many bytes), the load flag (byte).
// Reply: the bytes 30, 1 and ok (1: settings taken from the dialog and written; 0: not).
//
// The settings file is the exporter's settings as the bytes of an atom container, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quicktime/MovieExport.h"

typedef int32_t OSStatus;

// The event that carries a request to the main thread: class 'fnnr', kind 'qtex'.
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

// An application event as its handler sees it: class, kind and the parameter's bytes.
struct ExportEvent {
    uint32_t eventClass;
    uint32_t eventKind;
    const void* data;
    size_t size;
};

extern "C" {
// The channel function of module id 30, on the connection's own thread: reads the request and hands
// it to the main thread. A method id other than 1 is ignored: nothing more is read, nothing is sent,
// and the connection is closed. The connection is closed after the reply.
void handleQuickTimeCallback(int socket);
}

// Posts the request to the main thread as the 'fnnr'/'qtex' event. Always 0.
int getExportSettings(int socket, char* settingsPath, char* fallbackSettingsPath, char* moviePath,
                      bool load);
// Main-thread handler of that event: runs doExportSettings with the request it carries. Always 0.
OSStatus QtAppEventHandler(void* handlerCall, const ExportEvent* event, void* userData);
// Opens the movie and the exporter, loads stored settings, runs the dialog, writes the settings
// files, sends the reply on request.socket and frees the request's strings. Answers ok.
bool doExportSettings(const ExportSettingsRequest& request);

// The movie in a movie file, or null (the file reference and resource id then 0).
Movie GetMovieFromFile(const char* path, short* movieRefNum, short* resId);
// The settings file as a container: 0 (made, or no file or an empty one: *container unchanged),
// 1 (the file has content that cannot be read: *container unchanged).
int loadAtomContainer(const char* path, QTAtomContainer* container);
// The container's bytes as the settings file: 0 (written, or nothing to write), 1 (the file cannot
// be written; it stays as it was).
int saveAtomContainer(QTAtomContainer container, const char* path);
