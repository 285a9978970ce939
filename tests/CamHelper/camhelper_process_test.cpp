// CamHelper as the application meets it: a child process spoken to over real TCP connections, with
// the EDSDK stand-in's cameras set up by a scenario file.
#include "helper_process.h"
#include "wire_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using wire::Bytes;
using wire::Connection;
using wire::hex;

// Module byte 10 opens a Canon request connection. It also ends every request as its marker, and
// starts every two-byte reply frame, which is why replies read as "0A <method>".
const uint8_t kCanon = 10;

// Returns wall-clock time in microseconds since the epoch (tv_sec 2, tv_usec 500 gives 2000500),
// the unit that timed_shot puts in a request's time field.
int64_t now_micros()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Builds a request: the method byte, each int written by put_int, then the kCanon marker. For
// example, request(7, {5}) gives 07, the four bytes of 5, then 0A.
Bytes request(uint8_t method, std::initializer_list<int32_t> ints = {})
{
    Bytes b{method};
    for (int32_t v : ints)
        wire::put_int(b, v);
    b.push_back(kCanon);
    return b;
}

// Every answered request brings two frames of kCanon and the method byte: the acknowledgement
// first, then the reply's head. Any result follows the second frame. Comparing as hex makes a
// mismatch show the actual bytes.
void expect_frames(const Connection& c, uint8_t method)
{
    EXPECT_EQ(hex(c.read(2)), hex({kCanon, method})) << "acknowledgement of " << int(method);
    EXPECT_EQ(hex(c.read(2)), hex({kCanon, method})) << "reply of " << int(method);
}

// For methods whose result is one int. It sends the request, checks both frames, then reads the
// int that follows them.
int32_t call_int(const Connection& c, uint8_t method, std::initializer_list<int32_t> ints = {})
{
    c.send(request(method, ints));
    expect_frames(c, method);
    return c.read_int();
}

// Method 2's result is an array of camera handles, read with its count.
std::vector<int32_t> camera_list(const Connection& c)
{
    c.send(request(2));
    expect_frames(c, 2);
    return c.read_int_array();
}

// A Canon request connection with the SDK started and a session open on the first camera.
struct CanonSession {
    // The order is required: method 1 must answer 0 before cameras are listed, and method 7 opens
    // a session on the first listed camera. An empty list or a session of 0 throws, so no test
    // goes on with handle 0.
    explicit CanonSession(const helper::Process& p) : requests(p.connect(kCanon))
    {
        EXPECT_EQ(call_int(requests, 1), 0);
        std::vector<int32_t> cameras = camera_list(requests);
        if (cameras.empty())
            throw std::runtime_error("no camera");
        session = call_int(requests, 7, {cameras[0]});
        if (session == 0)
            throw std::runtime_error("no session");
    }
    Connection requests;
    int32_t session = 0;
};

// Module byte 11 opens the connection that object and progress events arrive on.
Connection callback_connection(const helper::Process& p) { return p.connect_callback(11); }

// A timed shot (method 24) at `when`, answered 0.
void timed_shot(const Connection& c, int32_t session, const std::string& path, int64_t when)
{
    // Method 24 takes the session, the file path and the time to shoot at as a 64-bit microsecond
    // value, then the marker.
    Bytes b{24};
    wire::put_int(b, session);
    wire::put_string(b, path);
    wire::put_long(b, when);
    b.push_back(kCanon);
    c.send(b);
    // "0A 18" is kCanon and 24. The acknowledgement must come within 2000 ms even when `when` lies
    // seconds ahead. The second frame and the 0 result come after the shot.
    EXPECT_EQ(hex(c.read(2, 2000)), "0A 18") << "acknowledged before the wait";
    EXPECT_EQ(hex(c.read(2)), "0A 18");
    EXPECT_EQ(c.read_int(), 0);
}

// The messages of one downloaded image: its object event, then progress up to 100. Property and
// state events (the camera's answers to the session's settings) are passed over.
std::vector<wire::Message> messages_of_one_image(const Connection& callback)
{
    // Collects events until a progress event (type 4) reaches 100. Types 2 and 3 are skipped, so
    // `seen` holds the object event and the progress steps only.
    std::vector<wire::Message> seen;
    for (;;) {
        wire::Message m = wire::read_canon_message(callback);
        if (m.type == 2 || m.type == 3)
            continue;
        seen.push_back(m);
        if (m.type == 4 && m.values[1] == 100)
            return seen;
    }
}

