// Sessions, shots and downloads of the Canon bridge's helper build: the natives called as the
// helper's request channel calls them, the upcalls arriving as callback messages on a real Canon
// callback connection (a socket pair served by the helper's callback channel).
#include "CanonEdsjnilib.h"
#include "CanonRemote.h"

#include "edsdk_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// Drives shots, downloads and session handling through the bridge natives while reading the
// upcalls the helper's callback channel sends. Each test adds one simulated camera and connects a
// socket pair, serving one end with handleCanonCallback on its own thread. It waits until that
// channel passes messages, then opens a session and makes a temporary directory for downloads.
// Tests read callback messages in order through next, which decodes the message framing and skips
// property events and the set-up's probes. TearDown closes the session, ends the callback thread
// and removes the directory.
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv*, jobject);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_PreCaptureImage(JNIEnv*, jobject, jint, jstring);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoCaptureImage(JNIEnv*, jobject, jint, jstring);
}

namespace {

using ::testing::HasSubstr;

JNIEnv* env() { return GetGlobalEnv(); }

// One callback message: its type byte and the 32-bit values that follow it.
struct Message {
    int type = 0;
    std::vector<int32_t> values;
};

int32_t read_int(int fd)
{
    uint8_t b[4] = {};
    if (recv(fd, b, 4, MSG_WAITALL) != 4)
        throw std::runtime_error("callback connection ended");
    // The four bytes are little-endian, so 01 02 00 00 reads as 513; a short read, including one
    // cut off by the 10-second receive timeout, throws.
    return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

class CanonRemoteShooting : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool started = false;
        if (!started) {
            Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(env(), env());
            started = true;
        }
        edssim_reset();
        // The simulator's number for this camera, used by the sim calls; the bridge's handle for
        // it comes from the camera list.
        camera_number = edssim_add_camera("Canon EOS 50D", 1);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        timeval tv{10, 0};
        // A receive timeout makes a missing message end the test with an error instead of hanging
        // it.
        setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        callback = std::thread(handleCanonCallback, fds[1]);
        // The channel registers its connection on its own thread: probe until a message arrives.
        for (;;) {
            // Each probe is a state event with all values zero; next skips these.
            CanonRemote_handleStateEvent(0, 0, 0);
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 20) == 1)
                break;
        }
        camera = first_camera();
        session = open(camera);
        ASSERT_NE(session, 0);
        char tmpl[] = "/tmp/canon-remote-XXXXXX";
        dir = mkdtemp(tmpl);
    }

    void TearDown() override
    {
        // The session is closed before the callback channel is shut down, so any upcalls from
        // closing still have a connection.
        Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), session);
        char zero = 0;
        send(fds[0], &zero, 1, 0); // ends the callback channel's reading
        close(fds[0]);             // and its client leaves: the channel closes its end
        callback.join();
        std::string cmd = "rm -rf '" + dir + "'";
        std::system(cmd.c_str());
    }

    static jint first_camera()
    {
        RemoteArray* list = Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(env(),
                                                                                       env());
        // Gives 0 when there is no list or it is empty.
        jint camera = list && list->length > 0 ? static_cast<jint*>(list->data)[0] : 0;
        freeIntArray(list);
        return camera;
    }

    static jint open(jint camera)
    {
        return Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(), camera);
    }

    jint capture(const std::string& path)
    {
        return Java_com_brelon_camera_canon_CanonEdsWrapper_DoCaptureImage(
            env(), env(), session, const_cast<char*>(path.c_str()));
    }

    jint precapture(const char* path)
    {
        return Java_com_brelon_camera_canon_CanonEdsWrapper_PreCaptureImage(
            env(), env(), session, const_cast<char*>(path));
    }

    // The next callback message; property events (the camera's own echo of settings) and the
    // set-up's probes are skipped.
    Message next()
    {
        for (;;) {
            Message m;
            EXPECT_EQ(read_int(fds[0]), 0x112233);
            uint8_t type = 0;
            recv(fds[0], &type, 1, MSG_WAITALL);
            m.type = type;
            // After the marker and type byte, type 2 carries four values, type 4 two, and every
            // other type three.
            int count = type == 2 ? 4 : type == 4 ? 2 : 3;
            for (int i = 0; i < count; ++i)
                m.values.push_back(read_int(fds[0]));
            // Type 2 messages are the property events.
            bool probe = m.type == 3 && m.values == std::vector<int32_t>{0, 0, 0};
            if (m.type != 2 && !probe)
                return m;
        }
    }

    // The progress values of one file's download, read after its object event up to the last one.
    std::vector<int32_t> download_progress(int32_t last)
    {
        Message object = next();
        EXPECT_EQ(object.type, 1);
        EXPECT_EQ(object.values[0], session);
        // A download begins with a type 1 event for this session; progress then comes as type 4
        // messages with the percent as the second value.
        EXPECT_EQ(object.values[1], 0x208);
        std::vector<int32_t> percents;
        for (;;) {
            Message m = next();
            EXPECT_EQ(m.type, 4);
            percents.push_back(m.values[1]);
            // If last is never reported, read_int throws once the receive timeout ends the wait.
            if (m.values[1] == last)
                return percents;
        }
    }

    static std::string contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    int fds[2] = {-1, -1};
    std::thread callback;
    int camera_number = 0;
    jint camera = 0;
    jint session = 0;
    std::string dir;
};

