/*
 * Serves a request connection: each pass reads a method id and runs the table's function for it,
 * which reads the arguments, acknowledges and replies. The loop then skips past the next marker
 * byte and ends when the stream does.
 */
#include "RequestChannel.h"

#include <sys/socket.h>
#include <unistd.h>

void sendAck(const Request& request)
{
    Reply ack(request); // the acknowledgement is a reply's head alone
    sendFrame(ack);
}

Reply::Reply(const Request& request) : WireFrame(request.socket)
{
    const uint8_t head[2] = {request.marker, request.methodId};
    copy(head, sizeof head);
}

namespace {

MethodFunction find_method(const RequestChannel& channel, int id)
{
    // The first matching entry wins; an unknown id yields null, so it is logged and gets no reply.
    for (const MethodEntry& entry : channel.methods)
        if (entry.id == id)
            return entry.run;
    return nullptr;
}

// Skips input up to and including the next marker byte; false (logged) when the stream has ended.
bool skip_to_marker(const RequestChannel& channel, WireInput& input)
{
    long result = 0;
    if (skipPast(input, channel.marker, &result))
        return true;
    rdebug(channel.logId, "%s, exiting loop on result %d\n", channel.name,
           static_cast<int>(result));
    return false;
}

} // namespace

void runRequestLoop(const RequestChannel& channel, int socket)
{
    WireInput input(socket);
    // One request is reused for every pass; only its method id changes.
    Request request{socket, GetGlobalEnv(), channel.marker, 0, &input};
    do {
        int id = readByte(input);
        request.methodId = static_cast<uint8_t>(id);
        if (MethodFunction run = find_method(channel, id))
            run(request);
        else
            rdebug(channel.logId, "%s, unknown methodId %d\n", channel.name, id);
    } while (skip_to_marker(channel, input));
    close(socket);
}
