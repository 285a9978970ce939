// The video capture channels of a CamHelper child process, over real TCP connections, with the
// capture stand-in's devices set up by its scenario file (one 64 x 48 device at 100 frames per
// second unless a test says otherwise).
#include "helper_process.h"
#include "wire_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using wire::Bytes;
using wire::Connection;
using wire::hex;

const uint8_t kVideo = 40;

// Builds one request: the method byte, then each handle as a long, then each int, then the marker.
// For example, request(5, {}, {0}) gives the byte 5, the four bytes of 0, then 40.
Bytes request(uint8_t method, std::initializer_list<int64_t> handle_first = {},
              std::initializer_list<int32_t> ints = {})
{
    Bytes b{method};
    for (int64_t v : handle_first)
        wire::put_long(b, v);
    for (int32_t v : ints)
        wire::put_int(b, v);
    b.push_back(kVideo);
    return b;
}

void expect_frames(const Connection& c, uint8_t method)
{
    // Every call gets two frames of marker and method, an acknowledgement and then the reply's
    // head, before any payload. With 40 as the marker, hex shows each frame as "28 <method>".
    EXPECT_EQ(hex(c.read(2)), hex({kVideo, method})) << "acknowledgement of " << int(method);
    EXPECT_EQ(hex(c.read(2)), hex({kVideo, method})) << "reply of " << int(method);
}

int64_t select_camera(const Connection& c, int32_t index)
{
    c.send(request(5, {}, {index}));
    expect_frames(c, 5);
    // Method 5's payload is the camera handle in eight bytes.
    return c.read_long();
}

// Method 10 until a frame comes (10 s at most).
std::vector<int32_t> await_frame(const Connection& c, int64_t camera)
{
    // This makes 2000 tries with 5 ms sleeps, so the wait is at least 10 s and lasts longer by the
    // time the calls take.
    for (int waited = 0; waited < 10000; waited += 5) {
        c.send(request(10, {camera}));
        expect_frames(c, 10);
        std::vector<int32_t> pixels = c.read_int_array();
        if (!pixels.empty())
            return pixels;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An empty result means no frame came in time.
    return {};
}

// The stand-in's frame pattern: red holds the frame number, green the row, blue twice the column
// plus the frame's parity; alpha 255.
bool is_pattern(const std::vector<int32_t>& pixels, int w, int h)
{
    if (pixels.size() != static_cast<size_t>(w) * h)
        return false;
    // The frame number is taken from the first pixel's red byte, and then every pixel is checked
    // against it. For example, frame 3 at row 2, column 5 must be 0xFF030211, with blue 2*5+1.
    // Taking the column modulo 128 keeps blue within a byte, since 2*127+1 is 255.
    uint32_t n = (static_cast<uint32_t>(pixels[0]) >> 16) & 0xFF;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t expected = 0xFF000000u | n << 16 | (y & 0xFF) << 8 | (2 * (x % 128) + (n % 2));
            if (static_cast<uint32_t>(pixels[y * w + x]) != expected)
                return false;
        }
    return true;
}

TEST(CamHelperVideo, Method5AnswersTheCameraHandleInEightBytesZeroWhenNoDeviceOpens)
{
    helper::Process p({.capture_scenario = "device video 64 48 100 Cam\n"
                                           "device video 64 48 100 Locked\nopen refuse\n"});
    Connection c = p.connect(kVideo);
    c.send(request(5, {}, {0}));
    EXPECT_EQ(hex(c.read(4)), "28 05 28 05");
    EXPECT_NE(c.read_long(), 0);
    // Index 1 is the Locked device, whose open the scenario refuses, and index 2 is past both
    // devices. These, and -1, all answer eight zero bytes.
    for (int32_t index : {1, 2, -1}) {
        c.send(request(5, {}, {index}));
        EXPECT_EQ(hex(c.read(12)), "28 05 28 05 00 00 00 00 00 00 00 00") << index;
    }
}

