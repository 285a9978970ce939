#include "CallbackChannel.h"

#include "CamHelper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

CallbackConnection::~CallbackConnection() { close(socket); }

namespace {

// Waits until the peer has closed the connection (or it has failed), passing over whatever it
// still sends.
void await_peer_gone(int socket)
{
    uint8_t ignored[256];
    for (;;) {
        ssize_t n = recv(socket, ignored, sizeof ignored, 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

} // namespace

void runCallbackChannel(CallbackChannel& channel, int socket)
{
    std::shared_ptr<CallbackConnection> connection;
    try {
        connection = std::make_shared<CallbackConnection>(socket);
    } catch (const std::bad_alloc&) {
        close(socket); // no room to serve it
        return;
    }
    {
        // A message already being written finishes on the earlier connection; the next goes here.
        std::lock_guard<std::mutex> lock(channel.mutex);
        channel.current = connection;
    }
    while (readByte(socket) != 0)
        rdebug(channel.logId, "callback loop\n");
    await_peer_gone(socket);
    std::lock_guard<std::mutex> lock(channel.mutex);
    if (channel.current == connection)
        channel.current.reset();
    // The connection closes here, or once the sender writing to it at this moment is done.
}

void sendCallbackMessage(CallbackChannel& channel, uint8_t type,
                         std::initializer_list<int32_t> values)
{
    std::shared_ptr<CallbackConnection> connection;
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        connection = channel.current;
    }
    if (!connection)
        return;
    std::lock_guard<std::mutex> lock(connection->writing);
    WireFrame message(connection->socket);
    writeInt(message, CALLBACK_MAGIC);
    writeByte(message, type);
    for (int32_t v : values)
        writeInt(message, v);
    sendFrame(message);
}
