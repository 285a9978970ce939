// The export-settings request's way to the main thread: an application event of the Carbon
// stand-in, handled by QtAppEventHandler, which the helper process's start-up installs for
// kQtEvents.
#pragma once

#include "ExportRequest.h"
#include "carbon_ui.h"

inline constexpr EventTypeSpec kQtEvents[] = {{kExportEventClass, kExportEventKind}};

// Main-thread handler of that event: runs doExportSettings with the request it carries. Always 0.
OSStatus QtAppEventHandler(EventHandlerCallRef handlerCall, const AppEvent* event, void* userData);