TEST(CamHelperVideo, Method10AnswersTheLatestFrameInTheKeptArrayRefilledAtEachRead)
{
    // At 0.5 frames per second, the request just below comes before any frame exists.
    helper::Process p({.capture_scenario = "device video 64 48 0.5 Slow\n"}); // a frame in 2 s
    Connection c = p.connect(kVideo);
    int64_t camera = select_camera(c, 0);
    c.send(request(10, {camera}));
    // An absent array is a zero count in four bytes.
    EXPECT_EQ(hex(c.read(8)), "28 0A 28 0A 00 00 00 00") << "no frame yet: absent";

    std::vector<int32_t> first = await_frame(c, camera);
    ASSERT_TRUE(is_pattern(first, 64, 48));
    std::vector<int32_t> next;
    for (int waited = 0; waited < 10000; waited += 50) {
        c.send(request(10, {camera}));
        // The count 3072 (0xC00, from 64 x 48) arrives lowest byte first. The body is 4 * 3072 =
        // 12288 bytes, read as ints in host order.
        EXPECT_EQ(hex(c.read(8)), "28 0A 28 0A 00 0C 00 00") << "3072 pixels each time";
        Bytes body = c.read(4 * 64 * 48);
        next.assign(reinterpret_cast<const int32_t*>(body.data()),
                    reinterpret_cast<const int32_t*>(body.data()) + 64 * 48);
        // Red carries the frame number, so a changed first pixel means a newer frame.
        if (next[0] != first[0])
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(next[0], first[0]) << "a newer frame";
    EXPECT_TRUE(is_pattern(next, 64, 48));
}

TEST(CamHelperVideo, Method11AnswersANewStillWithProgressOnTheCallbackConnection)
{
    helper::Process p;
    // The callback connection is made first so that the still's progress messages have somewhere
    // to go.
    Connection callback = p.connect_callback(41);
    Connection c = p.connect(kVideo);
    int64_t camera = select_camera(c, 0);
    ASSERT_FALSE(await_frame(c, camera).empty());

    // The 4 comes back as the fifth byte of each progress message. The percents step by 100/4: 0,
    // 25, 50 and 75.
    c.send(request(11, {camera}, {4, 64, 48}));
    expect_frames(c, 11);
    std::vector<int32_t> still = c.read_int_array();
    ASSERT_EQ(still.size(), 64u * 48u);
    EXPECT_EQ(static_cast<uint32_t>(still[0]) >> 24, 0xFFu) << "averaged: opaque";
    for (int percent : {0, 25, 50, 75})
        EXPECT_EQ(hex(callback.read(9)),
                  hex({0x33, 0x22, 0x11, 0, 4, static_cast<uint8_t>(percent), 0, 0, 0}));
    // No message follows the 75 one.
    EXPECT_TRUE(callback.silent_for(100));

    // Fewer than 1000 pixels: no array.
    c.send(request(11, {camera}, {1, 64, 10}));
    EXPECT_EQ(hex(c.read(8)), "28 0B 28 0B 00 00 00 00");
    // The callback channel's own lines carry the label of the process.
    callback.send({5, 0});
    EXPECT_TRUE(p.await_err("  CamHelper: callback loop\n"));
}

TEST(CamHelperVideo, Method2AnswersTwoBytesAndUnknownMethodsNothing)
{
    helper::Process p;
    Connection c = p.connect(kVideo);
    Bytes b = request(2);
    // Method 13 with bytes 1 and 2, then method 0: both are unknown, get no frames, and each is
    // only logged.
    Bytes unknown = {13, 1, 2, kVideo, 0, kVideo};
    b.insert(b.end(), unknown.begin(), unknown.end());
    Bytes first = request(1);
    b.insert(b.end(), first.begin(), first.end());
    c.send(b);
    // Method 2 answers only its two frames, while method 1 answers its frames and four zero bytes.
    EXPECT_EQ(hex(c.read(12)), "28 02 28 02 28 01 28 01 00 00 00 00");
    EXPECT_TRUE(c.silent_for(100));
    std::string err = p.err();
    EXPECT_THAT(err, HasSubstr("  CamHelper: handleQTKitMessage, unknown methodId 13\n"));
    EXPECT_THAT(err, HasSubstr("  CamHelper: handleQTKitMessage, unknown methodId 0\n"));
    EXPECT_THAT(err, HasSubstr("  CamHelper: Server Thread CREATED, module 40\n"));
    c.close();
    EXPECT_TRUE(p.await_err("  CamHelper: handleQTKitMessage, exiting loop on result 0\n"));
}

TEST(CamHelperVideo, DevicesAndSizesTravelAndStaleHandlesGetTheNeutralAnswer)
{
    // The sound device is not counted, so the count is 2, for Cam and DV.
    helper::Process p({.capture_scenario = "device sound 0 0 0 Mic\ndevice video 64 48 100 Cam\n"
                                           "device muxed 80 60 100 DV\n"});
    Connection c = p.connect(kVideo);
    c.send(request(3));
    expect_frames(c, 3);
    EXPECT_EQ(c.read_int(), 2);
    // An index past the devices answers an empty string.
    for (auto [index, name] : {std::pair{0, "Cam"}, {1, "DV"}, {2, ""}}) {
        c.send(request(4, {}, {index}));
        expect_frames(c, 4);
        EXPECT_EQ(c.read_string(), name);
    }
    // Index 1 is the 80 x 60 DV device.
    int64_t camera = select_camera(c, 1);
    ASSERT_EQ(await_frame(c, camera).size(), 80u * 60u);
    c.send(request(7, {camera}, {40, 30}));
    expect_frames(c, 7);
    Bytes noise = request(12, {camera});
    // The inserted byte 1 goes just before the marker, so method 12 carries it as its argument.
    noise.insert(noise.end() - 1, 1); // the byte "on" before the marker
    c.send(noise);
    EXPECT_EQ(hex(c.read(4)), "28 0C 28 0C");
    auto stored_width = [&] {
        await_frame(c, camera);
        c.send(request(8, {camera}));
        expect_frames(c, 8);
        return c.read_int();
    };
    // The stored width is polled, each time after a fresh frame, until method 7's 40 shows or 10 s
    // pass.
    for (int waited = 0; waited < 10000 && stored_width() != 40; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.send(request(8, {camera}));
    expect_frames(c, 8);
    EXPECT_EQ(c.read_int(), 40);
    c.send(request(9, {camera}));
    expect_frames(c, 9);
    EXPECT_EQ(c.read_int(), 30);

    // Method 6 closes the camera, so its handle is stale from here on.
    c.send(request(6, {camera}));
    EXPECT_EQ(hex(c.read(4)), "28 06 28 06");
    // The closed handle, 0, -1 and a handle never issued must all get the same neutral answers,
    // and the process must stay up.
    for (int64_t stale : {camera, int64_t{0}, int64_t{-1}, int64_t{0x7FFFFFFFFFFF}}) {
        c.send(request(10, {stale}));
        EXPECT_EQ(hex(c.read(8)), "28 0A 28 0A 00 00 00 00");
        c.send(request(11, {stale}, {1, 64, 48}));
        EXPECT_EQ(hex(c.read(8)), "28 0B 28 0B 00 00 00 00");
        c.send(request(8, {stale}));
        EXPECT_EQ(hex(c.read(8)), "28 08 28 08 00 00 00 00");
        c.send(request(6, {stale}));
        EXPECT_EQ(hex(c.read(4)), "28 06 28 06");
    }
    EXPECT_FALSE(p.exited());
}

} // namespace
