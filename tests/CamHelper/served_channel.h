// A channel of the helper served in the test's own process: a socket pair whose one end a channel
// function serves on a thread of its own, and whose other end the test speaks through.
#pragma once

#include "wire_client.h"

#include <sys/socket.h>

#include <stdexcept>
#include <thread>

namespace wire {

struct Served {
    explicit Served(void (*channel)(int))
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        client = Connection(fds[0]);
        helper_fd = fds[1]; // the channel closes it once its client has left
        thread = std::thread(channel, fds[1]);
    }
    ~Served()
    {
        client.close();
        thread.join();
    }
    Connection client;
    int helper_fd;
    std::thread thread;
};

// Raises `probe` until a message reaches the callback connection (its channel takes the connection
// on its own thread), then drops whatever the probes sent.
template <typename Probe, typename ReadMessage>
void await_callback_connection(const Connection& callback, Probe probe, ReadMessage read_message)
{
    do
        probe();
    while (callback.silent_for(20));
    while (!callback.silent_for(50))
        read_message(callback);
}

} // namespace wire
