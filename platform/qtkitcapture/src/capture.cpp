// The QTKit capture classes and Core Video pixel buffers of the stand-in.
#include "qtkitcapture/capture_control.h"
#include "sim.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

// One frame: a malloc'd pixel block whose single starting reference belongs to its creator. locks
// counts base-address locks not yet unlocked, wasLocked records that any lock ever succeeded (how
// a paced device tells the frame was read), and device supplies the lock faults.
struct CVBufferObject {
    std::atomic<int> refs{1};
    size_t width = 0;
    size_t height = 0;
    size_t bytesPerRow = 0;
    uint8_t* data = nullptr;
    std::shared_ptr<qtcapture::SimDevice> device;
    std::atomic<int> locks{0};
    std::atomic<bool> wasLocked{false};
};

CVBufferRef CVBufferRetain(CVBufferRef buffer)
{
    if (buffer)
        buffer->refs.fetch_add(1);
    return buffer;
}

void CVBufferRelease(CVBufferRef buffer)
{
    // fetch_sub answers the count before the decrement, so only the release that takes it from 1
    // to 0 frees the pixels and the object and lowers the live-buffer count.
    if (!buffer || buffer->refs.fetch_sub(1) != 1)
        return;
    std::free(buffer->data);
    delete buffer;
    qtcapture::g_live_buffers.fetch_sub(1);
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags)
{
    if (!buffer)
        return kCVReturnError;
    // Takes one pending lock failure of the device: the exchange lowers failLocks only while it is
    // positive, and a failed exchange reloads failing with the current count, so two locks never
    // use up the same failure. A failed lock leaves locks and wasLocked untouched.
    int failing = buffer->device->failLocks.load();
    while (failing > 0 && !buffer->device->failLocks.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing > 0)
        return kCVReturnError;
    buffer->locks.fetch_add(1);
    buffer->wasLocked.store(true);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags)
{
    // An unlock with no lock outstanding fails instead of driving the count below zero.
    if (!buffer || buffer->locks.load() <= 0)
        return kCVReturnError;
    buffer->locks.fetch_sub(1);
    return kCVReturnSuccess;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return buffer ? buffer->width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) { return buffer ? buffer->height : 0; }
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer)
{
    return buffer ? buffer->bytesPerRow : 0;
}
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer)
{
    // The address is handed out only while at least one lock is held; otherwise null.
    return buffer && buffer->locks.load() > 0 ? buffer->data : nullptr;
}

