// The helper's round trip and live-view throughput against bare loopback TCP, in one run:
//   - a method without arguments (Canon 18, Idle) against a one-byte ping-pong;
//   - Canon method 13 live-view replies against a bare transfer of the same size, each asked for
//     by a one-byte request.
// The helper is a CamHelper child process (as in the tests); the bare peer is a thread of this
// program on a loopback connection of its own. Prints each figure and the two ratios.
#include "helper_process.h"
#include "wire_client.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;
using wire::Bytes;
using wire::Connection;

const uint8_t kCanon = 10;

// Seconds per call of `one`, the best of `runs` runs of `n` calls (after `n` / 10 to warm up).
double per_call(int n, int runs, const std::function<void()>& one)
{
    for (int i = 0; i < n / 10; ++i)
        one();
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < n; ++i)
            one();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / n);
    }
    return best;
}

// A bare loopback peer: for each byte it receives, it sends back `reply` bytes in one send (a
// one-byte ping-pong when `reply` is 1).
class BarePeer {
public:
    explicit BarePeer(size_t reply) : reply_(reply, 0x5A)
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        listen(listener, 1);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        client_ = Connection(fd);
        int served = accept(listener, nullptr, nullptr);
        close(listener);
        thread_ = std::thread([this, served] {
            uint8_t b;
            while (recv(served, &b, 1, MSG_WAITALL) == 1)
                send(served, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            close(served);
        });
    }
    ~BarePeer()
    {
        client_.close();
        thread_.join();
    }
    const Connection& client() const { return client_; }

private:
    Bytes reply_;
    Connection client_;
    std::thread thread_;
};

void no_delay(const Connection& c)
{
    int on = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int32_t call_int(const Connection& c, Bytes request)
{
    c.send(request);
    c.read(4);
    return c.read_int();
}

} // namespace

int main(int argc, char** argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    // Live-view frames of about 200 KB.
    helper::Process helper({.scenario = "camera 1 Canon EOS 50D\nevfsize 720 540\n"});
    Connection canon = helper.connect(kCanon);
    no_delay(canon); // as the application's client does
    call_int(canon, {1, kCanon});
    canon.send({2, kCanon});
    canon.read(4);
    int32_t camera = canon.read_int_array().at(0);
    Bytes open{7};
    wire::put_int(open, camera);
    open.push_back(kCanon);
    int32_t session = call_int(canon, open);
    Bytes start{9};
    wire::put_int(start, session);
    start.push_back(kCanon);
    call_int(canon, start);

    // Round trips.
    const Bytes idle{18, kCanon};
    double helper_rt = per_call(n, 3, [&] {
        canon.send(idle);
        canon.read(4);
    });
    double bare_rt;
    {
        BarePeer ping(1);
        no_delay(ping.client());
        bare_rt = per_call(n, 3, [&] {
            ping.client().send({1});
            ping.client().read(1);
        });
    }

    // Live-view replies and bare transfers of the same size.
    Bytes fetch{13};
    wire::put_int(fetch, session);
    fetch.push_back(kCanon);
    size_t frame = 0;
    int frames = std::max(1, n / 10);
    double helper_frame = per_call(frames, 3, [&] {
        canon.send(fetch);
        canon.read(4);
        frame = canon.read_byte_array().size();
    });
    size_t reply = 4 + 4 + frame; // acknowledgement, reply head, count, frame
    double bare_frame;
    {
        BarePeer transfer(reply);
        no_delay(transfer.client());
        bare_frame = per_call(frames, 3, [&] {
            transfer.client().send({1});
            transfer.client().read(reply);
        });
    }

    std::printf("round trip, Canon 18 (Idle):         %8.2f us\n", helper_rt * 1e6);
    std::printf("round trip, bare 1-byte ping-pong:   %8.2f us\n", bare_rt * 1e6);
    std::printf("ratio (aim: at most 1.5):            %8.2f\n", helper_rt / bare_rt);
    std::printf("live-view reply of %zu bytes:     %8.1f MB/s (%.1f us)\n", reply,
                reply / helper_frame / 1e6, helper_frame * 1e6);
    std::printf("bare transfer of the same size:      %8.1f MB/s (%.1f us)\n",
                reply / bare_frame / 1e6, bare_frame * 1e6);
    std::printf("ratio (aim: at least 0.80):          %8.2f\n", bare_frame / helper_frame);
    return 0;
}
