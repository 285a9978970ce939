// libFuzzer target: arbitrary bytes as everything a client sends on one connection of a channel
// (FUZZ_CHANNEL names its entry point), served in this process against the stand-ins. Whatever the
// bytes ask, the channel must read them to their end, answer without touching freed or foreign
// memory, and end. Handles the bytes happen to open are closed after each input, so that cameras
// and sessions do not pile up from one input to the next.
#include "CamHelper.h"
#include "CanonRemote.h"
#include "QTKitRemote.h"
#include "QuickTimeRemote.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" {
jint Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject);
jintArray Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv*, jobject);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv*, jobject, jint);
jint Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject, jint);
jlong Java_com_brelon_camera_qtkit_QTKitCapture_DoSelectCamera(JNIEnv*, jobject, jint);
void Java_com_brelon_camera_qtkit_QTKitCapture_ReleaseCamera(JNIEnv*, jobject, jlong);
}

namespace {

JNIEnv* env() { return GetGlobalEnv(); }

// Handles are issued in sequence: a new one shows how far the input's own got, and every handle
// after the last one seen and up to it is closed.
jint gCanonSeen = 0;
jlong gVideoSeen = 0;

void close_canon_sessions()
{
    jintArray cameras = Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(env(), env());
    if (cameras && cameras->length > 0) {
        jint camera = static_cast<jint*>(cameras->data)[0];
        jint last = Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(env(), env(), camera);
        for (jint h = gCanonSeen + 1; last > gCanonSeen && h <= last; ++h)
            Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(env(), env(), h);
        if (last > gCanonSeen)
            gCanonSeen = last;
    }
    freeIntArray(cameras);
}

void release_video_cameras()
{
    jlong last = Java_com_brelon_camera_qtkit_QTKitCapture_DoSelectCamera(env(), env(), 0);
    for (jlong h = gVideoSeen + 1; last > gVideoSeen && h <= last; ++h)
        Java_com_brelon_camera_qtkit_QTKitCapture_ReleaseCamera(env(), env(), h);
    if (last > gVideoSeen)
        gVideoSeen = last;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The stand-ins' devices: one Canon camera; one quick video device, so that captures and size
    // switches find their frames at once.
    char dir[] = "/tmp/camhelper-fuzz-XXXXXX";
    std::string base = mkdtemp(dir);
    std::string canon = base + "/canon.txt", video = base + "/video.txt";
    FILE* f = std::fopen(canon.c_str(), "w");
    std::fputs("camera 1 Canon EOS 50D\nsettings\n", f);
    std::fclose(f);
    f = std::fopen(video.c_str(), "w");
    std::fputs("device video 64 48 1000 Cam\n", f);
    std::fclose(f);
    setenv("EDSDK_SIM_SCENARIO", canon.c_str(), 1);
    setenv("QTKIT_CAPTURE_SIM_SCENARIO", video.c_str(), 1);
    // The bridge's lines and the channels' would drown the fuzzer's own.
    if (!std::getenv("CAMHELPER_FUZZ_LOG")) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(env(), env());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    // The whole request stream is there before the channel starts, then its end; the channel's
    // end never blocks, so replies that nobody reads are dropped instead of filling the pair.
    int big = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    FUZZ_CHANNEL(fds[1]); // closes its end
    close(fds[0]);
    close_canon_sessions();
    release_video_cameras();
    return 0;
}
