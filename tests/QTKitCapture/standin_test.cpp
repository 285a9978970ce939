// The capture stand-in on its own: the scenario file other processes name, and what its output
// delivers.
#include "qtkitcapture/capture.h"
#include "qtkitcapture/capture_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace qtcapture;

// Each device's display name, (missing) for a null entry, or the single entry (no list) when
// inputDevices answers null.
std::vector<std::string> names()
{
    std::vector<std::string> list;
    auto devices = QTCaptureDevice::inputDevices();
    if (!devices)
        return {"(no list)"};
    for (const auto& d : *devices)
        list.push_back(d ? d->localizedDisplayName() : "(missing)");
    return list;
}

// Keeps the latest frame's size and bytes per row.
struct Sink : QTCaptureDecompressedVideoOutputDelegate {
    // Guards the three sizes, which each delivered frame writes and the test reads; frames is
    // atomic and read without it.
    std::mutex mutex;
    size_t width = 0, height = 0, bytesPerRow = 0;
    std::atomic<int> frames{0};
    void captureOutputDidOutputVideoFrame(QTCaptureDecompressedVideoOutput*, CVImageBufferRef frame,
                                          const void*, QTCaptureConnection*) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        width = CVPixelBufferGetWidth(frame);
        height = CVPixelBufferGetHeight(frame);
        bytesPerRow = CVPixelBufferGetBytesPerRow(frame);
        frames.fetch_add(1);
    }
};

// Each test runs in a process of its own, so the first use reads the environment's scenario.
TEST(CaptureStandIn, TheScenarioFileNamedByTheEnvironmentSetsTheDevicesUp)
{
    // The scenario has a sound device, a missing entry, and a muxed device whose padding line
    // follows it.
    std::string path = testing::TempDir() + "capture-scenario.txt";
    std::ofstream(path) << "# two devices and a gap\n"
                           "device sound 0 0 0 Line In\n"
                           "missing\n"
                           "device muxed 720 480 25 DV Camcorder\n"
                           "padding 8\n";
    setenv("QTKIT_CAPTURE_SIM_SCENARIO", path.c_str(), 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"Line In", "(missing)", "DV Camcorder"}));
    // Rejected text: camera is no kind the loader knows, and padding needs a device before it.
    EXPECT_FALSE(qtcapsim_load_scenario_text("device camera 1 1 1 Unknown kind"));
    EXPECT_FALSE(qtcapsim_load_scenario_text("padding 8")) << "no device to pad";
    // nolist makes inputDevices answer null.
    EXPECT_TRUE(qtcapsim_load_scenario_text("nolist"));
    EXPECT_EQ(names(), std::vector<std::string>{"(no list)"});
}

TEST(CaptureStandIn, WithoutAScenarioThereIsOneBuiltInISight)
{
    // With the variable unset, the list falls back to one device that has video and no sound.
    unsetenv("QTKIT_CAPTURE_SIM_SCENARIO");
    EXPECT_EQ(names(), std::vector<std::string>{"Built-in iSight"});
    auto devices = QTCaptureDevice::inputDevices();
    EXPECT_TRUE((*devices)[0]->hasMediaType(QTMediaTypeVideo));
    EXPECT_FALSE((*devices)[0]->hasMediaType(QTMediaTypeSound));
}

TEST(CaptureStandIn, FramesComeAtTheSizeLastAskedForWithPaddedRows)
{
    qtcapsim_reset();
    int device = qtcapsim_add_device("video", "Cam", 101, 20, 200);
    qtcapsim_set_row_padding(device, 8);
    // The reset and the one added device make this index 0.
    auto camera = (*QTCaptureDevice::inputDevices())[0];
    auto input = std::make_shared<QTCaptureDeviceInput>(camera);
    // Connections are enabled before the input is added to the session.
    for (const auto& c : input->connections())
        c->setEnabled(true);
    auto output = std::make_shared<QTCaptureDecompressedVideoOutput>();
    auto sink = std::make_shared<Sink>();
    output->setDelegate(sink);
    QTCaptureSession session;
    ASSERT_TRUE(session.addInput(input, nullptr));
    ASSERT_TRUE(session.addOutput(output, nullptr));
    session.startRunning();
    ASSERT_TRUE(session.isRunning());

    // Polls the sink up to 1000 times at 5 ms, 5 s in all, for a frame of the given size. It
    // answers that frame's bytes per row, or 0 if none came.
    auto await = [&](size_t w, size_t h) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(sink->mutex);
                if (sink->width == w && sink->height == h)
                    return sink->bytesPerRow;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return size_t{0};
    };
    // 101 pixels of 4 bytes are 404 bytes, rounded up to 416, the next multiple of 16, plus 8
    // bytes of padding: 424.
    EXPECT_EQ(await(101, 20), 416u + 8u) << "the device's own size, rows of 16-byte multiples";
    output->setPixelBufferAttributes({64.0, 48.0, k32BGRAPixelFormat});
    // 64 x 4 = 256 is already a multiple of 16.
    EXPECT_EQ(await(64, 48), 256u + 8u);
    output->setPixelBufferAttributes({5000.0, -3.0, k32BGRAPixelFormat});
    // Width 5000 is capped to 4096, 16,384 bytes a row, and height -3 falls back to the device's
    // 20.
    EXPECT_EQ(await(4096, 20), 16384u + 8u) << "sides above 4096 capped, others the device's";
    session.stopRunning();
    EXPECT_FALSE(session.isRunning());
    // The count taken after the stop must not move during the next 50 ms.
    int frames = sink->frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink->frames.load(), frames) << "nothing is delivered after the stop";
    // No frame buffer is left alive after the stop.
    EXPECT_EQ(qtcapsim_live_buffers(), 0);
}

} // namespace