namespace qtcapture {

std::atomic<int> g_running_sessions{0};
std::atomic<int> g_live_buffers{0};

CVPixelBufferRef make_frame(const std::shared_ptr<SimDevice>& device, int width, int height,
                            int frame)
{
    // Rows aligned to 16 bytes as Core Video lays them out, plus the device's own padding.
    size_t row = (static_cast<size_t>(width) * 4 + 15) / 16 * 16 +
        static_cast<size_t>(std::max(0, device->padding.load()));
    // A failed allocation gives no frame; the capture loop then skips delivery for that frame
    // number.
    auto* data = static_cast<uint8_t*>(std::malloc(row * static_cast<size_t>(height)));
    if (!data)
        return nullptr;
    int alpha = device->alpha.load();
    // Row 0 of the pattern; the rows below differ from it only in their green byte (y mod 256).
    std::vector<uint32_t> top(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
        top[x] = qtcapsim_pattern_pixel(frame, x, 0, alpha);
    std::vector<uint32_t> line(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        uint32_t green = (static_cast<uint32_t>(y) & 0xFF) << 8;
        for (int x = 0; x < width; ++x)
            line[x] = top[x] | green;
        // Little-endian words: blue, green, red, alpha in memory order ('BGRA').
        uint8_t* dst = data + row * static_cast<size_t>(y);
        std::memcpy(dst, line.data(), static_cast<size_t>(width) * 4);
        // For a width of 101 and no device padding this fills 416 - 404 = 12 bytes per row.
        std::memset(dst + static_cast<size_t>(width) * 4, 0xEE,
                    row - static_cast<size_t>(width) * 4);
    }
    auto* buffer = new CVBufferObject;
    buffer->width = static_cast<size_t>(width);
    buffer->height = static_cast<size_t>(height);
    buffer->bytesPerRow = row;
    buffer->data = data;
    buffer->device = device;
    // Matched by the decrement in CVBufferRelease, so qtcapsim_live_buffers counts frames not yet
    // fully released.
    g_live_buffers.fetch_add(1);
    return buffer;
}

bool frame_was_read(CVPixelBufferRef buffer) { return buffer && buffer->wasLocked.load(); }

QTCaptureDevice::QTCaptureDevice(std::shared_ptr<SimDevice> sim) : sim_(std::move(sim)) {}

std::shared_ptr<const QTCaptureDevice::List> QTCaptureDevice::inputDevices()
{
    bool has_list = false;
    // has_list is false for the nolist scenario, which the caller sees as a null list.
    auto devices = sim_devices(&has_list);
    if (!has_list)
        return nullptr;
    auto list = std::make_shared<List>();
    for (const auto& sim : *devices)
        list->push_back(sim ? std::make_shared<QTCaptureDevice>(sim) : nullptr);
    return list;
}

std::string QTCaptureDevice::localizedDisplayName() const { return sim_->name; }

bool QTCaptureDevice::hasMediaType(const std::string& mediaType) const
{
    auto types = media_types_of(sim_->kind);
    return std::find(types.begin(), types.end(), mediaType) != types.end();
}

bool QTCaptureDevice::open(std::shared_ptr<NSError>* error)
{
    // Result 1 refuses without an error object; result 2 opens yet still hands one back; any other
    // value opens cleanly.
    switch (sim_->openResult.load()) {
    case 1:
        return false;
    case 2:
        if (error)
            *error = std::make_shared<NSError>(NSError{-11800, "The device could not be used."});
        return true;
    default:
        return true;
    }
}

void QTCaptureConnection::setEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
}

bool QTCaptureConnection::isEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

QTCaptureDeviceInput::QTCaptureDeviceInput(std::shared_ptr<QTCaptureDevice> device)
    : device_(std::move(device))
{
    if (!device_)
        return;
    // One connection per media type of the device's kind, each starting disabled, so a caller must
    // enable a video or muxed one before startRunning will start.
    for (const std::string& type : media_types_of(device_->sim()->kind))
        connections_.push_back(std::make_shared<QTCaptureConnection>(type));
}

void QTCaptureDecompressedVideoOutput::setPixelBufferAttributes(
    const PixelBufferAttributes& attributes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    attributes_ = attributes;
}

PixelBufferAttributes QTCaptureDecompressedVideoOutput::pixelBufferAttributes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attributes_;
}

void QTCaptureDecompressedVideoOutput::setDelegate(
    std::weak_ptr<QTCaptureDecompressedVideoOutputDelegate> delegate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QTCaptureDecompressedVideoOutputDelegate>
QTCaptureDecompressedVideoOutput::delegate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Null once the delegate is gone, since the output holds it only weakly.
    return delegate_.lock();
}

// The session's parts and its capture thread.
struct SessionThread {
    // Shared by the session and its capture thread, so it outlives a session whose thread was
    // detached. The mutex guards stop, thread, input and output; wake tells a waiting thread that
    // stop changed.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    std::shared_ptr<QTCaptureDeviceInput> input;
    std::shared_ptr<QTCaptureDecompressedVideoOutput> output;
};

namespace {

const int kMaxSide = 4096;

int side(const std::optional<double>& asked, int own)
{
    // The negated comparison also catches NaN, 0, negatives and values below 1: 0.5 gives the
    // device's own side, 640.7 gives 640 and 5000 gives 4096.
    if (!asked || !(*asked >= 1))
        return own;
    return *asked >= kMaxSide ? kMaxSide : static_cast<int>(*asked);
}

std::shared_ptr<QTCaptureConnection> video_connection(const QTCaptureDeviceInput& input)
{
    // The first enabled video or muxed connection in list order; sound connections are passed
    // over.
    for (const auto& c : input.connections())
        if (c->isEnabled() &&
            (c->mediaType() == QTMediaTypeVideo || c->mediaType() == QTMediaTypeMuxed))
            return c;
    return nullptr;
}

void run_capture(std::shared_ptr<SessionThread> state, std::shared_ptr<QTCaptureConnection> link)
{
    std::shared_ptr<SimDevice> device = state->input->device()->sim();
    // 30 frames per second gives a step of about 33 ms; a rate of 0 or below gives a step of 0, so
    // frames follow one another without waiting.
    auto interval = device->fps > 0 ? std::chrono::duration<double>(1.0 / device->fps)
                                    : std::chrono::duration<double>(0);
    // The first frame comes one frame interval after the start, as a device needs time to start.
    auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    auto due = std::chrono::steady_clock::now() + step;
    for (int n = 0;; ++n) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            // wait_until answers the predicate, so true means stop was set and the thread ends
            // before making another frame; a due time already past only checks stop.
            if (state->wake.wait_until(lock, due, [&] { return state->stop; }))
                return;
        }
        // Read for each frame, so new attributes take effect from the next frame.
        PixelBufferAttributes asked = state->output->pixelBufferAttributes();
        CVPixelBufferRef frame = make_frame(device, side(asked.width, device->width),
                                            side(asked.height, device->height), n);
        if (frame) {
            if (auto delegate = state->output->delegate())
                delegate->captureOutputDidOutputVideoFrame(state->output.get(), frame, nullptr,
                                                           link.get());
            // Counted even when no delegate is set, as long as the frame was made.
            device->framesDelivered.fetch_add(1);
        }
        if (frame && device->paced.load()) {
            std::unique_lock<std::mutex> lock(state->mutex);
            // Polls each millisecond until the delegate has locked the frame or the session stops;
            // the due time then restarts from now, so the next frame comes one step after the
            // read.
            while (!state->stop && !frame_was_read(frame))
                state->wake.wait_for(lock, std::chrono::milliseconds(1));
            due = std::chrono::steady_clock::now();
        }
        // Gives up the creator's reference; a delegate that retained the frame keeps it alive.
        CVBufferRelease(frame);
        // Due times advance from the previous due time, not from now, so after a slow delegate the
        // next wait returns at once.
        due += step;
    }
}

} // namespace

