#include "RequestChannel.h"

#include <sys/socket.h>
#include <unistd.h>

void sendAck(const Request& request)
{
    // The marker waits for the method id, which sends both.
    send(request.socket, &request.marker, 1, MSG_NOSIGNAL | MSG_MORE);
    writeByte(request.socket, request.methodId);
}

void sendReplyHeader(const Request& request)
{
    holdFrame(request.socket, true);
    writeByte(request.socket, request.marker);
    writeByte(request.socket, request.methodId);
}

void sendReplyEnd(const Request& request) { holdFrame(request.socket, false); }

namespace {

MethodFunction find_method(const RequestChannel& channel, int id)
{
    for (const MethodEntry& entry : channel.methods)
        if (entry.id == id)
            return entry.run;
    return nullptr;
}

// Skips input up to and including the next marker byte; false (logged) when the stream has ended.
bool skip_to_marker(const RequestChannel& channel, int socket)
{
    for (;;) {
        uint8_t byte = 0;
        ssize_t result = recv(socket, &byte, 1, MSG_WAITALL);
        if (result <= 0) {
            rdebug(channel.logId, "%s, exiting loop on result %d\n", channel.name,
                   static_cast<int>(result));
            return false;
        }
        if (byte == channel.marker)
            return true;
    }
}

} // namespace

void runRequestLoop(const RequestChannel& channel, int socket)
{
    Request request{socket, GetGlobalEnv(), channel.marker, 0};
    do {
        int id = readByte(socket);
        request.methodId = static_cast<uint8_t>(id);
        if (MethodFunction run = find_method(channel, id))
            run(request);
        else
            rdebug(channel.logId, "%s, unknown methodId %d\n", channel.name, id);
    } while (skip_to_marker(channel, socket));
    close(socket);
}