// The scenario lists the 7D before the 40D, and the handles are checked against their names in
// that order.
TEST(CamHelperCanon, Method2ListsTwoCamerasInTheSdksOrder)
{
    helper::Process p({.scenario = "camera 1 Canon EOS 7D\ncamera 0 Canon EOS 40D\n"});
    Connection c = p.connect(kCanon);
    c.send(request(1));
    // Eight bytes: both frames of method 1 and its int result.
    c.read(8);
    c.send(request(2));
    Bytes head = c.read(8);
    // Both frames of method 2, then the array count of 2 as four bytes.
    EXPECT_EQ(hex(head), "0A 02 0A 02 02 00 00 00");
    int32_t first = c.read_int(), second = c.read_int();
    EXPECT_NE(first, 0);
    EXPECT_NE(second, 0);
    EXPECT_NE(first, second);
    // Method 5 answers a camera's name as a string, so each handle is matched to the scenario line
    // it came from.
    for (auto [camera, name] : {std::pair{first, "Canon EOS 7D"}, {second, "Canon EOS 40D"}}) {
        c.send(request(5, {camera}));
        expect_frames(c, 5);
        EXPECT_EQ(c.read_string(), name);
    }
}

TEST(CamHelperCanon, AnUnknownMethodIsAnsweredByNothingAndTheNextRequestIsServed)
{
    helper::Process p;
    Connection c = p.connect(kCanon);
    // Method 3 carries two junk bytes before its marker, and method 1 follows in the same send.
    // Getting method 1's eight bytes and nothing more shows that method 3 was dropped through its
    // marker without a frame.
    c.send({3, 0x55, 0x66, kCanon, 1, kCanon});
    EXPECT_EQ(hex(c.read(8)), "0A 01 0A 01 00 00 00 00") << "only method 1's frames";
    EXPECT_THAT(p.err(), HasSubstr("  Canon: handleCanonMessage, unknown methodId 3\n"));
}

// The channel receives as much as has arrived: requests that come together are served one after
// the other, and a request that comes in pieces, or without its marker yet, is still answered.
TEST(CamHelperCanon, RequestsAreServedInOrderHoweverTheirBytesArrive)
{
    helper::Process p;
    Connection c = p.connect(kCanon);
    Bytes together = request(1);
    // Methods 18, 3 and 19 share one send with method 1. Method 19 needs an int argument (0); the
    // others take none.
    for (uint8_t method : {18, 3, 19}) {
        Bytes r = request(method,
                          method == 19 ? std::initializer_list<int32_t>{0}
                                       : std::initializer_list<int32_t>{});
        together.insert(together.end(), r.begin(), r.end());
    }
    c.send(together);
    EXPECT_EQ(hex(c.read(8)), "0A 01 0A 01 00 00 00 00");
    // Method 18 answers frames with no result, while the unknown method 3 answers nothing between
    // 18 and 19.
    EXPECT_EQ(hex(c.read(4)), "0A 12 0A 12") << "Idle; method 3 gets nothing";
    // Method 19's result is a single byte, 00 here, since session 0 is not open.
    EXPECT_EQ(hex(c.read(5)), "0A 13 0A 13 00") << "no zoom for session 0";

    // The bytes go one at a time, all but the final marker. Before each send, the 20 ms silence
    // check confirms that no reply comes while the two int arguments are still incomplete.
    Bytes pieces = request(16, {0, 0x406});
    for (size_t at = 0; at + 1 < pieces.size(); ++at) {
        EXPECT_TRUE(c.silent_for(20)) << "nothing before the arguments are in, byte " << at;
        c.send({pieces[at]});
    }
    // The reply came once the ninth byte (the method plus eight argument bytes) arrived. The
    // marker is sent afterwards so that it is consumed and not taken for the next request.
    EXPECT_EQ(hex(c.read(8)), "0A 10 0A 10 00 00 00 00") << "answered before its marker arrives";
    c.send({kCanon});

    // A bare 18 with no marker yet is still answered at once.
    c.send({18});
    EXPECT_EQ(hex(c.read(4)), "0A 12 0A 12");
    // The 0x55 sits between the earlier 18 and its marker, so it is skipped. The 18 after that
    // marker is a new request.
    c.send({0x55, kCanon, 18, kCanon});
    EXPECT_EQ(hex(c.read(4)), "0A 12 0A 12") << "the bytes before the marker were skipped";
    // No reply for 0x55, which shows it was never taken as a method.
    EXPECT_TRUE(c.silent_for(50));
}