TEST_F(CanonRemoteShooting, ImagesGoToTheBasePathWithLowercasedExtensionsAndExactBytes)
{
    // Distinct byte patterns make any dropped, reordered or mixed-up byte show in the comparison.
    std::string raw(70001, '\0'), jpeg(12345, '\0');
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < jpeg.size(); ++i)
        jpeg[i] = static_cast<char>(i * 13 + 1);
    edssim_queue_capture_file(camera_number, "IMG_0001.CR2", raw.data(), raw.size());
    ASSERT_EQ(capture(dir + "/a"), 0);
    download_progress(100);
    edssim_queue_capture_file(camera_number, "img_0002.jpg", jpeg.data(), jpeg.size());
    ASSERT_EQ(capture(dir + "/a"), 0);
    download_progress(100);
    usleep(100000); // the stream is closed just after the last progress report
    // The extension comes from the camera's file name in lower case, so ".CR2" is written as
    // "a.cr2".
    EXPECT_EQ(contents(dir + "/a.cr2"), raw);
    EXPECT_EQ(contents(dir + "/a.jpg"), jpeg);
}

TEST_F(CanonRemoteShooting, RawAndJpegProgressIsSplitInHalves)
{
    // This quality value makes one shot give two downloads, as the two progress reads below
    // expect.
    edssim_set_property(camera_number, kEdsPropID_ImageQuality, kEdsDataType_UInt32, 0x00640013);
    ASSERT_EQ(precapture((dir + "/b").c_str()), 0);
    ASSERT_EQ(capture(dir + "/b"), 0);
    for (int32_t p : download_progress(50))
        EXPECT_TRUE(p >= 0 && p <= 50) << p;
    for (int32_t p : download_progress(100))
        EXPECT_TRUE(p >= 50 && p <= 100) << p;
}

TEST_F(CanonRemoteShooting, AFailedDownloadSendsStateEvent0x305AfterTheObjectEvent)
{
    // File-stream creation fails, so the object event is followed by no progress, only state event
    // 0x305 for the session.
    edssim_fail("EdsCreateFileStreamEx", 0, EDS_ERR_FILE_OPEN_ERROR, 1);
    ASSERT_EQ(capture(dir + "/c"), 0);
    Message object = next();
    EXPECT_EQ(object.type, 1);
    Message state = next();
    EXPECT_EQ(state.type, 3);
    EXPECT_EQ(state.values, (std::vector<int32_t>{session, 0x305, 0}));
}

TEST_F(CanonRemoteShooting, PathsUpTo1013BytesAreTakenAndLongerOrMissingOnesRefused)
{
    std::string ok(1013, 'p');
    ok[0] = '/';
    // A path of 1013 bytes is taken; one more byte, or no path, gives -1 from either shot call.
    EXPECT_EQ(precapture(ok.c_str()), 0);
    EXPECT_EQ(precapture((ok + "q").c_str()), -1);
    EXPECT_EQ(precapture(nullptr), -1);
    EXPECT_EQ(
        Java_com_brelon_camera_canon_CanonEdsWrapper_DoCaptureImage(env(), env(), session, nullptr),
        -1);
}

