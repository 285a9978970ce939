// The natives of the capture bridge's helper build, called as the helper's request channel calls
// them (the remote environment as environment and object), and what the tests share.
#pragma once

#include "QTKitRemote.h"
#include "jni.h"
#include "qtkitcapture/capture_control.h"
#include "served_channel.h"

#include <chrono>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#define NATIVE(name) Java_com_brelon_camera_qtkit_QTKitCapture_##name

extern "C" {
jint NATIVE(Initialize)(JNIEnv*, jobject);
void NATIVE(Terminate)(JNIEnv*, jobject);
jint NATIVE(GetCameraCount)(JNIEnv*, jobject);
jstring NATIVE(GetCameraName)(JNIEnv*, jobject, jint);
jlong NATIVE(DoSelectCamera)(JNIEnv*, jobject, jint);
void NATIVE(ReleaseCamera)(JNIEnv*, jobject, jlong);
void NATIVE(SetImageDimensions)(JNIEnv*, jobject, jlong, jint, jint);
jint NATIVE(GetImageWidth)(JNIEnv*, jobject, jlong);
jint NATIVE(GetImageHeight)(JNIEnv*, jobject, jlong);
void NATIVE(SetNoiseReduction)(JNIEnv*, jobject, jlong, jboolean);
jintArray NATIVE(GetImageData)(JNIEnv*, jobject, jlong);
jintArray NATIVE(CaptureImage)(JNIEnv*, jobject, jlong, jint, jint, jint);
}

namespace capture_test {

inline JNIEnv* env() { return GetGlobalEnv(); }

inline jint count() { return NATIVE(GetCameraCount)(env(), env()); }
inline jlong select(jint index) { return NATIVE(DoSelectCamera)(env(), env(), index); }
inline void release(jlong camera) { NATIVE(ReleaseCamera)(env(), env(), camera); }
inline void set_size(jlong camera, jint w, jint h)
{
    NATIVE(SetImageDimensions)(env(), env(), camera, w, h);
}
inline jint width(jlong camera) { return NATIVE(GetImageWidth)(env(), env(), camera); }
inline jint height(jlong camera) { return NATIVE(GetImageHeight)(env(), env(), camera); }
// The camera's own array (not to be freed), or null.
inline RemoteArray* read(jlong camera) { return NATIVE(GetImageData)(env(), env(), camera); }

// The name, or nothing for an absent string.
inline std::optional<std::string> name(jint index)
{
    char* text = NATIVE(GetCameraName)(env(), env(), index);
    if (!text)
        return std::nullopt;
    std::string copy = text;
    std::free(text);
    return copy;
}

// A capture's pixels, or nothing for null; the array is freed as the channel frees it.
inline std::optional<std::vector<uint32_t>> capture(jlong camera, jint frames, jint w, jint h)
{
    RemoteArray* array = NATIVE(CaptureImage)(env(), env(), camera, frames, w, h);
    if (!array)
        return std::nullopt;
    auto* data = static_cast<uint32_t*>(array->data);
    std::vector<uint32_t> pixels(data, data + array->length);
    freeIntArray(array);
    return pixels;
}

inline std::vector<uint32_t> pixels_of(const RemoteArray* array)
{
    auto* data = static_cast<const uint32_t*>(array->data);
    return {data, data + array->length};
}

// A heap text of the stand-in or the senders as a string; the text is freed.
inline std::string take(char* text)
{
    std::string copy = text ? text : "";
    std::free(text);
    return copy;
}

// The video capture callback connection, served in this process, and read on a thread of its own
// (a socket pair holds only so many small messages). `take` answers the messages that have arrived,
// one line each ("status 7", "progress 25"): the senders write on the calling thread, so every
// message of a call that has returned is on its way, and `take` waits until no more come.
struct Callbacks {
    Callbacks()
    {
        wire::await_callback_connection(
            served.client, [] { QTKitRemote_handleStatusEvent(-1); },
            [](const wire::Connection& c) { wire::read_video_message(c); });
        reader = std::thread([this] {
            try {
                for (;;) {
                    wire::Message m = wire::read_video_message(served.client, 3600000);
                    std::lock_guard<std::mutex> lock(mutex);
                    lines += (m.type == 3 ? "status " : "progress ") + std::to_string(m.values[0]) +
                        "\n";
                }
            } catch (const std::exception&) {
                // The connection has ended.
            }
        });
    }
    ~Callbacks()
    {
        shutdown(served.client.fd(), SHUT_RDWR);
        reader.join();
    }
    std::string take() const
    {
        size_t seen = std::string::npos;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::lock_guard<std::mutex> lock(mutex);
            if (lines.size() == seen) {
                std::string taken;
                taken.swap(lines);
                return taken;
            }
            seen = lines.size();
        }
    }
    wire::Served served{handleQTKitCallback};
    mutable std::mutex mutex;
    mutable std::string lines;
    std::thread reader;
};

// Reads frames until one of the size comes (10 s at most); null when none did.
inline RemoteArray* await_frame(jlong camera, jint w, jint h)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        RemoteArray* array = read(camera);
        if (array && width(camera) == w && height(camera) == h && array->length == w * h)
            return array;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

// The number of the first pattern pixel's frame (mod 256), and whether every pixel is the
// pattern of that frame.
inline int frame_number(const std::vector<uint32_t>& pixels) { return (pixels[0] >> 16) & 0xFF; }

inline bool is_pattern(const std::vector<uint32_t>& pixels, int w, int h, int alpha)
{
    if (pixels.size() != static_cast<size_t>(w) * h)
        return false;
    int n = frame_number(pixels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (pixels[y * w + x] != qtcapsim_pattern_pixel(n, x, y, alpha))
                return false;
    return true;
}

} // namespace capture_test
