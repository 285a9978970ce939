// The Canon channels in the helper's own process, where several threads can be driven at once: the
// senders' messages from many threads, and requests of two connections on one session at the same
// time. Each connection is a socket pair served by the channel on a thread of its own.
#include "CamHelper.h"
#include "CanonRemote.h"
#include "edsdk_control.h"
#include "served_channel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
}

namespace {

using wire::Bytes;
using wire::Connection;

using wire::Served;

int32_t call_int(const Connection& c, uint8_t method, std::vector<int32_t> args)
{
    Bytes b{method};
    for (int32_t a : args)
        wire::put_int(b, a);
    b.push_back(Canon);
    c.send(b);
    EXPECT_EQ(c.read(4), (Bytes{Canon, method, Canon, method}));
    return c.read_int();
}

TEST(CanonCallbackChannel, MessagesFromManyThreadsArriveWholeAndInterleaveNever)
{
    Served callback(handleCanonCallback);
    wire::await_callback_connection(
        callback.client, [] { CanonRemote_handleStateEvent(-1, 0, 0); },
        [](const Connection& c) { wire::read_canon_message(c); });

    const int kThreads = 6, kEach = 3000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                switch (i % 3) {
                case 0:
                    CanonRemote_handleObjectEvent(t, i, 0x208);
                    break;
                case 1:
                    CanonRemote_handlePropertyEvent(t, i, 0x100, -7);
                    break;
                default:
                    CanonRemote_handleStateEvent(t, i, 0x305);
                    break;
                }
            }
        });
    }
    std::map<int32_t, int32_t> next; // per sending thread, the sequence number expected next
    std::string fault;
    try {
        for (int n = 0; n < kThreads * kEach && fault.empty(); ++n) {
            wire::Message m = wire::read_canon_message(callback.client);
            int32_t t = m.values[0], i = m.values[1];
            if (t < 0 || t >= kThreads || i != next[t]++ || m.type != i % 3 + 1)
                fault = "message " + std::to_string(n) + " out of place";
        }
    } catch (const std::exception& e) {
        fault = e.what();
    }
    if (!fault.empty())
        callback.client.close(); // the senders' writes now fail and they finish
    for (auto& s : senders)
        s.join();
    ASSERT_EQ(fault, "") << "each thread's messages whole, in order, none lost";
    EXPECT_TRUE(callback.client.silent_for(50));
    callback.client.send({0});
}

class CanonChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool started = false;
        if (!started) {
            testing::internal::CaptureStdout();
            Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(GetGlobalEnv(),
                                                                       GetGlobalEnv());
            testing::internal::GetCapturedStdout();
            started = true;
        }
        edssim_reset();
        edssim_add_camera("Canon EOS 50D", 1);
    }
};

// One connection fetches live-view frames while the other closes the session: every frame that
// comes is whole, and nothing freed is ever sent. Sanitized builds catch the use of freed memory.
TEST_F(CanonChannel, LiveViewFetchesAndACloseOnTwoConnectionsNeverSendFreedMemory)
{
    Served fetcher(handleCanonMessage), closer(handleCanonMessage);
    Served fetcher2(handleCanonMessage);
    testing::internal::CaptureStdout();
    for (int round = 0; round < 40; ++round) {
        Bytes list{2, Canon};
        closer.client.send(list);
        closer.client.read(4);
        std::vector<int32_t> cameras = closer.client.read_int_array();
        ASSERT_EQ(cameras.size(), 1u);
        int32_t session = call_int(closer.client, 7, {cameras[0]});
        ASSERT_NE(session, 0);
        ASSERT_EQ(call_int(closer.client, 9, {session}), 0);

        std::atomic<bool> stop{false};
        auto fetch = [&](const Connection& c) {
            Bytes request{13};
            wire::put_int(request, session);
            request.push_back(Canon);
            int frames = 0;
            while (!stop.load() || frames < 3) {
                c.send(request);
                ASSERT_EQ(c.read(4), (Bytes{Canon, 13, Canon, 13}));
                Bytes frame = c.read_byte_array();
                if (frame.empty())
                    return; // the session has gone
                ASSERT_GE(frame.size(), 2u);
                EXPECT_EQ(frame[0], 0xFF) << "a JPEG frame";
                EXPECT_EQ(frame[1], 0xD8);
                ++frames;
            }
        };
        std::thread a(fetch, std::cref(fetcher.client));
        std::thread b(fetch, std::cref(fetcher2.client));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        EXPECT_EQ(call_int(closer.client, 8, {session}), 0);
        stop = true;
        a.join();
        b.join();
    }
    testing::internal::GetCapturedStdout();
}

} // namespace
