// The video capture request channel in the helper's own process, where several connections can be
// driven at once: frame reads on two connections while a third changes the size and releases the
// camera. Each connection is a socket pair served by the channel on a thread of its own.
#include "CamHelper.h"
#include "capture_remote.h"
#include "served_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using wire::Bytes;
using wire::Connection;
using wire::Served;

const uint8_t kVideo = 40;

Bytes request(uint8_t method, int64_t camera, std::initializer_list<int32_t> ints = {})
{
    Bytes b{method};
    wire::put_long(b, camera);
    for (int32_t v : ints)
        wire::put_int(b, v);
    b.push_back(kVideo);
    return b;
}

// Frame reads go out from the camera's kept array after the native has returned. Neither a release
// nor a new size on another connection may free or refill that array while it is being sent: every
// frame that arrives is one whole frame of the stand-in's pattern. Sanitized builds catch the
// sending of freed memory.
TEST(VideoChannel, FrameReadsWhileAnotherConnectionResizesAndReleasesSendOnlyWholeFrames)
{
    Served control(handleQTKitMessage), reader1(handleQTKitMessage), reader2(handleQTKitMessage);
    testing::internal::CaptureStdout();
    for (int round = 0; round < 40; ++round) {
        qtcapsim_reset();
        qtcapsim_add_device("video", "Cam", 64, 48, 1000);
        Bytes select{5, 0, 0, 0, 0, kVideo};
        control.client.send(select);
        control.client.read(4);
        int64_t camera = control.client.read_long();
        ASSERT_NE(camera, 0);

        std::atomic<bool> stop{false};
        std::atomic<int> whole{0};
        auto fetch = [&](const Connection& c) {
            Bytes r = request(10, camera);
            while (!stop.load()) {
                c.send(r);
                ASSERT_EQ(c.read(4), (Bytes{kVideo, 10, kVideo, 10}));
                int32_t n = c.read_int();
                Bytes body = c.read(4 * static_cast<size_t>(n));
                if (n == 0)
                    continue;
                std::vector<uint32_t> pixels(static_cast<size_t>(n));
                std::memcpy(pixels.data(), body.data(), body.size());
                int w = n == 64 * 48 ? 64 : 32;
                ASSERT_TRUE(capture_test::is_pattern(pixels, w, n / w, 255))
                    << n << " pixels, not one whole frame";
                whole.fetch_add(1);
            }
        };
        std::thread a(fetch, std::cref(reader1.client));
        std::thread b(fetch, std::cref(reader2.client));
        for (int i = 0; i < round % 4; ++i) {
            Bytes size = request(7, camera,
                                 i % 2 ? std::initializer_list<int32_t>{64, 48}
                                       : std::initializer_list<int32_t>{32, 40});
            control.client.send(size);
            control.client.read(4);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        control.client.send(request(6, camera));
        EXPECT_EQ(control.client.read(4), (Bytes{kVideo, 6, kVideo, 6}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        a.join();
        b.join();
        EXPECT_EQ(qtcapsim_running_sessions(), 0);
    }
    testing::internal::GetCapturedStdout();
}

} // namespace
