#include "CanonRemote.h"

#include "CamHelper.h"

#include <atomic>
#include <initializer_list>

namespace {

const unsigned kCanon = 10;
const unsigned kCanonCallback = 11;
const int32_t CALLBACK_MAGIC = 0x112233;

enum MessageType : int { ObjectEvent = 1, PropertyEvent = 2, StateEvent = 3, Progress = 4 };

// The Canon callback connection; 0 for none. A later callback connection replaces an earlier one.
std::atomic<int> gCallbackSocket{0};

void send_message(MessageType type, std::initializer_list<int32_t> values)
{
    int socket = gCallbackSocket.load();
    if (socket == 0)
        return;
    writeInt(socket, CALLBACK_MAGIC);
    writeByte(socket, type);
    for (int32_t v : values)
        writeInt(socket, v);
}

} // namespace

extern "C" void handleCanonCallback(int socket)
{
    gCallbackSocket.store(socket);
    while (readByte(socket) != 0)
        rdebug(kCanonCallback, "callback loop\n");
}

extern "C" void CanonRemote_handleObjectEvent(int32_t context, int32_t event, int32_t objectRef)
{
    send_message(ObjectEvent, {context, event, objectRef});
}

extern "C" void CanonRemote_handlePropertyEvent(int32_t context, int32_t event, int32_t propertyId,
                                                int32_t param)
{
    send_message(PropertyEvent, {context, event, propertyId, param});
}

extern "C" void CanonRemote_handleStateEvent(int32_t context, int32_t event, int32_t param)
{
    send_message(StateEvent, {context, event, param});
}

extern "C" void CanonRemote_progressCallback(int32_t context, int32_t percent)
{
    rdebug(kCanon, "progressCallback %d\n", percent);
    send_message(Progress, {context, percent});
}
