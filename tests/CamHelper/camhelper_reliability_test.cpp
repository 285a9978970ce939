// CamHelper under abuse: random bytes on every channel, stale and random handles, clients that
// vanish in the middle of a request, and a hundred connections fetching live view at once.
#include "helper_process.h"
#include "wire_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using wire::Bytes;
using wire::Connection;
using wire::hex;

const uint8_t kCanon = 10, kVideo = 40;

// Closes with a reset instead of an orderly end: the helper's next read or write fails.
void vanish(Connection& c)
{
    linger hard{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.close();
}

TEST(CamHelperReliability, AfterRandomBytesStaleHandlesAndVanishingClientsANewConnectionIsAnswered)
{
    helper::Process p;
    std::mt19937 random(20261214);
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (uint8_t& v : b)
            v = static_cast<uint8_t>(random());
        return b;
    };
    // Random bytes after each channel's module byte (and as a module byte), half of the clients
    // going away without waiting for anything.
    for (int round = 0; round < 60; ++round) {
        const uint8_t modules[] = {kCanon, 11, 30, kVideo,
                                   41,     20, 21, static_cast<uint8_t>(random() % 66)};
        Connection c = p.connect(modules[round % std::size(modules)]);
        c.send(bytes(random() % 600));
        if (round % 2)
            vanish(c);
    }
    // Stale and random handles: the neutral answer, whole.
    Connection canon = p.connect(kCanon);
    Connection video = p.connect(kVideo);
    for (int i = 0; i < 50; ++i) {
        Bytes r{13};
        wire::put_int(r, static_cast<int32_t>(random()));
        r.push_back(kCanon);
        canon.send(r);
        EXPECT_EQ(hex(canon.read(8)), "0A 0D 0A 0D 00 00 00 00");
        Bytes v{10};
        wire::put_long(v, static_cast<int64_t>(random()) << 20 | i);
        v.push_back(kVideo);
        video.send(v);
        EXPECT_EQ(hex(video.read(8)), "28 0A 28 0A 00 00 00 00");
    }
    // Requests cut off halfway, the client gone before its reply.
    for (uint8_t method : {13, 24, 25, 7}) {
        Connection c = p.connect(kCanon);
        c.send({method, 1, 0});
        vanish(c);
    }
    for (uint8_t method : {5, 10, 11}) {
        Connection c = p.connect(kVideo);
        c.send({method, 0, 0, 0, 0, 0});
        vanish(c);
    }

    Connection fresh = p.connect(kCanon);
    fresh.send({18, kCanon, 1, kCanon, 2, kCanon});
    EXPECT_EQ(hex(fresh.read(8)), "0A 12 0A 12 0A 01 0A 01");
    fresh.read_int(); // whatever the random bytes left of the SDK, it starts (again)
    EXPECT_EQ(hex(fresh.read(4)), "0A 02 0A 02");
    EXPECT_EQ(fresh.read_int_array().size(), 1u);
    Connection fresh_video = p.connect(kVideo);
    fresh_video.send({3, kVideo});
    EXPECT_EQ(hex(fresh_video.read(8)), "28 03 28 03 01 00 00 00");
    EXPECT_FALSE(p.exited());
}

TEST(CamHelperReliability, AHundredConnectionsFetchingLiveViewAtOnceLoseAndCorruptNoReply)
{
    helper::Process p;
    Connection control = p.connect(kCanon);
    control.send({1, kCanon, 2, kCanon});
    control.read(8 + 4);
    int32_t camera = control.read_int_array()[0];
    Bytes open{7};
    wire::put_int(open, camera);
    open.push_back(kCanon);
    control.send(open);
    control.read(4);
    int32_t session = control.read_int();
    ASSERT_NE(session, 0);
    Bytes start{9};
    wire::put_int(start, session);
    start.push_back(kCanon);
    control.send(start);
    ASSERT_EQ(hex(control.read(8)), "0A 09 0A 09 00 00 00 00");

    const int kConnections = 100, kFetches = 20;
    std::atomic<int> whole{0};
    std::vector<std::string> faults(kConnections);
    std::vector<std::thread> clients;
    for (int t = 0; t < kConnections; ++t) {
        clients.emplace_back([&, t] {
            try {
                Connection c = p.connect(kCanon);
                Bytes fetch{13};
                wire::put_int(fetch, session);
                fetch.push_back(kCanon);
                for (int i = 0; i < kFetches; ++i) {
                    c.send(fetch);
                    if (hex(c.read(4)) != "0A 0D 0A 0D")
                        throw std::runtime_error("frames out of step");
                    Bytes frame = c.read_byte_array();
                    // A whole JPEG: its start, and its end within the kept array.
                    bool ends = false;
                    for (size_t k = 2; k + 1 < frame.size() && !ends; ++k)
                        ends = frame[k] == 0xFF && frame[k + 1] == 0xD9;
                    if (frame.size() < 4 || frame[0] != 0xFF || frame[1] != 0xD8 || !ends)
                        throw std::runtime_error("not a whole JPEG frame");
                    whole.fetch_add(1);
                }
            } catch (const std::exception& e) {
                faults[static_cast<size_t>(t)] = e.what();
            }
        });
    }
    for (auto& c : clients)
        c.join();
    for (int t = 0; t < kConnections; ++t)
        EXPECT_EQ(faults[static_cast<size_t>(t)], "") << "connection " << t;
    EXPECT_EQ(whole.load(), kConnections * kFetches);
}

} // namespace
