// The callback channels: each camera kind has one callback connection at a time, to which its
// senders write callback messages (magic, type byte, int32 values) from whatever thread raises the
// event.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>

// One callback connection. Its socket is closed when the last user lets go of it: the channel
// once the peer has gone, or a sender still writing a message to it then.
struct CallbackConnection {
    explicit CallbackConnection(int s) : socket(s) {}
    ~CallbackConnection();
    CallbackConnection(const CallbackConnection&) = delete;
    CallbackConnection& operator=(const CallbackConnection&) = delete;
    const int socket;
    std::mutex writing; // one message at a time on the connection
};

struct CallbackChannel {
    explicit CallbackChannel(unsigned id) : logId(id) {}
    const unsigned logId; // the label of the channel's "callback loop" lines
    std::mutex mutex;     // guards `current`
    std::shared_ptr<CallbackConnection> current; // the kind's callback connection; none at first
};

// Makes this connection the kind's callback connection (a later one replaces it), then reads until
// a zero byte or the end of the stream, logging "callback loop\n" for every other byte. The
// connection stays open for the senders until its peer has closed it (a zero byte ends only the
// reading); then it is forgotten, if it is still the kind's, and closed. A replaced connection,
// which hears nothing more, is closed the same way once its peer has gone.
void runCallbackChannel(CallbackChannel& channel, int socket);

// Writes one message whole (one send) on the kind's callback connection, or drops it when there is
// none. Messages from several threads never interleave.
void sendCallbackMessage(CallbackChannel& channel, uint8_t type,
                         std::initializer_list<int32_t> values);
