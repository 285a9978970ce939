// The simulated capture devices behind the stand-in, shared by the QTKit classes (capture.cpp) and
// the control interface (sim.cpp).
#pragma once

#include "qtkitcapture/capture.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qtcapture {

struct SimDevice {
    int number = 0;
    std::string name;
    std::string kind; // video, muxed, sound, none
    int width = 0;
    int height = 0;
    double fps = 30;
    std::atomic<int> padding{0};
    std::atomic<int> alpha{255};
    std::atomic<bool> paced{false};
    std::atomic<int> openResult{0}; // 0 opens, 1 refuses, 2 opens with an error object
    std::atomic<bool> failAddInput{false};
    std::atomic<bool> failAddOutput{false};
    std::atomic<int> failLocks{0};
    std::atomic<int> framesDelivered{0};

    std::mutex mutex; // guards the two below
    std::weak_ptr<QTCaptureDecompressedVideoOutput> latestOutput;
    std::weak_ptr<QTCaptureDeviceInput> latestInput;
};

// The media types of a device kind.
std::vector<std::string> media_types_of(const std::string& kind);

// The devices in list order (null entries for missing ones), and whether there is a list at all.
std::shared_ptr<const std::vector<std::shared_ptr<SimDevice>>> sim_devices(bool* has_list);

// Counters the control interface reports.
extern std::atomic<int> g_running_sessions;
extern std::atomic<int> g_live_buffers;

// A new pixel buffer of frame n for the device, with its pattern drawn.
CVPixelBufferRef make_frame(const std::shared_ptr<SimDevice>& device, int width, int height,
                            int frame);
// True once the buffer's base address has been locked.
bool frame_was_read(CVPixelBufferRef buffer);

// Records a message of the system log for qtcapsim_take_system_log.
void record_system_log(const std::string& message);

} // namespace qtcapture