TEST_F(CanonRemoteShooting, AfterShutdownAndForUnknownHandlesTheShotCallsAnswer0x82)
{
    edssim_raise_state_event(camera_number, kEdsStateEvent_Shutdown, 0);
    Message state = next();
    // The shutdown arrives as state event 0x301 for the session before the shot calls are tried.
    EXPECT_EQ(state.values, (std::vector<int32_t>{session, 0x301, 0}));
    EXPECT_EQ(precapture("/tmp/x"), 0x82);
    EXPECT_EQ(capture("/tmp/x"), 0x82);
    // Handle 0 and a handle never opened are answered with 0x82 as well.
    EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_PreCaptureImage(
                  env(), env(), 0, const_cast<char*>("/tmp/x")),
              0x82);
    EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_PreCaptureImage(
                  env(), env(), 987654, const_cast<char*>("/tmp/x")),
              0x82);
}

TEST_F(CanonRemoteShooting, ALegacyCameraOpensDespiteErrorTwo)
{
    int legacy = edssim_add_camera("Canon EOS 40D", 0);
    RemoteArray* list = Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(env(), env());
    // The 40D was added second, so it is the list's second entry.
    jint ref = static_cast<jint*>(list->data)[1];
    freeIntArray(list);
    edssim_fail("EdsOpenSession", legacy, EDS_ERR_INTERNAL_ERROR, 1);
    jint s = open(ref);
    EXPECT_NE(s, 0);
    edssim_fail("EdsSetCameraStateEventHandler", legacy, EDS_ERR_INVALID_HANDLE, 1);
    // The call log is emptied so the check below sees only the calls made by closing.
    free(edssim_take_call_log());
    // With the event-handler call failing, closing answers that error and the log must show no
    // EdsCloseSession.
    EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), s),
              static_cast<jint>(EDS_ERR_INVALID_HANDLE));
    char* log = edssim_take_call_log();
    EXPECT_THAT(std::string(log), ::testing::Not(HasSubstr("EdsCloseSession")));
    free(log);
}

TEST_F(CanonRemoteShooting, ClosingWhileADownloadRunsNeverTouchesFreedMemory)
{
    // Downloads are slowed so each close lands while one is still running.
    edssim_set_download_step_delay(camera_number, 5000);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(capture(dir + "/d" + std::to_string(i)), 0);
        Message object = next();
        ASSERT_EQ(object.type, 1);
        EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), session),
                  0);
        // The running download finishes with the record it holds.
        for (Message m = next(); m.values[1] != 100; m = next())
            ASSERT_EQ(m.type, 4);
        session = open(first_camera());
        ASSERT_NE(session, 0);
    }
}

TEST_F(CanonRemoteShooting, ACameraUnpluggedDuringADownloadEndsItWithAnErrorAndThenShutsDown)
{
    std::string data(8000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 11 + 3);
    edssim_queue_capture_file(camera_number, "IMG_0001.JPG", data.data(), data.size());
    // Each step of the download waits this long first: the camera is unplugged meanwhile.
    edssim_set_download_step_delay(camera_number, 300000);
    ASSERT_EQ(capture(dir + "/n"), 0);
    EXPECT_EQ(next().type, 1);
    Message first = next();
    ASSERT_EQ(first.type, 4);
    // The first report is 25 percent, so 2000 of the 8000 bytes are written before the camera is
    // removed.
    ASSERT_EQ(first.values[1], 25);
    edssim_remove_camera(camera_number);
    // The unplug ends the download with state event 0x305, followed by the shutdown event 0x301.
    EXPECT_EQ(next().values, (std::vector<int32_t>{session, 0x305, 0}));
    EXPECT_EQ(next().values, (std::vector<int32_t>{session, 0x301, 0}));
    EXPECT_EQ(contents(dir + "/n.jpg"), data.substr(0, 2000)) << "what was written stays";
    // Shot calls after the shutdown answer 0x82, and closing the session answers 0xC1.
    EXPECT_EQ(capture(dir + "/o"), 0x82);
    EXPECT_EQ(Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), session),
              0xC1);
}

} // namespace