QTCaptureSession::QTCaptureSession() : thread_(std::make_shared<SessionThread>()) {}

QTCaptureSession::~QTCaptureSession() { stopRunning(); }

bool QTCaptureSession::addInput(std::shared_ptr<QTCaptureDeviceInput> input,
                                std::shared_ptr<NSError>* error)
{
    // A refused input leaves any input added before in place.
    if (!input || !input->device() || input->device()->sim()->failAddInput.load()) {
        if (error)
            *error = std::make_shared<NSError>(NSError{-11803, "The input could not be added."});
        return false;
    }
    // The session mutex is always taken before the device mutex, here and in addOutput.
    std::lock_guard<std::mutex> lock(thread_->mutex);
    thread_->input = input;
    std::shared_ptr<SimDevice> sim = input->device()->sim();
    std::lock_guard<std::mutex> device_lock(sim->mutex);
    sim->latestInput = input;
    // An output added before this input is recorded for the device now, so the control interface
    // can report it.
    if (thread_->output)
        sim->latestOutput = thread_->output;
    return true;
}

bool QTCaptureSession::addOutput(std::shared_ptr<QTCaptureDecompressedVideoOutput> output,
                                 std::shared_ptr<NSError>* error)
{
    std::lock_guard<std::mutex> lock(thread_->mutex);
    // The device's addOutput fault applies only when an input was added first.
    std::shared_ptr<SimDevice> sim = thread_->input ? thread_->input->device()->sim() : nullptr;
    if (!output || (sim && sim->failAddOutput.load())) {
        if (error)
            *error = std::make_shared<NSError>(NSError{-11804, "The output could not be added."});
        return false;
    }
    thread_->output = output;
    if (sim) {
        std::lock_guard<std::mutex> device_lock(sim->mutex);
        sim->latestOutput = output;
    }
    return true;
}

void QTCaptureSession::startRunning()
{
    std::lock_guard<std::mutex> lock(thread_->mutex);
    if (thread_->thread.joinable() || !thread_->input || !thread_->output)
        return;
    std::shared_ptr<QTCaptureConnection> link = video_connection(*thread_->input);
    if (!link)
        return;
    // An earlier stopRunning left stop set.
    thread_->stop = false;
    g_running_sessions.fetch_add(1);
    thread_->thread = std::thread(run_capture, thread_, link);
}

void QTCaptureSession::stopRunning()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(thread_->mutex);
        if (!thread_->thread.joinable())
            return;
        thread_->stop = true;
        // Moving the thread out under the lock makes isRunning false at once and makes a second
        // stopRunning return early.
        thread = std::move(thread_->thread);
    }
    thread_->wake.notify_all();
    // Joining from the capture thread itself would never return; the detached thread sees stop at
    // its next wait and ends.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // stopped from its own delegate: it ends after this frame
    else
        thread.join();
    g_running_sessions.fetch_sub(1);
}

bool QTCaptureSession::isRunning() const
{
    std::lock_guard<std::mutex> lock(thread_->mutex);
    return thread_->thread.joinable();
}

} // namespace qtcapture
