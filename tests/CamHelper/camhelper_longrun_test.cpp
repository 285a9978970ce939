// A long-running helper keeps flat memory and descriptors: 100,000 requests mixed over the four
// request channels (Canon, Nikon, video capture, export settings), with callback connections
// opened and closed along the way, leave it holding no more memory after the last than after the
// first 20,000, and the same descriptors. (Canon's camera list is left out: each call holds camera
// references that the application releases itself.)
//
// CAMHELPER_LONGRUN_REQUESTS sets another number of requests (a multiple of 100, at least 500).
#include "channel_clients.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using clients::kCanon;
using clients::kNikon;
using clients::kVideo;
using clients::Request;
using wire::Bytes;
using wire::Connection;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// How a reply's payload is laid out, so that a pipelined reply can be read past.
enum class Payload { None, Int, Long, Byte, String, IntArray, ByteArray, StringArray };

struct Call {
    Request request;
    Payload payload;
};

void read_reply(const Connection& c, const Call& call)
{
    Bytes head = c.read(4);
    Bytes expected{call.request.marker(), call.request.method(), call.request.marker(),
                   call.request.method()};
    if (head != expected)
        throw std::runtime_error("frames out of step at method " +
                                 std::to_string(call.request.method()));
    switch (call.payload) {
    case Payload::None:
        break;
    case Payload::Int:
        c.read(4);
        break;
    case Payload::Long:
        c.read(8);
        break;
    case Payload::Byte:
        c.read(1);
        break;
    case Payload::String:
    case Payload::ByteArray:
        c.read(static_cast<size_t>(c.read_int()));
        break;
    case Payload::IntArray:
        c.read(4 * static_cast<size_t>(c.read_int()));
        break;
    case Payload::StringArray:
        for (int32_t n = c.read_int(); n > 0; --n)
            c.read(static_cast<size_t>(c.read_int()));
        break;
    }
}

// A batch of calls on one connection: sent in one go, then every reply read.
struct Batch {
    const Connection* connection;
    std::vector<Call> calls;
    Bytes bytes;
    void add(Call call, int times)
    {
        Bytes one = call.request.bytes();
        for (int i = 0; i < times; ++i) {
            bytes.insert(bytes.end(), one.begin(), one.end());
            calls.push_back(call);
        }
    }
    void send() const { connection->send(bytes); }
    void read() const
    {
        for (const Call& call : calls)
            read_reply(*connection, call);
    }
};

// One export-settings request for no movie, on a connection of its own: answered 30 1 0.
void export_settings(const helper::Process& p)
{
    Connection c = p.connect(30);
    Bytes b{1};
    for (int i = 0; i < 3; ++i)
        wire::put_string(b, i == 2 ? p.dir() + "/no-movie.mov" : p.dir() + "/settings");
    b.push_back(1);
    c.send(b);
    if (c.read(3) != Bytes{30, 1, 0})
        throw std::runtime_error("export settings not answered 30 1 0");
}

int requests_to_make()
{
    const char* text = std::getenv("CAMHELPER_LONGRUN_REQUESTS");
    int n = text ? std::atoi(text) : 100000;
    return std::max(500, n / 100 * 100);
}

