// A client that asks for live-view frames and never reads them holds up nobody: while the helper's
// send to it is stuck, frames are answered promptly on other connections, for another session or
// camera, for one whose handle lies 16 further on, and for its own; and its own session or camera is
// served as before once it has left.
#include "channel_clients.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using clients::call;
using clients::kCanon;
using clients::kVideo;
using clients::Request;
using wire::Bytes;
using wire::Connection;
using wire::hex;

// A whole JPEG: its start, and its end within the kept array.
bool whole_jpeg(const Bytes& frame)
{
    if (frame.size() < 4 || frame[0] != 0xFF || frame[1] != 0xD8)
        return false;
    for (size_t k = 2; k + 1 < frame.size(); ++k)
        if (frame[k] == 0xFF && frame[k + 1] == 0xD9)
            return true;
    return false;
}

// The capture stand-in's pattern, for one frame of w x h.
bool whole_pattern(const Bytes& body, int w, int h)
{
    if (body.size() != 4u * static_cast<size_t>(w) * static_cast<size_t>(h))
        return false;
    std::vector<uint32_t> pixels(body.size() / 4);
    std::memcpy(pixels.data(), body.data(), body.size());
    uint32_t n = (pixels[0] >> 16) & 0xFF;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (pixels[static_cast<size_t>(y * w + x)] !=
                (0xFF000000u | n << 16 | (y & 0xFFu) << 8 | (2u * (x % 128) + (n % 2))))
                return false;
    return true;
}

enum class Target { Same, SixteenOn, Another };

const char* name_of(Target t)
{
    return t == Target::Same ? "the same handle"
        : t == Target::SixteenOn ? "the handle 16 further on" : "another handle";
}

// One kind of live view: Canon method 13 on sessions, video method 10 on cameras.
struct Kind {
    const char* name;
    uint8_t marker;
    helper::Options options;
    // Opens what the case needs on the control connection: the stalled client's handle first,
    // then the handle the other connection asks for.
    std::pair<int64_t, int64_t> (*open)(const helper::Process& p, const Connection& control,
                                        Target target);
    Bytes (*fetch)(int64_t handle);
    // Reads one reply to a fetch and says whether it holds one whole frame (throws when none
    // comes in time).
    bool (*read_whole_reply)(const Connection& c, int timeout_ms);
    bool whole_reply(const Connection& c, int timeout_ms) const
    {
        try {
            return read_whole_reply(c, timeout_ms);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
    }
};

// Handles are issued in order: opens until one lies a multiple of 16 further on than `first`, or
// (another) until one that does not.
template <typename Open> int64_t open_until(Target target, int64_t first, Open open_one)
{
    for (int i = 0; i < 40; ++i) {
        int64_t h = open_one(i);
        if (h == 0)
            break;
        if ((target == Target::SixteenOn) == ((h - first) % 16 == 0))
            return h;
    }
    throw std::runtime_error("no such handle");
}

const Kind kCanonLiveView{
    "Canon 13",
    kCanon,
    {.scenario = "camera 1 Canon EOS 50D\nevfsize 720 540\n"}, // frames of about 200 KB
    [](const helper::Process&, const Connection& control, Target target) {
        call(control, Request(kCanon, 1));
        EXPECT_EQ(control.read_int(), 0);
        call(control, Request(kCanon, 2));
        int32_t camera = control.read_int_array().at(0);
        auto open = [&](int) {
            call(control, Request(kCanon, 7).i(camera));
            int32_t session = control.read_int();
            call(control, Request(kCanon, 9).i(session));
            EXPECT_EQ(control.read_int(), 0);
            return static_cast<int64_t>(session);
        };
        int64_t first = open(0);
        return std::pair{first, target == Target::Same ? first : open_until(target, first, open)};
    },
    [](int64_t session) { return Request(kCanon, 13).i(static_cast<int32_t>(session)).bytes(); },
    [](const Connection& c, int timeout_ms) {
        return hex(c.read(4, timeout_ms)) == "0A 0D 0A 0D" &&
            whole_jpeg(c.read(static_cast<size_t>(c.read_int(timeout_ms)), timeout_ms));
    },
};

const int kVideoWidth = 640, kVideoHeight = 480; // frames of 1.2 MB

const Kind kVideoLiveView{
    "video 10",
    kVideo,
    {.capture_scenario = "device video 640 480 30 Cam\n"},
    [](const helper::Process&, const Connection& control, Target target) {
        int64_t first = clients::select_video_camera(control, 0);
        EXPECT_FALSE(clients::await_video_frame(control, first).empty());
        // Cameras opened on the way are released at once: each runs a capture of its own.
        auto open = [&](int) {
            int64_t camera = clients::select_video_camera(control, 0);
            if ((target == Target::SixteenOn) != ((camera - first) % 16 == 0)) {
                call(control, Request(kVideo, 6).l(camera));
                return camera;
            }
            EXPECT_FALSE(clients::await_video_frame(control, camera).empty());
            return camera;
        };
        return std::pair{first, target == Target::Same ? first : open_until(target, first, open)};
    },
    [](int64_t camera) { return Request(kVideo, 10).l(camera).bytes(); },
    [](const Connection& c, int timeout_ms) {
        return hex(c.read(4, timeout_ms)) == "28 0A 28 0A" &&
            whole_pattern(c.read(4 * static_cast<size_t>(c.read_int(timeout_ms)), timeout_ms),
                          kVideoWidth, kVideoHeight);
    },
};

TEST(CamHelperStall, AClientThatNeverReadsItsFramesHoldsUpNoOtherConnection)
{
    for (const Kind* kind : {&kCanonLiveView, &kVideoLiveView}) {
        for (Target target : {Target::Same, Target::SixteenOn, Target::Another}) {
            SCOPED_TRACE(testing::Message() << kind->name << ", " << name_of(target));
            helper::Process p(kind->options);
            Connection control = p.connect(kind->marker);
            auto [stalled_handle, other_handle] = kind->open(p, control, target);
            control.send(kind->fetch(stalled_handle));
            ASSERT_TRUE(kind->whole_reply(control, 20000));

            // Far more frames than the two ends' socket buffers hold: the helper's send to this
            // client is stuck from the first few on.
            Connection stalled = p.connect(kind->marker, 4096);
            Bytes many;
            for (int i = 0; i < 100; ++i) {
                Bytes one = kind->fetch(stalled_handle);
                many.insert(many.end(), one.begin(), one.end());
            }
            stalled.send(many);
            std::this_thread::sleep_for(std::chrono::seconds(1));

            Connection other = p.connect(kind->marker);
            for (int i = 0; i < 3; ++i) {
                other.send(kind->fetch(other_handle));
                EXPECT_TRUE(kind->whole_reply(other, 5000)) << "fetch " << i;
            }
            control.send(kind->fetch(stalled_handle));
            EXPECT_TRUE(kind->whole_reply(control, 5000)) << "its own handle, meanwhile";

            stalled.close(); // with its replies unread: the helper's send fails
            for (const Connection* c : {&other, &control}) {
                c->send(kind->fetch(stalled_handle));
                EXPECT_TRUE(kind->whole_reply(*c, 5000)) << "once it has left";
            }
            EXPECT_FALSE(p.exited());
        }
    }
}

} // namespace
