// Frame read and averaged capture of the capture bridge (its helper build, over the capture
// stand-in) at 1920 x 1080, each per frame as a ratio to one memcpy of a frame measured in the
// same run. The averaged capture waits for every new frame by polling (0.05 s sleeps), so its wall
// time per frame shows the waiting; its thread's CPU time per frame shows the work.
//
//   qtkitcapture_bench [reads (200)] [frames averaged (120)]
#include "jni.h"
#include "qtkitcapture/capture_control.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#define NATIVE(name) Java_com_brelon_camera_qtkit_QTKitCapture_##name

extern "C" {
jlong NATIVE(DoSelectCamera)(JNIEnv*, jobject, jint);
void NATIVE(ReleaseCamera)(JNIEnv*, jobject, jlong);
jint NATIVE(GetImageWidth)(JNIEnv*, jobject, jlong);
jintArray NATIVE(GetImageData)(JNIEnv*, jobject, jlong);
jintArray NATIVE(CaptureImage)(JNIEnv*, jobject, jlong, jint, jint, jint);
}

namespace {

const int kWidth = 1920;
const int kHeight = 1080;
const size_t kFrameBytes = size_t{4} * kWidth * kHeight;

double now_wall()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double now_thread_cpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Median seconds of one run of `work`, over `runs` runs.
template <class F> double median_of(int runs, F work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double start = now_wall();
        work();
        times.push_back(now_wall() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int reads = argc > 1 ? std::atoi(argv[1]) : 200;
    int averaged = argc > 2 ? std::atoi(argv[2]) : 120; // frames of the averaged capture
    JNIEnv* env = GetGlobalEnv();
    qtcapsim_reset();
    qtcapsim_add_device("video", "Bench camera", kWidth, kHeight, 60);
    jlong camera = NATIVE(DoSelectCamera)(env, env, 0);
    if (camera == 0) {
        std::fprintf(stderr, "no camera\n");
        return 1;
    }
    for (int i = 0; i < 500 && !NATIVE(GetImageData)(env, env, camera); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (NATIVE(GetImageWidth)(env, env, camera) != kWidth) {
        std::fprintf(stderr, "no frame of %d x %d\n", kWidth, kHeight);
        return 1;
    }

    std::vector<char> from(kFrameBytes, 1), to(kFrameBytes, 0);
    auto copy = [&] {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        asm volatile("" ::"r"(to.data()) : "memory");
    };
    copy();
    double memcpy_s = median_of(reads, copy);
    double read_s = median_of(reads, [&] { NATIVE(GetImageData)(env, env, camera); });

    double wall = now_wall();
    double cpu = now_thread_cpu();
    RemoteArray* average = NATIVE(CaptureImage)(env, env, camera, averaged, kWidth, kHeight);
    double capture_wall = (now_wall() - wall) / averaged;
    double capture_cpu = (now_thread_cpu() - cpu) / averaged;
    if (!average) {
        std::fprintf(stderr, "the averaged capture failed\n");
        return 1;
    }
    freeIntArray(average);
    NATIVE(ReleaseCamera)(env, env, camera);

    std::printf("frame %d x %d (%zu bytes)\n", kWidth, kHeight, kFrameBytes);
    std::printf("%-44s %10.3f ms\n", "one memcpy of a frame (median)", memcpy_s * 1e3);
    std::printf("%-44s %10.3f ms  ratio %6.2f\n", "frame read (median)", read_s * 1e3,
                read_s / memcpy_s);
    char label[64];
    std::snprintf(label, sizeof label, "averaged capture of %d, per frame (wall)", averaged);
    std::printf("%-44s %10.3f ms  ratio %6.2f\n", label, capture_wall * 1e3,
                capture_wall / memcpy_s);
    std::snprintf(label, sizeof label, "averaged capture of %d, per frame (CPU)", averaged);
    std::printf("%-44s %10.3f ms  ratio %6.2f\n", label, capture_cpu * 1e3,
                capture_cpu / memcpy_s);
    return 0;
}
