// Carbon stand-in, user-interface part: the application event loop of the main thread, application
// and window event handlers, and windows made from nib files.
//
// Built on GLib and GTK. The application event loop is GTK's main loop where a display exists, so
// that windows and modal dialogs can run in it, and a plain GLib main loop otherwise. Events posted
// to the application from any thread are handled on the main thread while its loop turns, in the
// order they were posted.
//
// A nib is a GtkBuilder file "<name>.ui" among the program's resources: the folder
// "Contents/Resources" of the application bundle when the program lies in "X.app/Contents/MacOS",
// else the folder "<program name>.resources" beside the program. Its windows are the builder's
// top-level objects, found by their id.
#pragma once

#include "carbon.h"

#include <cstddef>
#include <cstdint>

typedef struct OpaqueIBNibRef* IBNibRef;
typedef struct OpaqueWindowPtr* WindowRef;
typedef struct OpaqueEventHandlerCallRef* EventHandlerCallRef;

constexpr OSStatus kIBCarbonRuntimeCantFindNibFile = -10960;
constexpr OSStatus kIBCarbonRuntimeCantFindObject = -10962;
// Our own code: there is no display to make a window on.
constexpr OSStatus kUINoDisplayErr = -10970;

// A four-character code, first character in the high byte.
constexpr uint32_t FourCharCode(const char (&code)[5])
{
    return static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
        static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
        static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr uint32_t kEventClassCommand = FourCharCode("cmds");
constexpr uint32_t kEventCommandProcess = 1;
constexpr uint32_t kHICommandNew = FourCharCode("new ");

struct HICommand {
    uint32_t attributes;
    uint32_t commandID;
};

// An application event: its class and kind, and for command events the command. Other events carry
// a block of bytes of their own (copied when the event is posted, valid while it is handled).
struct AppEvent {
    uint32_t eventClass;
    uint32_t eventKind;
    HICommand command;
    const void* data;
    size_t size;
};

typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef call, const AppEvent* event,
                                        void* userData);

// Nibs and windows.
OSStatus CreateNibReference(const char* nibName, IBNibRef* outNib);
// The window of that id, hidden until ShowWindow. kUINoDisplayErr without a display.
OSStatus CreateWindowFromNib(IBNibRef nib, const char* name, WindowRef* outWindow);
void ShowWindow(WindowRef window);
// Cascades the window over the last one placed (the method is accepted and not told apart).
void RepositionWindow(WindowRef window, WindowRef parent, uint32_t method);
bool IsWindowVisible(WindowRef window);

// Handlers. A handler answers eventNotHandledErr to pass the event on to the next one.
OSStatus InstallApplicationEventHandler(EventHandlerProcPtr handler, uint32_t numTypes,
                                        const EventTypeSpec* list, void* userData);
OSStatus InstallWindowEventHandler(WindowRef window, EventHandlerProcPtr handler, uint32_t numTypes,
                                   const EventTypeSpec* list, void* userData);
// Posts an event to the application, from any thread; its handlers run on the main thread.
void PostEventToApplication(const AppEvent& event);
// A command event (class 'cmds', kind 1) posted to the application.
void ProcessHICommand(const HICommand& command);

// Makes, on the main thread, everything the application event loop takes from the system (GTK and
// its display connection where a display exists, the main context and its wake-up), so that running
// the loop and posting events to it need no descriptor more. GLib ends the process when it cannot
// make these; a process whose other threads may use up its descriptors (a server accepting
// connections) calls this before they start. RunApplicationEventLoop calls it when it has not run.
void PrepareApplicationEventLoop();
// Runs the application event loop on the calling (main) thread until QuitApplicationEventLoop.
void RunApplicationEventLoop();
void QuitApplicationEventLoop();
// Whether the loop runs with a display (GTK), once RunApplicationEventLoop has started.
bool ApplicationHasDisplay();