TEST(CamHelperCanon, AModuleByteAndThenTheEndEndsTheChannelAndClosesTheConnection)
{
    helper::Process p;
    Connection c = p.connect(kCanon);
    // After the module byte, the write side is shut with nothing further sent. The helper logs the
    // end as method 0 and then leaves its loop, and the expectations below require that order.
    shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.ended_within(20000));
    std::string err = p.err();
    size_t unknown = err.find("  Canon: handleCanonMessage, unknown methodId 0\n");
    size_t exiting = err.find("  Canon: handleCanonMessage, exiting loop on result 0\n");
    ASSERT_NE(unknown, std::string::npos) << err;
    ASSERT_NE(exiting, std::string::npos) << err;
    EXPECT_LT(unknown, exiting);
}

// Three cases cover a moment already past, one just under five seconds ahead, and one beyond five
// seconds.
TEST(CamHelperCanon, TimedShotsWaitBetweenAcknowledgementAndShotAtMostFiveSeconds)
{
    helper::Process p;
    CanonSession s(p);
    const struct {
        int64_t ahead_us;
        const char* line;
    } cases[] = {
        {-1000000, "  CamHelper: Did not sleep\n"},
        {4900000, "  CamHelper: Slept for interval = 4."}, // 4.9 s less the time already gone
        {7000000, "  CamHelper: Did not sleep, interval = 6."},
    };
    for (const auto& c : cases) {
        int64_t when = now_micros() + c.ahead_us;
        timed_shot(s.requests, s.session, p.dir() + "/shot", when);
        int64_t replied = now_micros();
        // A shot under five seconds ahead must reply no earlier than `when`. One five or more
        // seconds ahead must reply over a second before it, which shows no wait took place.
        if (c.ahead_us > 0 && c.ahead_us < 5000000) {
            EXPECT_GE(replied, when) << "the shot waited for its moment";
        } else if (c.ahead_us >= 5000000) {
            EXPECT_LT(replied, when - 1000000) << "no wait five seconds or more ahead";
        }
        // Each case logs its own line, and await_err waits for it because the log may trail the
        // reply.
        EXPECT_TRUE(p.await_err(c.line)) << p.err();
    }
}

TEST(CamHelperCanon, AShotDeliversItsObjectEventProgressAndFileOnTheCallbackConnection)
{
    helper::Process p;
    // The callback connection is opened before the session, so that the shot's events have
    // somewhere to go.
    Connection callback = callback_connection(p);
    CanonSession s(p);
    std::string base = p.dir() + "/take0001";
    // A time of 0 lies in the past, so the shot is taken without waiting.
    timed_shot(s.requests, s.session, base, 0);
    std::vector<wire::Message> seen = messages_of_one_image(callback);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, 1);
    EXPECT_EQ(seen[0].values[0], s.session);
    // The first event is an object event (type 1) on this session, carrying 0x208. Every event
    // after it is a progress event whose value never drops.
    EXPECT_EQ(seen[0].values[1], 0x208) << "transfer request";
    int last = -1;
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].type, 4);
        EXPECT_EQ(seen[i].values[0], s.session);
        EXPECT_GE(seen[i].values[1], last) << "progress only grows";
        last = seen[i].values[1];
    }
    EXPECT_TRUE(p.await_err("  Canon: progressCallback 100\n"));
    // Polls stdout every 10 ms for up to 5000 ms for "Download complete". It does not fail if the
    // line never appears; the file check after it decides.
    for (int waited = 0; waited < 5000 && p.out().find("Download complete") == std::string::npos;
         waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(helper::read_file(base + ".jpg").size(), 0u);
}

TEST(CamHelperCanon, ARefusedPathIsAnsweredAsAbsentAndItsBytesAreSkippedToTheMarker)
{
    helper::Process p;
    CanonSession s(p);
    // A 3000-byte path is followed by its marker, then a complete method 1 request. Since 'p' is
    // never 0x0A, skipping to the marker stops at the real one.
    Bytes b{25};
    wire::put_int(b, s.session);
    wire::put_string(b, std::string(3000, 'p'));
    b.push_back(kCanon);
    b.push_back(1);
    b.push_back(kCanon);
    s.requests.send(b);
    expect_frames(s.requests, 25);
    // A path over the limit leaves method 25 with -1. The next eight bytes then belong to method
    // 1, which shows the rest of the path was skipped.
    EXPECT_EQ(s.requests.read_int(), -1) << "the bridge's answer for no path";
    EXPECT_EQ(hex(s.requests.read(8)), "0A 01 0A 01 00 00 00 00") << "the next request";
    EXPECT_THAT(p.err(), HasSubstr("  CamHelper: readString 3000 > MAX_STRING\n"));
}