TEST(CamHelperLongRun, MemoryAndDescriptorsStayFlatOverAHundredThousandMixedRequests)
{
    helper::Options options;
    options.capture_scenario = "device video 160 120 100 Cam\n";
    helper::Process p(options);
    clients::CanonSession canon(p);
    canon.start_live_view(canon.session);
    clients::NikonCamera nikon(p);
    clients::call(nikon.requests, Request(kNikon, 11).l(nikon.camera).b(1));
    nikon.requests.read(1);
    Connection video = p.connect(kVideo);
    int64_t camera = clients::select_video_camera(video, 0);
    ASSERT_FALSE(clients::await_video_frame(video, camera).empty());

    const int32_t session = canon.session;
    const int32_t kImageQuality = 0x100, kExposureMode = 0x8111;
    Batch canon_batch{&canon.requests, {}, {}};
    canon_batch.add({Request(kCanon, 13).i(session), Payload::ByteArray}, 10);
    canon_batch.add({Request(kCanon, 16).i(session).i(kImageQuality), Payload::Int}, 6);
    canon_batch.add({Request(kCanon, 17).i(session).i(kImageQuality), Payload::IntArray}, 6);
    canon_batch.add({Request(kCanon, 5).i(canon.camera), Payload::String}, 6);
    canon_batch.add({Request(kCanon, 12).i(session), Payload::String}, 6);
    canon_batch.add({Request(kCanon, 18), Payload::None}, 6);
    Batch nikon_batch{&nikon.requests, {}, {}};
    nikon_batch.add({Request(kNikon, 13).l(nikon.camera), Payload::ByteArray}, 8);
    nikon_batch.add({Request(kNikon, 7).l(nikon.camera).i(kExposureMode), Payload::Int}, 6);
    nikon_batch.add({Request(kNikon, 6).l(nikon.camera).i(kExposureMode), Payload::StringArray},
                    6);
    nikon_batch.add({Request(kNikon, 9).l(nikon.camera), Payload::Int}, 4);
    nikon_batch.add({Request(kNikon, 12).l(nikon.camera), Payload::Byte}, 3);
    nikon_batch.add({Request(kNikon, 16).l(nikon.camera), Payload::Int}, 3);
    Batch video_batch{&video, {}, {}};
    video_batch.add({Request(kVideo, 10).l(camera), Payload::IntArray}, 10);
    video_batch.add({Request(kVideo, 8).l(camera), Payload::Int}, 6);
    video_batch.add({Request(kVideo, 9).l(camera), Payload::Int}, 6);
    video_batch.add({Request(kVideo, 4).i(0), Payload::String}, 4);
    video_batch.add({Request(kVideo, 3), Payload::Int}, 3);
    // With one export-settings request: a hundred requests a round.
    ASSERT_EQ(canon_batch.calls.size() + nikon_batch.calls.size() + video_batch.calls.size(), 99u);
    Batch capture{&video, {}, {}}; // now and then an averaged capture of two frames
    capture.add({Request(kVideo, 11).l(camera).i(2).i(160).i(120), Payload::IntArray}, 1);

    const int rounds = requests_to_make() / 100;
    const int measured_from = rounds / 5;
    long resident_then = 0;
    int descriptors_then = 0;
    std::vector<Connection> callbacks;
    for (int round = 1; round <= rounds; ++round) {
        for (const Batch* b : {&canon_batch, &nikon_batch, &video_batch})
            b->send();
        export_settings(p);
        for (const Batch* b : {&canon_batch, &nikon_batch, &video_batch})
            b->read();
        if (round % 50 == 0) {
            callbacks.clear(); // the clients of the last ones leave
            for (int module : {11, 21, 41})
                callbacks.push_back(p.connect(module));
            capture.send();
            capture.read();
        }
        if (round == measured_from || round == rounds) {
            callbacks.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (round == measured_from) {
                resident_then = p.resident_kb();
                descriptors_then = p.descriptors();
            }
        }
    }
    const long resident_now = p.resident_kb();
    RecordProperty("resident_kb_after_fifth", std::to_string(resident_then));
    RecordProperty("resident_kb_at_end", std::to_string(resident_now));
    EXPECT_TRUE(p.await_descriptors(descriptors_then)) << p.descriptors() << " descriptors, "
                                                       << descriptors_then << " then";
    // A record kept per call (a log line, an entry) shows as megabytes over 80,000 requests; the
    // allocator's own settling as tens of kilobytes. A sanitized helper keeps freed memory and
    // records of every thread it has run (each export-settings connection runs one) for a while:
    // its resident memory says little of the helper's own, which the unsanitized build measures.
    if (!kSanitized) {
        EXPECT_LT(resident_now - resident_then, 1024 + resident_then / 100)
            << "resident kB after " << measured_from * 100 << " requests: " << resident_then
            << ", after " << rounds * 100 << ": " << resident_now;
    }
    EXPECT_FALSE(p.exited());
}

} // namespace
