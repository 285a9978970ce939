// QTKit capture stand-in: capture devices, capture sessions with device inputs and a decompressed
// video output, the Core Video pixel buffers the output delivers, runtime-error notifications and
// the system log.
//
// Objects are held by shared_ptr where QTKit counts references. A running session delivers frames
// on a capture thread of its own: BGRA pixel buffers at the size last asked for through the
// output's pixel-buffer attributes (the device's own size until then), at the device's frame rate.
// Rows may be padded: bytes per row may exceed 4 x width. Devices are simulated; tests set them up
// through capture_control.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Core Video pixel buffers. A buffer starts with one reference, held by whoever created it.
using CVReturn = int32_t;
using CVOptionFlags = uint64_t;
using OSType = uint32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr OSType k32BGRAPixelFormat = 0x42475241; // 'BGRA'

struct CVBufferObject;
using CVBufferRef = CVBufferObject*;
using CVImageBufferRef = CVBufferRef;
using CVPixelBufferRef = CVBufferRef;

// Retain answers its argument; both ignore null. The buffer goes with its last reference.
CVBufferRef CVBufferRetain(CVBufferRef buffer);
void CVBufferRelease(CVBufferRef buffer);
// Locking may fail (kCVReturnError) where a test asks for it; the base address is valid between a
// successful lock and its unlock.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);

namespace qtcapture {

// Foundation: an error object, notifications and the system log.
struct NSError {
    int code = 0;
    std::string description;
};

struct NSNotification {
    std::string name;
    std::string reason;
    // "<name>: <reason>", the text the system log shows for it.
    std::string description() const;
};

class NSNotificationCenter {
public:
    using Observer = std::function<void(const NSNotification&)>;
    static NSNotificationCenter& defaultCenter();
    // Calls the observer with every notification of that name, from any sender, on the posting
    // thread. Answers a token for removeObserver (never 0).
    uint64_t addObserver(Observer observer, const std::string& name);
    // Ends a registration; a delivery already under way may still finish.
    void removeObserver(uint64_t token);
    void postNotification(const NSNotification& notification);
};

// printf-style line to the system log (standard error, with a time stamp and the process id); a
// trailing newline is not doubled.
__attribute__((format(printf, 1, 2))) void NSLog(const char* format, ...);

extern const std::string QTMediaTypeVideo;
extern const std::string QTMediaTypeMuxed;
extern const std::string QTMediaTypeSound;
extern const std::string QTCaptureSessionRuntimeErrorNotification;

struct SimDevice;

class QTCaptureDevice {
public:
    using List = std::vector<std::shared_ptr<QTCaptureDevice>>;
    // The input devices as they are now; null when the platform gives no list. Entries may be null.
    static std::shared_ptr<const List> inputDevices();

    explicit QTCaptureDevice(std::shared_ptr<SimDevice> sim);
    std::string localizedDisplayName() const; // UTF-8
    bool hasMediaType(const std::string& mediaType) const;
    // True when the device is open; an open may also hand back an error object.
    bool open(std::shared_ptr<NSError>* error);

    const std::shared_ptr<SimDevice>& sim() const { return sim_; }

private:
    std::shared_ptr<SimDevice> sim_;
};

class QTCaptureConnection {
public:
    explicit QTCaptureConnection(std::string mediaType) : mediaType_(std::move(mediaType)) {}
    const std::string& mediaType() const { return mediaType_; }
    void setEnabled(bool enabled);
    bool isEnabled() const;

private:
    std::string mediaType_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
};

class QTCaptureDeviceInput {
public:
    explicit QTCaptureDeviceInput(std::shared_ptr<QTCaptureDevice> device);
    const std::shared_ptr<QTCaptureDevice>& device() const { return device_; }
    const std::vector<std::shared_ptr<QTCaptureConnection>>& connections() const
    {
        return connections_;
    }

private:
    std::shared_ptr<QTCaptureDevice> device_;
    std::vector<std::shared_ptr<QTCaptureConnection>> connections_;
};

// The pixel-buffer attributes dictionary: width and height as floating-point numbers, the pixel
// format as an unsigned number; an absent key leaves that choice to the output.
struct PixelBufferAttributes {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<uint32_t> pixelFormat;
};

class QTCaptureDecompressedVideoOutput;

// The output's delegate; the output does not keep it alive.
class QTCaptureDecompressedVideoOutputDelegate {
public:
    virtual ~QTCaptureDecompressedVideoOutputDelegate() = default;
    // Called on the capture thread with each frame; the frame is valid for the call only unless
    // the delegate retains it.
    virtual void captureOutputDidOutputVideoFrame(QTCaptureDecompressedVideoOutput* output,
                                                  CVImageBufferRef videoFrame,
                                                  const void* sampleBuffer,
                                                  QTCaptureConnection* connection) = 0;
};

class QTCaptureDecompressedVideoOutput {
public:
    // Frames of another size come from the next frame on. A width or height that is absent or not
    // above 0 gives the device's own; a side beyond 4096 is delivered as 4096. Frames are 'BGRA'.
    void setPixelBufferAttributes(const PixelBufferAttributes& attributes);
    PixelBufferAttributes pixelBufferAttributes() const;
    void setDelegate(std::weak_ptr<QTCaptureDecompressedVideoOutputDelegate> delegate);
    std::shared_ptr<QTCaptureDecompressedVideoOutputDelegate> delegate() const;

private:
    mutable std::mutex mutex_;
    PixelBufferAttributes attributes_;
    std::weak_ptr<QTCaptureDecompressedVideoOutputDelegate> delegate_;
};

struct SessionThread;

class QTCaptureSession {
public:
    QTCaptureSession();
    ~QTCaptureSession(); // stops the session
    // False (with an error object) when the device refuses; a test can make either call fail.
    bool addInput(std::shared_ptr<QTCaptureDeviceInput> input, std::shared_ptr<NSError>* error);
    bool addOutput(std::shared_ptr<QTCaptureDecompressedVideoOutput> output,
                   std::shared_ptr<NSError>* error);
    // Starts the capture thread when an input with an enabled video or muxed connection and an
    // output are present. Stopping waits until the thread has delivered its last frame, so it must
    // not be called while holding a lock that the delegate takes.
    void startRunning();
    void stopRunning();
    bool isRunning() const;

private:
    std::shared_ptr<SessionThread> thread_;
};

} // namespace qtcapture