TEST(CamHelperCanon, HandlesThatWereNeverIssuedOrAreReleasedGetTheNeutralAnswer)
{
    helper::Process p;
    CanonSession s(p);
    int32_t closed = s.session;
    // Method 8 on the open session answers 0 the first time, which releases it for the loop below.
    ASSERT_EQ(call_int(s.requests, 8, {closed}), 0);
    // Covers the released session, 0, -1, the largest int and a value never issued. Each must get
    // the same neutral answers.
    for (int32_t handle : {closed, 0, -1, 0x7FFFFFFF, 0x12345678}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(call_int(s.requests, 8, {handle}), 0x82);
        EXPECT_EQ(call_int(s.requests, 9, {handle}), 0x82);
        // Method 16 answers 0 for these handles, while methods 8, 9 and 25 answer 0x82.
        EXPECT_EQ(call_int(s.requests, 16, {handle, 0x100}), 0);
        EXPECT_EQ(call_int(s.requests, 25, {handle, 0}), 0x82) << "with an empty path";
        // Methods 5, 12 and 13 take the handle alone. Method 17 gets an extra four-byte argument
        // before its marker. Each answers a length of 0.
        for (uint8_t method : {5, 12, 13, 17}) { // a string, an array: absent, sent empty
            Bytes r = request(method, {handle});
            if (method == 17)
                r.insert(r.end() - 1, {0, 1, 0, 0});
            s.requests.send(r);
            expect_frames(s.requests, method);
            EXPECT_EQ(s.requests.read_int(), 0) << int(method);
        }
    }
    // None of these handles may bring the helper down.
    EXPECT_FALSE(p.exited());
}

TEST(CamHelperCanon, ASecondCallbackConnectionTakesOverAndTheFirstHearsNothingMore)
{
    helper::Process p;
    Connection first = callback_connection(p);
    CanonSession s(p);
    // Ends the first connection's callback channel while the helper still writes events to that
    // socket.
    first.send({1, 1, 0}); // its channel ends; the senders still write to it
    EXPECT_TRUE(p.await_err("  CanonCallback: callback loop\n"));
    timed_shot(s.requests, s.session, p.dir() + "/a", 0);
    // Even with its channel ended, the first connection still receives the shot's events.
    EXPECT_EQ(messages_of_one_image(first)[0].type, 1);
    std::string err = p.err();
    size_t at = err.find("CanonCallback: callback loop\n");
    // The second search starts past the first hit, so it finds "callback loop" only if it was
    // logged twice.
    EXPECT_NE(err.find("CanonCallback: callback loop\n", at + 1), std::string::npos) << "twice";

    Connection second = callback_connection(p);
    // Gives the helper time to switch its events to the new callback connection before the next
    // shot.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    timed_shot(s.requests, s.session, p.dir() + "/b", 0);
    EXPECT_EQ(messages_of_one_image(second)[0].type, 1);
    // After the takeover, nothing of the second shot reaches the first connection.
    EXPECT_TRUE(first.silent_for(300));
}

TEST(CamHelperShell, TheLifelineEndsTheProcessWithZeroOnAByteOrOnItsEnd)
{
    // Runs once sending one byte on the lifeline and once closing it; each run must end the
    // process with status 0.
    for (bool close_it : {false, true}) {
        helper::Process p;
        // Module 66 is the lifeline.
        Connection lifeline = p.connect(66);
        EXPECT_TRUE(p.await_err("  CamHelper: Connection opened\n"));
        EXPECT_FALSE(p.exited()) << "alive while the lifeline is quiet";
        // A Canon request is answered while the lifeline is open, which shows the helper works
        // normally until the lifeline acts.
        Connection other = p.connect(kCanon);
        other.send(request(18));
        expect_frames(other, 18);
        if (close_it)
            lifeline.close();
        else
            lifeline.send({0xA7});
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_THAT(p.err(), HasSubstr("  CamHelper: Receive SHUTDOWN\n"));
    }
}

TEST(CamHelperShell, ASecondHelperOnTheSamePortFailsBindingWithStatusOne)
{
    helper::Process first;
    // The second helper never listens, so it is not waited for. Its bind on the taken port must
    // fail with exit status 1, leaving the first running.
    helper::Process second({.port = first.port(), .wait_for_server = false});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_THAT(second.err(), HasSubstr("ERROR on binding: "));
    EXPECT_FALSE(first.exited());
}

