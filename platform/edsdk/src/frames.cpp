// Live-view frames of the simulated cameras: real JPEG images, encoded once per frame size.
#include "sim.h"
#include "edsdk_control.h"
#include "test_card.h"

namespace sim {

namespace {

// How many test-card frames are made when nothing is queued; live view cycles through them.
const int kGeneratedFrames = 4;

} // namespace

SimFrame next_frame(SimCamera* cam)
{
    // Queued frames come first, in order, each used once; only then do the generated frames cycle,
    // the fifth call returning the first again.
    if (!cam->queuedFrames.empty()) {
        auto frame = std::make_shared<const std::vector<uint8_t>>(
            std::move(cam->queuedFrames.front()));
        cam->queuedFrames.erase(cam->queuedFrames.begin());
        return frame;
    }
    // Encoded lazily at the camera's current size; changing the size clears them, so they are
    // rebuilt.
    if (cam->frames.empty()) {
        for (int i = 0; i < kGeneratedFrames; ++i)
            cam->frames.push_back(std::make_shared<const std::vector<uint8_t>>(
                encode_test_card(cam->frameWidth, cam->frameHeight, i)));
    }
    return cam->frames[cam->nextFrame++ % cam->frames.size()];
}

} // namespace sim

extern "C" void edssim_queue_evf_frame(int number, const void* data, EdsUInt32 size)
{
    std::lock_guard<std::recursive_mutex> lock(sim::mutex);
    if (SimCamera* cam = sim::camera_by_number(number)) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Null data queues an empty frame.
        cam->queuedFrames.emplace_back(bytes, bytes + (bytes ? size : 0));
    }
}

extern "C" void edssim_set_evf_frame_size(int number, int width, int height)
{
    std::lock_guard<std::recursive_mutex> lock(sim::mutex);
    SimCamera* cam = sim::camera_by_number(number);
    // Sizes under 8 in either dimension are ignored.
    if (!cam || width < 8 || height < 8)
        return;
    cam->frameWidth = width;
    cam->frameHeight = height;
    cam->frames.clear();
    cam->nextFrame = 0;
}

extern "C" void edssim_set_stale_reads(int number, EdsPropertyID id, int reads)
{
    std::lock_guard<std::recursive_mutex> lock(sim::mutex);
    if (SimCamera* cam = sim::camera_by_number(number)) {
        cam->staleReads[id] = reads;
        // The current value becomes the one stale reads serve, whatever is written afterwards.
        cam->oldValues[id] = cam->properties[id].data;
    }
}
