// The helper's round trip and live-view throughput against bare loopback TCP, in one run:
//   - a method without arguments (Canon 18, Idle) against a one-byte ping-pong;
//   - Canon method 13 live-view replies against a bare transfer of the same size, each asked for
//     by a one-byte request.
// The helper is a CamHelper child process (as in the tests); the bare peer is a thread of this
// program on a loopback connection of its own. Both are driven by the same lean client: one send
// of the request, then blocking receives of as much as has arrived into a buffer made once, until
// the reply is whole. Prints each figure and the two ratios.
#include "helper_process.h"
#include "wire_client.h"

#include <netinet/tcp.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Seconds per call of each of `calls`: the best of `runs` runs of `n` calls (after `n` / 10 to warm
// up). The runs take turns, so that a change of load on the machine meets every figure alike.
std::vector<double> per_call(int n, int runs, const std::vector<std::function<void()>>& calls)
{
    for (const auto& one : calls)
        for (int i = 0; i < n / 10; ++i)
            one();
    std::vector<double> best(calls.size(), 1e9);
    for (int r = 0; r < runs; ++r) {
        for (size_t c = 0; c < calls.size(); ++c) {
            auto start = Clock::now();
            for (int i = 0; i < n; ++i)
                calls[c]();
            double each = std::chrono::duration<double>(Clock::now() - start).count() / n;
            best[c] = std::min(best[c], each);
        }
    }
    return best;
}

int32_t little_endian_int(const uint8_t* b)
{
    return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// The timed client, the same for the helper and the bare peer.
class Client {
public:
    explicit Client(int fd) : fd_(fd), buffer_(1 << 22) {}

    // Sends the request, then receives until the reply is whole: `whole` answers the reply's
    // length from what has arrived so far (0 while it cannot tell yet). Answers the reply.
    const uint8_t* exchange(const uint8_t* request, size_t size,
                            size_t (*whole)(const uint8_t* got, size_t n, size_t fixed),
                            size_t fixed = 0)
    {
        if (::send(fd_, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
            fail("send failed");
        size_t got = 0;
        for (size_t want = whole(buffer_.data(), 0, fixed); want == 0 || got < want;
             want = whole(buffer_.data(), got, fixed)) {
            ssize_t n = ::recv(fd_, buffer_.data() + got, buffer_.size() - got, 0);
            if (n <= 0)
                fail("the stream ended");
            got += static_cast<size_t>(n);
        }
        return buffer_.data();
    }

private:
    [[noreturn]] static void fail(const char* what)
    {
        std::fprintf(stderr, "camhelper_bench: %s\n", what);
        std::exit(1);
    }
    int fd_;
    Bytes buffer_;
};

// A reply of a length known beforehand.
size_t fixed_length(const uint8_t*, size_t, size_t fixed) { return fixed; }

// Canon method 13: acknowledgement, reply head, the array's count, then that many bytes.
size_t live_view_reply(const uint8_t* got, size_t n, size_t)
{
    return n < 8 ? 0 : 8 + static_cast<size_t>(little_endian_int(got + 4));
}

// A bare loopback peer: for each byte it receives, it sends back `reply` bytes in one send (a
// one-byte ping-pong when `reply` is 1). It serves as the helper does, without Nagle's delay, from
// a thread of this program or, like the helper, from a process of its own.
class BarePeer {
public:
    BarePeer(size_t reply, bool own_process) : reply_(reply, 0x5A)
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
        int on = 1; // both ends without Nagle's delay, as the helper and its client
        setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (own_process) {
            child_ = fork();
            if (child_ == 0) {
                // Only its own connection: the copies of the other connections would keep them
                // open after this program closes them.
                close_range(3, static_cast<unsigned>(served) - 1, 0);
                close_range(static_cast<unsigned>(served) + 1, ~0u, 0);
                serve(served);
                _exit(0);
            }
            close(served);
        } else {
            thread_ = std::thread([this, served] { serve(served); });
        }
    }
    ~BarePeer()
    {
        client_.close();
        if (thread_.joinable())
            thread_.join();
        if (child_ > 0)
            waitpid(child_, nullptr, 0);
    }
    const Connection& client() const { return client_; }

private:
    void serve(int served)
    {
        uint8_t b;
        while (recv(served, &b, 1, MSG_WAITALL) == 1)
            send(served, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        close(served);
    }
    Bytes reply_;
    Connection client_;
    std::thread thread_;
    pid_t child_ = -1;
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

    Client helper_client(canon.fd());
    const int kRuns = 5;
    const uint8_t one[] = {1};

    // Round trips: the acknowledgement and the empty reply (4 bytes) against one byte, from a
    // peer thread and from a peer process.
    const uint8_t idle[] = {18, kCanon};
    BarePeer ping_thread(1, false), ping_process(1, true);
    Client thread_client(ping_thread.client().fd()), process_client(ping_process.client().fd());
    std::vector<double> rt = per_call(
        n, kRuns,
        {[&] { helper_client.exchange(idle, sizeof idle, fixed_length, 4); },
         [&] { process_client.exchange(one, 1, fixed_length, 1); },
         [&] { thread_client.exchange(one, 1, fixed_length, 1); }});

    // Live-view replies and bare transfers of the same size.
    Bytes fetch{13};
    wire::put_int(fetch, session);
    fetch.push_back(kCanon);
    // The reply carries the session's whole kept array, which grows to the longest of the
    // camera's frames: its size once every frame has come once. Acknowledgement, reply head,
    // count, array.
    size_t reply = 0;
    for (int i = 0; i < 8; ++i)
        reply = live_view_reply(helper_client.exchange(fetch.data(), fetch.size(), live_view_reply),
                                8, 0);
    BarePeer transfer_thread(reply, false), transfer_process(reply, true);
    Client transfer_thread_client(transfer_thread.client().fd()),
        transfer_process_client(transfer_process.client().fd());
    std::vector<double> lv = per_call(
        std::max(1, n / 10), kRuns,
        {[&] { helper_client.exchange(fetch.data(), fetch.size(), live_view_reply); },
         [&] { transfer_process_client.exchange(one, 1, fixed_length, reply); },
         [&] { transfer_thread_client.exchange(one, 1, fixed_length, reply); }});

    std::printf("round trip, Canon 18 (Idle):               %8.2f us\n", rt[0] * 1e6);
    std::printf("bare 1-byte ping-pong, peer process:       %8.2f us\n", rt[1] * 1e6);
    std::printf("bare 1-byte ping-pong, peer thread:        %8.2f us\n", rt[2] * 1e6);
    std::printf("ratio to the peer process (aim: <= 1.5):   %8.2f\n", rt[0] / rt[1]);
    std::printf("ratio to the peer thread:                  %8.2f\n", rt[0] / rt[2]);
    std::printf("live-view reply of %zu bytes:           %8.1f MB/s (%.1f us)\n", reply,
                reply / lv[0] / 1e6, lv[0] * 1e6);
    std::printf("bare transfer, peer process:               %8.1f MB/s (%.1f us)\n",
                reply / lv[1] / 1e6, lv[1] * 1e6);
    std::printf("bare transfer, peer thread:                %8.1f MB/s (%.1f us)\n",
                reply / lv[2] / 1e6, lv[2] * 1e6);
    std::printf("ratio to the peer process (aim: >= 0.80):  %8.2f\n", lv[1] / lv[0]);
    std::printf("ratio to the peer thread:                  %8.2f\n", lv[2] / lv[0]);
    return 0;
}
