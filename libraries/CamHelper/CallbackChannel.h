// The callback channels: each camera kind has one callback connection at a time, to which its
// senders write callback messages (magic, type byte, int32 values) from whatever thread raises the
// event.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>

struct CallbackChannel {
    explicit CallbackChannel(unsigned id) : logId(id) {}
    const unsigned logId;       // the label of the channel's "callback loop" lines
    std::atomic<int> socket{0}; // the kind's callback connection; 0 for none
    std::mutex writing;         // one message at a time on the connection
};

// Makes this connection the kind's callback connection (a later one replaces it), then reads until
// a zero byte or the end of the stream, logging "callback loop\n" for every other byte. Neither
// closes the socket nor forgets it: the senders go on writing there.
void runCallbackChannel(CallbackChannel& channel, int socket);

// Writes one message whole (one send) on the kind's callback connection, or drops it when there is
// none. Messages from several threads never interleave.
void sendCallbackMessage(CallbackChannel& channel, uint8_t type,
                         std::initializer_list<int32_t> values);
