// The helper process: start-up on the main thread, the server that accepts connections on the
// loopback interface, the dispatch of each connection on its first byte, and the lifeline.
//
// The main thread runs the application event loop (the export-settings dialog runs there); the
// server runs as a task of its own and gives every connection a task of its own.
#include "CamHelper.h"
#include "CanonRemote.h"
#include "ExportEvent.h"
#include "NikonRemote.h"
#include "QTKitRemote.h"
#include "QuickTimeRemote.h"

#include "carbon.h"
#include "carbon_ui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const unsigned kLogId = 0; // "CamHelper"
const int kBacklog = 50;
const ByteCount kTaskStack = 2048; // requested; the task library never gives less than its default
// While accept finds no descriptor free, the server looks again this often.
const useconds_t kDescriptorWait = 50000; // 0.05 s

IBNibRef sNibRef = nullptr;
EventHandlerProcPtr sHandler = nullptr;

const EventTypeSpec kAppEvents[] = {{kEventClassCommand, kEventCommandProcess}};
const EventTypeSpec kWindowEvents[] = {{kEventClassCommand, kEventCommandProcess}};

// Tests run several helpers side by side: CAMHELPER_TEST_PORT, when set to a port number, takes
// the place of the fixed port. The application never sets it.
int server_port()
{
    const char* text = std::getenv("CAMHELPER_TEST_PORT");
    if (!text || !*text)
        return SERVER_PORT;
    char* end = nullptr;
    long port = std::strtol(text, &end, 10);
    return *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : SERVER_PORT;
}

// The process ends without running destructors: the other threads are still at work.
[[noreturn]] void end_process(int status)
{
    std::fflush(stdout);
    _exit(status);
}

[[noreturn]] void error(const char* message)
{
    std::perror(message);
    end_process(1);
}

void lifeline(int socket)
{
    rdebug(kLogId, "Connection opened\n");
    readByte(socket);
    rdebug(kLogId, "Receive SHUTDOWN\n");
    end_process(0);
}

// Channels by module id. The Nikon channels (20, 21) join this table with their entry points
// (handleNikonMessage, handleNikonCallback); until then their ids count as unknown.
struct Channel {
    uint8_t moduleId;
    void (*run)(int socket);
};

const Channel kChannels[] = {
    {Canon, handleCanonMessage},
    {CanonCallback, handleCanonCallback},
    {Nikon, handleNikonMessage}, // its handles are int64
    {NikonCallback, handleNikonCallback},
    {QuickTime, handleQuickTimeCallback},
    {VideoCapture, handleQTKitMessage},
    {VideoCaptureCallback, handleQTKitCallback},
    {Shutdown, lifeline},
};

OSStatus ServerTaskThread(void* parameter)
{
    int socket = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
    int module = readByte(socket);
    rdebug(kLogId, "Server Thread CREATED, module %d\n", module);
    for (const Channel& channel : kChannels) {
        if (channel.moduleId == module) {
            channel.run(socket);
            return 0;
        }
    }
    rdebug(kLogId, "Unknown module %d\n", module);
    close(socket); // nothing is ever sent on it
    return 0;
}

OSStatus StartServer(void*)
{
    rdebug(kLogId, "-----------------------------------------------------------\n");
    rdebug(kLogId, "  Fennor Helper \n");
    rdebug(kLogId, "-----------------------------------------------------------\n");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        error("ERROR opening socket");
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // only processes on this machine
    address.sin_port = htons(static_cast<uint16_t>(server_port()));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        error("ERROR on binding");
    listen(listener, kBacklog);
    rdebug(kLogId, "Starting server\n");
    bool out_of_descriptors = false;
    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            // With every descriptor in use, the connection stays queued until one comes free (a
            // connection that ends): one line for the whole wait, and a pause between looks, not
            // a loop that takes a core and fills the log.
            bool no_descriptor = errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM;
            if (!no_descriptor || !out_of_descriptors)
                rdebug(kLogId, "ERROR on accept\n");
            out_of_descriptors = no_descriptor;
            if (no_descriptor)
                usleep(kDescriptorWait);
            continue;
        }
        out_of_descriptors = false;
        // Every frame leaves as soon as it is complete: its last segment never waits for the
        // peer's acknowledgement of an earlier one (each frame is one send, see WireFrame).
        int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        MPTaskID task = nullptr;
        if (MPCreateTask(ServerTaskThread,
                         reinterpret_cast<void*>(static_cast<intptr_t>(connection)), kTaskStack,
                         nullptr, nullptr, nullptr, 0, &task) != noErr) {
            rdebug(kLogId, "Error creating task thread\n");
            close(connection);
        }
    }
}

// The window handles no command itself: every one passes on to the standard handlers.
OSStatus WindowEventHandler(EventHandlerCallRef, const AppEvent*, void*)
{
    return eventNotHandledErr;
}

// The one window handler, made on first use (on the main thread).
EventHandlerProcPtr GetWindowEventHandlerUPP()
{
    if (!sHandler)
        sHandler = WindowEventHandler;
    return sHandler;
}

OSStatus AppEventHandler(EventHandlerCallRef, const AppEvent* event, void*)
{
    if (event->eventClass != kEventClassCommand || event->eventKind != kEventCommandProcess ||
        event->command.commandID != kHICommandNew)
        return eventNotHandledErr;
    WindowRef window = nullptr;
    OSStatus err = CreateWindowFromNib(sNibRef, "MainWindow", &window);
    if (err != noErr)
        return err;
    InstallWindowEventHandler(window, GetWindowEventHandlerUPP(), std::size(kWindowEvents),
                              kWindowEvents, window);
    RepositionWindow(window, nullptr, 4);
    ShowWindow(window);
    return noErr;
}

} // namespace

int main(int, char**)
{
    // A peer that goes away must never end the process, whatever writes to it (a connection, or
    // standard output when the application stops reading it).
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection takes a descriptor: as many as the system lets this process have.
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }

    OSStatus err = CreateNibReference("main", &sNibRef);
    if (err != noErr)
        return err;
    InstallApplicationEventHandler(AppEventHandler, std::size(kAppEvents), kAppEvents, nullptr);
    InstallApplicationEventHandler(QtAppEventHandler, std::size(kQtEvents), kQtEvents, nullptr);
    startMovieToolbox();
    // Whatever the process will need from the system is made before the server accepts: a flood of
    // connections can take every descriptor, and GLib ends the process when the event loop cannot
    // make its wake-up. The log's local time is read once here for the same reason.
    tzset();
    PrepareApplicationEventLoop();

    MPTaskID server = nullptr;
    MPCreateTask(StartServer, nullptr, kTaskStack, nullptr, nullptr, nullptr, 0, &server);

    RunApplicationEventLoop();
    return 0;
}