TEST(CamHelperShell, TheListenerIsBoundToTheLoopbackAddressOnly)
{
    helper::Process p;
    char port[8];
    // /proc/net/tcp writes ports as four hex digits, so port 5000 becomes ":1388 ".
    std::snprintf(port, sizeof port, ":%04X ", p.port());
    std::ifstream tcp("/proc/net/tcp");
    std::string line, listening;
    // State 0A in /proc/net/tcp means listening. The last listening line on the port is kept.
    while (std::getline(tcp, line))
        if (line.find(port) != std::string::npos && line.find(" 0A ") != std::string::npos)
            listening = line;
    EXPECT_THAT(listening, HasSubstr(" 0100007F" + std::string(port))) << "127.0.0.1";
}

TEST(CamHelperShell, UnknownModulesAreLoggedAndTheirConnectionsClosed)
{
    helper::Process p;
    // 0: a connection that ends before its first byte.
    for (int module : {0, 99, 255}) {
        // Module 0 is the case where connect(-1) opens without a module byte and the write side is
        // then shut. 99 and 255 are module bytes that do exist but are unknown.
        Connection c = p.connect(module == 0 ? -1 : module);
        if (module == 0)
            shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(c.ended_within(20000)) << module;
        std::string n = std::to_string(module) + "\n";
        // The thread-created line is logged, then "Unknown module", and the connection is closed,
        // which ended_within sees.
        EXPECT_TRUE(p.await_err("  CamHelper: Unknown module " + n)) << module;
        EXPECT_THAT(p.err(), HasSubstr("  CamHelper: Server Thread CREATED, module " + n));
    }
}

// An export-settings request (after the module id 30) with the method id given, for a movie that
// is not there, stored settings loaded.
Bytes export_request(const helper::Process& p, uint8_t method)
{
    // The method byte comes first, then three paths: settings, fallback and a movie that does not
    // exist. A final byte 1 follows. The module byte 30 was already sent by connect.
    Bytes b{method};
    wire::put_string(b, p.dir() + "/settings");
    wire::put_string(b, p.dir() + "/fallback");
    wire::put_string(b, p.dir() + "/movie.mov");
    b.push_back(1);
    return b;
}

