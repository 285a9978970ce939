// The Nikon channels of a CamHelper child process, over real TCP connections, with the simulated
// MAID module's cameras.
#include "channel_clients.h"
#include "helper_process.h"
#include "wire_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/time.h>

namespace {

using ::testing::HasSubstr;
using wire::Bytes;
using wire::Connection;
using wire::hex;

const uint8_t kNikon = 20;
const uint8_t kNikonCallback = 21;
const int32_t kType0001 = 8;
const int32_t kExposureMode = 0x8111;

// One request: method id, arguments, then the marker that ends it.
struct Request {
    explicit Request(uint8_t method) : bytes{method} {}
    Request& i(int32_t v) { return wire::put_int(bytes, v), *this; }
    Request& l(int64_t v) { return wire::put_long(bytes, v), *this; }
    Request& b(uint8_t v) { return bytes.push_back(v), *this; }
    Request& s(const std::string& v) { return wire::put_string(bytes, v), *this; }
    Bytes end()
    {
        bytes.push_back(kNikon);
        return bytes;
    }
    Bytes bytes;
};

// Sends the request and checks both frames' headers; the payload is left to the caller.
void call(const Connection& c, Request r)
{
    uint8_t method = r.bytes[0];
    c.send(r.end());
    EXPECT_EQ(hex(c.read(2)), hex({kNikon, method})) << "acknowledgement of " << int(method);
    EXPECT_EQ(hex(c.read(2)), hex({kNikon, method})) << "reply of " << int(method);
}

int64_t now_micros()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

helper::Options two_nikons()
{
    helper::Options o;
    o.maid_scenario = "camera 0x10 Nikon D90\ncamera 0x22 Nikon D300\n";
    return o;
}

using clients::NikonCamera;

// The Nikon callback connection, once the helper has taken it.
Connection nikon_callback(const helper::Process& p)
{
    Connection c = p.connect(kNikonCallback);
    p.await_err("Server Thread CREATED, module 21\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the channel stores it next
    return c;
}

TEST(NikonChannelProcess, LoadsTheModuleAndListsItsCameras)
{
    helper::Process p(two_nikons());
    Connection c = p.connect(kNikon);
    Request load(1);
    load.s(MAID_MODULE_DIR).i(kType0001);
    c.send(load.end());
    EXPECT_EQ(hex(c.read(2)), "14 01");
    EXPECT_EQ(hex(c.read(2)), "14 01");
    int64_t module = c.read_long();
    EXPECT_NE(module, 0);
    call(c, Request(3).l(module));
    EXPECT_EQ(c.read_int(), 2);
    call(c, Request(2).l(module));
    EXPECT_EQ(c.read_int(), 0);

    // A folder without the module: the eight bytes of a zero handle.
    call(c, Request(1).s("/nonexistent").i(kType0001));
    EXPECT_EQ(hex(c.read(8)), "00 00 00 00 00 00 00 00");
}

TEST(NikonChannelProcess, SettingsOptionsAndLiveViewFrames)
{
    helper::Process p(two_nikons());
    NikonCamera n(p);
    const Connection& c = n.requests;

    call(c, Request(6).l(n.camera).i(kExposureMode));
    std::vector<std::string> options(static_cast<size_t>(c.read_int()));
    for (std::string& o : options)
        o = c.read_string();
    EXPECT_THAT(options, ::testing::ElementsAre("Program", "Aperture", "Speed", "Manual"));

    // Method 8 has no payload: the next bytes are the reply to the next request.
    call(c, Request(8).l(n.camera).i(kExposureMode).i(2));
    call(c, Request(7).l(n.camera).i(kExposureMode));
    EXPECT_EQ(c.read_int(), 2);

    // Absent results travel as empty arrays: an unknown camera's options and, without live view,
    // the live-view frame.
    c.send(Request(6).l(12345).i(kExposureMode).end());
    EXPECT_EQ(hex(c.read(8)), "14 06 14 06 00 00 00 00");
    c.send(Request(13).l(n.camera).end());
    EXPECT_EQ(hex(c.read(8)), "14 0D 14 0D 00 00 00 00");

    call(c, Request(11).l(n.camera).b(1));
    EXPECT_EQ(c.read(1)[0], 1) << "live view on";
    call(c, Request(13).l(n.camera));
    Bytes frame = c.read_byte_array();
    EXPECT_FALSE(frame.empty());
}

TEST(NikonChannelProcess, UnknownMethodsAreSkippedUpToTheMarker)
{
    helper::Process p(two_nikons());
    NikonCamera n(p);
    Connection& c = n.requests;
    for (uint8_t method : {uint8_t{0}, uint8_t{24}, uint8_t{200}}) {
        c.send(Request(method).i(7).end());
        EXPECT_TRUE(c.silent_for(200)) << "nothing back for " << int(method);
        call(c, Request(3).l(n.module));
        EXPECT_EQ(c.read_int(), 2);
    }
    EXPECT_THAT(p.err(), HasSubstr("handleNikonMessage, unknown methodId 24\n"));
    c.close();
    EXPECT_TRUE(p.await_err("handleNikonMessage, exiting loop on result 0\n"));
}

TEST(NikonChannelProcess, ATimedShotSendsItsProgressOnTheCallbackConnection)
{
    helper::Process p(two_nikons());
    NikonCamera n(p);
    Connection callback = nikon_callback(p);
    std::string base = p.dir() + "/shot";
    call(n.requests, Request(20).l(n.camera).s(base).l(now_micros()));
    EXPECT_EQ(n.requests.read_int(), 0);

    // Magic 0x112233, type 4, percent: nine bytes, little-endian.
    Bytes first = callback.read(9);
    EXPECT_EQ(hex(Bytes(first.begin(), first.begin() + 5)), "33 22 11 00 04");
    int32_t percent = first[5] | first[6] << 8 | first[7] << 16 | first[8] << 24;
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
    EXPECT_THAT(p.err() + p.out(), HasSubstr("progressCallback " + std::to_string(percent) + "\n"));
}

TEST(NikonChannelProcess, ARemovedCameraIsToldOnTheCallbackConnection)
{
    // The scenario takes the camera away during the module's first turn (MaidAsync), which
    // preCaptureImage gives it once.
    helper::Options o;
    o.maid_scenario = "camera 0x10 Nikon D90\nremove 0x1001 1\n";
    helper::Process p(o);
    NikonCamera n(p);
    const Connection& c = n.requests;
    Connection callback = nikon_callback(p);
    call(c, Request(9).l(n.camera));
    EXPECT_EQ(c.read_int(), 87) << "the battery level, before any turn of the module";
    EXPECT_TRUE(callback.silent_for(100));

    call(c, Request(22).l(n.camera).s(p.dir() + "/shot"));
    EXPECT_EQ(c.read_int(), 0);
    // Magic 0x112233 and type 5, with no values.
    EXPECT_EQ(hex(callback.read(5)), "33 22 11 00 05");
    EXPECT_TRUE(callback.silent_for(200)) << "one message for one removal";
    EXPECT_THAT(p.out(), HasSubstr("NikonMaid: IN REMOVE CHILD "));

    // The camera is gone: its calls get the neutral answers, and it can still be let go of.
    call(c, Request(9).l(n.camera));
    EXPECT_EQ(c.read_int(), 0);
    call(c, Request(22).l(n.camera).s(p.dir() + "/shot"));
    EXPECT_EQ(c.read_int(), 0);
    call(c, Request(3).l(n.module));
    EXPECT_EQ(c.read_int(), 0) << "the module lists no camera";
    call(c, Request(21).l(n.camera));
    call(c, Request(2).l(n.module));
    EXPECT_EQ(c.read_int(), 0);
    EXPECT_TRUE(callback.silent_for(100)) << "a release is no removal";

    // The process goes on serving: a new connection loads the module again.
    Connection again = p.connect(kNikon);
    call(again, Request(1).s(MAID_MODULE_DIR).i(kType0001));
    int64_t module = again.read_long();
    EXPECT_NE(module, 0);
    call(again, Request(3).l(module));
    EXPECT_EQ(again.read_int(), 0);
}

TEST(NikonChannelProcess, ProgressWithoutACallbackConnectionIsOnlyLogged)
{
    helper::Process p(two_nikons());
    NikonCamera n(p);
    call(n.requests, Request(20).l(n.camera).s(p.dir() + "/shot").l(now_micros()));
    EXPECT_EQ(n.requests.read_int(), 0);
    EXPECT_THAT(p.err() + p.out(), HasSubstr("progressCallback "));
}

} // namespace
