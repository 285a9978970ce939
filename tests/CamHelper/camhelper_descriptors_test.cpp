// CamHelper keeps its descriptors: a callback connection is closed once its client has closed it,
// whether or not a newer one has replaced it, and the senders never write to it again; at the
// descriptor limit the server waits quietly and serves again once a descriptor comes free.
#include "channel_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <memory>

namespace {

using clients::call;
using clients::kCanon;
using clients::kNikon;
using clients::kVideo;
using clients::Request;
using wire::Connection;
using wire::hex;

// A request that makes the helper send at least one message on the kind's callback connection (its
// reply checked whole): a timed shot for Canon (its object event) and Nikon (its progress), an
// averaged capture of two frames for video capture (its progress). Set up on a request connection
// of its own.
std::function<void()> message_raiser(const helper::Process& p, int callback_module)
{
    std::string shot = p.dir() + "/shot";
    if (callback_module == 11) {
        auto s = std::make_shared<clients::CanonSession>(p);
        return [s, shot] {
            call(s->requests, Request(kCanon, 24).i(s->session).s(shot).l(0));
            EXPECT_EQ(s->requests.read_int(), 0);
        };
    }
    if (callback_module == 21) {
        auto n = std::make_shared<clients::NikonCamera>(p);
        return [n, shot] {
            call(n->requests, Request(kNikon, 20).l(n->camera).s(shot).l(clients::now_micros()));
            EXPECT_EQ(n->requests.read_int(), 0);
        };
    }
    auto c = std::make_shared<Connection>(p.connect(kVideo));
    int64_t camera = clients::select_video_camera(*c, 0);
    EXPECT_FALSE(clients::await_video_frame(*c, camera).empty());
    return [c, camera] {
        call(*c, Request(kVideo, 11).l(camera).i(2).i(64).i(48));
        EXPECT_EQ(c->read_int_array().size(), 64u * 48u);
    };
}

// Reads what arrives until nothing more comes for a while.
void drain(const Connection& c)
{
    while (!c.silent_for(300)) {
        uint8_t b[4096];
        if (::recv(c.fd(), b, sizeof b, 0) <= 0)
            return;
    }
}

// The start of a callback message arrives (after whatever came before was drained).
void expect_message(const Connection& c)
{
    EXPECT_EQ(hex(c.read(4)), "33 22 11 00") << "a callback message";
    drain(c);
}

// After the last callback connection has gone, the messages raised go nowhere: a request
// connection made now (which may well get the descriptor number of a callback connection just
// closed) receives its own answer and nothing else.
void expect_no_stray_bytes(const helper::Process& p, const std::function<void()>& raise)
{
    Connection probe = p.connect(kVideo);
    call(probe, Request(kVideo, 1));
    EXPECT_EQ(probe.read_int(), 0);
    raise();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    call(probe, Request(kVideo, 3));
    EXPECT_EQ(probe.read_int(), 1);
    EXPECT_TRUE(probe.silent_for(300)) << "nothing but the replies";
}

TEST(CamHelperDescriptors, CallbackConnectionsClosedByTheirClientsAreClosedReplacedOrNot)
{
    for (int module : {11, 21, 41}) {
        for (bool replaced : {false, true}) {
            SCOPED_TRACE(testing::Message() << "module " << module
                                            << (replaced ? ", replaced" : ", closed"));
            helper::Process p;
            std::function<void()> raise = message_raiser(p, module);
            // Once first, with no callback connection: what the process makes at its first event
            // (and keeps) is there before the count.
            raise();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const int baseline = p.descriptors();
            const std::string before = p.descriptor_list();
            SCOPED_TRACE("descriptors before: " + before);
            if (replaced) {
                Connection first = p.connect_callback(module);
                Connection second = p.connect_callback(module);
                EXPECT_TRUE(p.await_descriptors(baseline + 2));
                raise();
                expect_message(second);
                EXPECT_TRUE(first.silent_for(100)) << "replaced: it hears nothing more";
                first.close();
                EXPECT_TRUE(p.await_descriptors(baseline + 1)) << p.descriptors();
                raise();
                expect_message(second); // still the kind's callback connection
                second.close();
            } else {
                Connection only = p.connect_callback(module);
                EXPECT_TRUE(p.await_descriptors(baseline + 1));
                raise();
                expect_message(only);
                only.close();
            }
            EXPECT_TRUE(p.await_descriptors(baseline))
                << baseline << " before, now: " << p.descriptor_list();
            expect_no_stray_bytes(p, raise);
            EXPECT_TRUE(p.await_descriptors(baseline)) << "the probe gone too";
        }
    }
}

TEST(CamHelperDescriptors, TheSoftDescriptorLimitIsRaisedToTheHardOneAtStartUp)
{
    rlimit mine{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
    rlimit lowered = mine;
    lowered.rlim_cur = std::min<rlim_t>(64, mine.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    helper::Process p; // inherits the lowered soft limit
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
    rlimit theirs{};
    ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
    EXPECT_EQ(theirs.rlim_cur, mine.rlim_max);
}

// With every descriptor in use, connections wait in the listener's queue: the server neither
// spins nor floods its log, and once clients leave it serves the one that waited.
TEST(CamHelperDescriptors, AtTheDescriptorLimitTheServerWaitsQuietlyAndServesOnceOneIsFree)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory before a vptr check):
    // at the limit they cannot, report a false "invalid vptr" and end the helper. The unsanitized
    // build runs this case.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    helper::Process p;
    {
        Connection warm = p.connect(kVideo); // the capture stand-in set up
        call(warm, Request(kVideo, 3));
        EXPECT_EQ(warm.read_int(), 1);
    }
    const int baseline = p.descriptors();
    rlimit limit{};
    ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(baseline + 8);
    ASSERT_EQ(prlimit(p.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<Connection> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(p.connect(41));
    ASSERT_TRUE(p.await_err("ERROR on accept\n"));
    Connection waiting = p.connect(kVideo);
    waiting.send(Request(kVideo, 3).bytes());

    const long before = p.cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = p.cpu_ticks() - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU time over 2 s, in ticks: it waits";
    EXPECT_TRUE(waiting.silent_for(0)) << "no descriptor for it yet; the helper said:\n" << p.err();
    std::string err = p.err();
    EXPECT_EQ(helper::count(err, "ERROR on accept\n"), 1u) << "one line for the episode";
    EXPECT_LT(err.size(), 8192u);

    held.clear(); // the clients leave: their callback connections close
    EXPECT_EQ(hex(waiting.read(8, 10000)), "28 03 28 03 01 00 00 00");
    Connection fresh = p.connect(kVideo);
    call(fresh, Request(kVideo, 3));
    EXPECT_EQ(fresh.read_int(), 1);
    EXPECT_FALSE(p.exited());
}

// Started with few descriptors and flooded with connections from the moment it listens (the
// clients try to connect before it has even started), the helper has already made what its event
// loop needs: it lives through the flood, logging the accepts that fail, and serves once the flood
// has gone. The flood races the start-up, so the case runs several times; that the loop's wake-up
// exists when the first connection is taken shows the order whatever the race does.
TEST(CamHelperDescriptors, FloodedFromItsFirstMomentUnderATightLimitItLivesAndServesAfterwards)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers need descriptors of their own (see above)";
#endif
    const int kRuns = 5;
    const size_t kFlood = 40; // more than the limit, fewer than the listener's queue holds
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        helper::Options options;
        options.descriptor_limit = 16;
        options.wait_for_server = false;
        helper::Process p(options);
        std::vector<Connection> flood;
        std::string listening; // what the helper held when it first took a connection
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (flood.size() < kFlood && !p.exited() &&
               std::chrono::steady_clock::now() < deadline) {
            try {
                flood.push_back(p.connect());
                if (flood.size() == 1)
                    listening = p.descriptor_list();
            } catch (const std::runtime_error&) {
                std::this_thread::yield(); // not listening yet
            }
        }
        ASSERT_EQ(flood.size(), kFlood) << p.err();
        // GLib's wake-up of the main context is an eventfd: made before the server listened.
        EXPECT_NE(listening.find("anon_inode:[eventfd]"), std::string::npos) << listening;
        EXPECT_TRUE(p.await_err("ERROR on accept\n")) << "the limit was reached:\n" << p.err();
        flood.clear();
        Connection fresh = p.connect(kVideo);
        call(fresh, Request(kVideo, 3));
        EXPECT_EQ(fresh.read_int(), 1);
        EXPECT_FALSE(p.exited()) << p.err();
        EXPECT_EQ(p.err().find("GLib"), std::string::npos) << p.err();
    }
}

} // namespace
