#include "CallbackChannel.h"

#include "CamHelper.h"

void runCallbackChannel(CallbackChannel& channel, int socket)
{
    // A message already being written finishes on the earlier connection; the next goes here.
    channel.socket.store(socket);
    while (readByte(socket) != 0)
        rdebug(channel.logId, "callback loop\n");
}

void sendCallbackMessage(CallbackChannel& channel, uint8_t type,
                         std::initializer_list<int32_t> values)
{
    if (channel.socket.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(channel.writing);
    WireFrame message(channel.socket.load());
    writeInt(message, CALLBACK_MAGIC);
    writeByte(message, type);
    for (int32_t v : values)
        writeInt(message, v);
    sendFrame(message);
}