// The bytes waiting unread at the helper's end of the client's connection, as /proc/net/tcp tells
// (the line whose remote port is the client's), or -1 when there is no such line.
long unread_by_helper(const helper::Process& p, const Connection& c)
{
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &size);
    char ends[32];
    std::snprintf(ends, sizeof ends, ":%04X 0100007F:%04X ", p.port(), ntohs(mine.sin_port));
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
        if (line.find(ends) == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues; // queues: "tx:rx" in hex
        // The fifth field holds the transmit and receive queues. The receive part after ':' is
        // what the helper has not yet read, parsed from hex.
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// The dialog itself, under a display, is tested by camhelper_dialog_test.py.
TEST(CamHelperShell, AnExportSettingsRequestForNoMovieIsAnsweredNotTakenOnTheMainThread)
{
    helper::Process p;
    Connection c = p.connect(30);
    c.send(export_request(p, 1));
    // 1E is module 30 and 01 is the method, followed by a result byte of 00. The connection then
    // closes, since it serves one request.
    EXPECT_EQ(hex(c.read(3)), "1E 01 00");
    EXPECT_TRUE(c.ended_within(20000)) << "one request per connection";
    EXPECT_THAT(p.err(), HasSubstr("  QuickTime: QtAppEventHandler GOT MESSAGE"));
    EXPECT_THAT(p.err(),
                HasSubstr("getExportSettings(" + p.dir() + "/settings, " + p.dir() + "/fallback, " +
                          p.dir() + "/movie.mov)\n"));
    // Neither settings file is created for a movie that does not exist.
    EXPECT_FALSE(std::filesystem::exists(p.dir() + "/settings"));
    EXPECT_FALSE(std::filesystem::exists(p.dir() + "/fallback"));
}

// A request whose method id is not 1 is ignored: nothing more is read, nothing is sent, and its
// connection stays open, while other connections are served, until its client goes; then the
// helper closes it.
TEST(CamHelperShell, AnExportSettingsRequestOfAnotherMethodIsIgnoredItsConnectionKeptTillItsClientGoes)
{
    helper::Process p;
    {
        Connection first = p.connect(30);
        first.send(export_request(p, 1));
        EXPECT_EQ(hex(first.read(3)), "1E 01 00");
        EXPECT_TRUE(first.ended_within(20000));
    }
    // Counted after the first connection has ended, so that later counts compare against the
    // helper's resting descriptors.
    const int baseline = p.descriptors(); // the helper closed the first one before its end came
    const std::string answered = "QtAppEventHandler GOT MESSAGE";
    ASSERT_EQ(helper::count(p.err(), answered), 1u);

    std::vector<Connection> ignored;
    const Bytes request_of_2 = export_request(p, 2);
    // Methods 0, 2 and 255 are each ignored. Each connection holds one more descriptor in the
    // helper, giving baseline + 3.
    for (uint8_t method : {0, 2, 255}) {
        ignored.push_back(p.connect(30));
        ignored.back().send(export_request(p, method));
    }
    EXPECT_TRUE(p.await_descriptors(baseline + 3)) << p.descriptor_list();
    // A method 1 request is served while the three ignored connections stay open.
    Connection other = p.connect(30); // served meanwhile
    other.send(export_request(p, 1));
    EXPECT_EQ(hex(other.read(3)), "1E 01 00");
    other.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const Connection& c : ignored) {
        EXPECT_TRUE(c.silent_for(0)) << "no byte and no end";
        // All the requests are the same length, differing only in the method byte. Exactly one
        // byte less than request_of_2 unread means the helper read the method byte and nothing
        // more.
        EXPECT_EQ(unread_by_helper(p, c), static_cast<long>(request_of_2.size()) - 1)
            << "all but the method id left unread";
    }
    EXPECT_EQ(helper::count(p.err(), answered), 2u) << "only the two requests of method 1";
    // Five module 30 connections: the first, the three ignored, and `other`.
    EXPECT_EQ(helper::count(p.err(), "Server Thread CREATED, module 30\n"), 5u);

    // Destroying the ignored connections closes them, and the helper must then close its ends,
    // bringing the count back to baseline.
    ignored.clear();
    EXPECT_TRUE(p.await_descriptors(baseline)) << p.descriptor_list();
    EXPECT_FALSE(std::filesystem::exists(p.dir() + "/settings"));
    EXPECT_FALSE(p.exited());
}

TEST(CamHelperShell, WithoutItsNibTheHelperEndsWithTheNibErrorBeforeAnythingStarts)
{
    // The program is copied alone into an empty directory, so nothing it expects beside it is
    // there.
    char tmpl[] = "/tmp/camhelper-nonib-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::filesystem::copy_file(CAMHELPER_PATH, dir + "/CamHelper");
    std::filesystem::permissions(dir + "/CamHelper", std::filesystem::perms::owner_all);
    {
        helper::Process p({.program = dir + "/CamHelper", .wait_for_server = false});
        // kIBCarbonRuntimeCantFindNibFile, -10960, as an exit status.
        EXPECT_EQ(p.wait_exit(), -10960 & 0xFF);
        EXPECT_EQ(p.err(), "") << "no server, no banner";
        // No listener ever starts, so connecting throws.
        EXPECT_THROW(p.connect(), std::runtime_error);
    }
    std::filesystem::remove_all(dir);
}

TEST(CamHelperShell, PeersThatGoAwayNeverEndTheHelper)
{
    // Every write to stdout fails from the start.
    helper::Process p({.close_stdout_pipe = true}); // every bridge line goes to a closed pipe
    Connection callback = callback_connection(p);
    CanonSession s(p);
    // The callback connection is closed while the session stays open, so the shot's events go to a
    // peer that has gone.
    callback.close(); // the senders now write to a connection whose peer has gone
    timed_shot(s.requests, s.session, p.dir() + "/gone", 0);
    EXPECT_TRUE(p.await_err("  Canon: progressCallback 100\n"));

    Connection impatient = p.connect(kCanon);
    impatient.send(request(2));
    // Method 2's reply is written after the client has closed.
    impatient.close(); // the reply goes to a peer that has gone

    // The session's own connection is still served: one camera is listed.
    EXPECT_EQ(camera_list(s.requests).size(), 1u);
    EXPECT_FALSE(p.exited());
    Connection lifeline = p.connect(66);
    // A byte on the lifeline ends the process with status 0, which shows it was still running.
    lifeline.send({0});
    EXPECT_EQ(p.wait_exit(), 0);
}

} // namespace
