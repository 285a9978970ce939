// Clients of the helper's three request channels for the process tests: requests built argument by
// argument, calls whose two frames are checked, and the set-ups tests start from (a Canon session,
// a Nikon camera, a video camera with its first frame).
#pragma once

#include "helper_process.h"
#include "wire_client.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <string>
#include <vector>

namespace clients {

using wire::Bytes;
using wire::Connection;
using wire::hex;

constexpr uint8_t kCanon = 10, kNikon = 20, kVideo = 40;

// One request: the method id, its arguments in order, then the channel's marker.
class Request {
public:
    Request(uint8_t marker, uint8_t method) : marker_(marker), bytes_{method} {}
    Request& i(int32_t v) { return wire::put_int(bytes_, v), *this; }
    Request& l(int64_t v) { return wire::put_long(bytes_, v), *this; }
    Request& b(uint8_t v) { return bytes_.push_back(v), *this; }
    Request& s(const std::string& v) { return wire::put_string(bytes_, v), *this; }
    uint8_t marker() const { return marker_; }
    uint8_t method() const { return bytes_[0]; }
    Bytes bytes() const
    {
        Bytes b = bytes_;
        b.push_back(marker_);
        return b;
    }

private:
    uint8_t marker_;
    Bytes bytes_;
};

// The acknowledgement and the reply's head of a request, as they arrive after it.
inline std::string frames_of(const Request& r)
{
    return hex({r.marker(), r.method(), r.marker(), r.method()});
}

// Sends the request and checks its acknowledgement and the reply's head; the payload is the
// caller's to read.
inline void call(const Connection& c, const Request& r)
{
    c.send(r.bytes());
    EXPECT_EQ(hex(c.read(4)), frames_of(r)) << "frames of method " << int(r.method());
}

inline int64_t now_micros()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A Canon request connection with the SDK started and a session open on the first camera.
struct CanonSession {
    explicit CanonSession(const helper::Process& p) : requests(p.connect(kCanon))
    {
        call(requests, Request(kCanon, 1));
        EXPECT_EQ(requests.read_int(), 0);
        call(requests, Request(kCanon, 2));
        std::vector<int32_t> cameras = requests.read_int_array();
        if (cameras.empty())
            throw std::runtime_error("no camera");
        camera = cameras[0];
        session = open();
        if (session == 0)
            throw std::runtime_error("no session");
    }
    // Another session on the same camera: its handle.
    int32_t open() const
    {
        call(requests, Request(kCanon, 7).i(camera));
        return requests.read_int();
    }
    void start_live_view(int32_t on_session) const
    {
        call(requests, Request(kCanon, 9).i(on_session));
        EXPECT_EQ(requests.read_int(), 0) << "live view of session " << on_session;
    }
    Connection requests;
    int32_t camera = 0;
    int32_t session = 0;
};

#ifdef MAID_MODULE_DIR
// A Nikon request connection with the module loaded and the first camera selected.
struct NikonCamera {
    static constexpr int32_t kType0001 = 8;
    explicit NikonCamera(const helper::Process& p) : requests(p.connect(kNikon))
    {
        call(requests, Request(kNikon, 1).s(MAID_MODULE_DIR).i(kType0001));
        module = requests.read_long();
        call(requests, Request(kNikon, 5).l(module).i(0));
        camera = requests.read_long();
        if (module == 0 || camera == 0)
            throw std::runtime_error("no Nikon camera");
    }
    Connection requests;
    int64_t module = 0;
    int64_t camera = 0;
};
#endif

// Opens the video device at the index: the camera handle (0 when it does not open).
inline int64_t select_video_camera(const Connection& c, int32_t index)
{
    call(c, Request(kVideo, 5).i(index));
    return c.read_long();
}

// Method 10 until a frame comes (10 s at most): its pixels, none when no frame came.
inline std::vector<int32_t> await_video_frame(const Connection& c, int64_t camera)
{
    for (int waited = 0; waited < 10000; waited += 5) {
        call(c, Request(kVideo, 10).l(camera));
        std::vector<int32_t> pixels = c.read_int_array();
        if (!pixels.empty())
            return pixels;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

} // namespace clients
