// The video capture bridge: the natives of com.brelon.camera.qtkit.QTKitCapture over QTKit capture.
//
// An opened device is a QTKitCaptureCamera: its capture session runs a capture thread that hands
// every frame to the camera (the output's delegate), which keeps the latest one. Frame reads copy
// the latest frame into the camera's buffer and its kept int array; captures take one frame or
// average several at a requested size. Cameras cross to Java as handles from a registry.
#include "QTKitCapturejnilib.h"

#include "handle_registry.h"
#include "kvel_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

using namespace qtcapture;

namespace qtkitcapture {

namespace {

// The bridge's trace; kept to this file, as every bridge has a `debug` of its own.
__attribute__((format(printf, 1, 2))) void debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kvel_log("QTKitCapture", format, args);
    va_end(args);
}

// Lives as long as the process: cameras still open when it exits are not torn down while the
// virtual machine itself shuts down.
HandleRegistry<QTKitCaptureCamera, jlong>& g_cameras =
    *new HandleRegistry<QTKitCaptureCamera, jlong>;

const int64_t kMaxPixels = 9000000;
const int kMaxFrames = 120;
const int kSizeWaitSteps = 99;
const useconds_t kSizeWaitStep = 100000; // 0.1 s
const int32_t kSizeWaitFrames = 30;
const int kFrameWaitSteps = 11;
const useconds_t kFrameWaitStep = 50000; // 0.05 s
const char* const kBuiltInISight = "Built-in iSight";

bool is_video(const QTCaptureDevice& device)
{
    return device.hasMediaType(QTMediaTypeVideo) || device.hasMediaType(QTMediaTypeMuxed);
}

// The display name in ASCII, or nothing when it has no ASCII form.
std::optional<std::string> ascii_name(const QTCaptureDevice& device)
{
    std::string name = device.localizedDisplayName();
    for (unsigned char c : name)
        if (c >= 0x80)
            return std::nullopt;
    return name;
}

// The video device at a video index (counting video devices only, in the platform's order), or
// null when there is no list or no such device.
std::shared_ptr<QTCaptureDevice> video_device(jint index)
{
    std::shared_ptr<const QTCaptureDevice::List> devices = QTCaptureDevice::inputDevices();
    if (!devices || index < 0)
        return nullptr;
    jint video = 0;
    for (const auto& device : *devices) {
        if (!device || !is_video(*device))
            continue;
        if (video++ == index)
            return device;
    }
    return nullptr;
}

PixelBufferAttributes bgra_attributes() { return {std::nullopt, std::nullopt, k32BGRAPixelFormat}; }

void set_dimensions(QTKitCaptureCamera& camera, jint width, jint height)
{
    debug("Updating size to %d x %d\n", width, height);
    PixelBufferAttributes attributes = bgra_attributes();
    attributes.width = static_cast<double>(width);
    attributes.height = static_cast<double>(height);
    std::lock_guard<std::mutex> lock(camera.lock);
    if (camera.mCaptureDecompressedVideoOutput)
        camera.mCaptureDecompressedVideoOutput->setPixelBufferAttributes(attributes);
}

void* as_pointer(jlong handle) { return reinterpret_cast<void*>(static_cast<intptr_t>(handle)); }

// The frame read, with camera.frameLock held: copies the latest frame into the camera's buffer and
// its kept array and answers the array; the array as it was when there is no frame to read yet;
// null on failure (and for a released camera).
jintArray frame_read(JNIEnv* env, QTKitCaptureCamera& camera)
{
    if (camera.released)
        return nullptr;
    CVImageBufferRef frame;
    {
        std::lock_guard<std::mutex> lock(camera.lock);
        frame = CVBufferRetain(camera.mCurrentImageBuffer);
    }
    if (!frame)
        return camera.pixelArray;
    if (CVPixelBufferLockBaseAddress(frame, 0) != kCVReturnSuccess) {
        CVBufferRelease(frame);
        return camera.pixelArray;
    }
    bool locked = true;
    auto finish = [&](jintArray result) {
        if (locked)
            CVPixelBufferUnlockBaseAddress(frame, 0);
        CVBufferRelease(frame);
        return result;
    };

    size_t width = CVPixelBufferGetWidth(frame);
    size_t height = CVPixelBufferGetHeight(frame);
    camera.imageWidth.store(static_cast<int32_t>(width));
    camera.imageHeight.store(static_cast<int32_t>(height));
    const auto* pixels = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(frame));
    size_t bytesPerRow = CVPixelBufferGetBytesPerRow(frame);
    int64_t count = static_cast<int64_t>(width) * static_cast<int64_t>(height);
    // A buffer whose rows are narrower than the frame is not read past its end either.
    if (!pixels || count < 1 || count > kMaxPixels || bytesPerRow < 4 * width) {
        debug("Bail test pixels = %p, dataLength = %d\n", static_cast<const void*>(pixels),
              static_cast<int32_t>(static_cast<uint32_t>(count)));
        return finish(nullptr);
    }
    auto length = static_cast<int32_t>(4 * count);
    if (!camera.dataBuffer || camera.dataBufferLength != length) {
        std::free(camera.dataBuffer);
        camera.dataBuffer = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(length)));
        if (!camera.dataBuffer) {
            debug("Bail test cameraData->dataBuffer\n");
            return finish(nullptr);
        }
        camera.dataBufferLength = length;
        camera.dataWidth = 0;
        camera.dataHeight = 0;
        camera.pixelArray = nullptr;
        camera.pixelArrayHold.reset(); // the old array goes once no answer holds it
        camera.pixelArray = host_new_kept_array(env, static_cast<jsize>(count),
                                                &camera.pixelArrayHold);
        if (env->ExceptionCheck())
            return finish(nullptr);
    }
    if (!camera.pixelArray) {
        debug("Bail test cameraData->pixelArray\n");
        return finish(nullptr);
    }
    // A frame still on its way to another connection is not written over.
    jintArray own = host_unshare_kept_array(env, camera.pixelArray, &camera.pixelArrayHold);
    if (!own)
        return finish(nullptr);
    camera.pixelArray = own;
    auto* buffer = reinterpret_cast<uint8_t*>(camera.dataBuffer);
    size_t row = 4 * width;
    if (bytesPerRow == row) {
        std::memcpy(buffer, pixels, static_cast<size_t>(length));
    } else {
        for (size_t y = 0; y < height; ++y)
            std::memcpy(buffer + y * row, pixels + y * bytesPerRow, row);
    }
    camera.dataWidth = static_cast<int32_t>(width);
    camera.dataHeight = static_cast<int32_t>(height);
    CVPixelBufferUnlockBaseAddress(frame, 0);
    locked = false;
    env->SetIntArrayRegion(camera.pixelArray, 0, static_cast<jsize>(count),
                           reinterpret_cast<const jint*>(camera.dataBuffer));
    if (env->ExceptionCheck())
        return finish(nullptr);
    return finish(camera.pixelArray);
}

// Waits for a frame newer than the latest, at most 11 x 0.05 s; none coming is no failure.
void wait_for_new_frame(QTKitCaptureCamera& camera)
{
    int32_t seen = camera.imageId.load();
    for (int i = 0; i < kFrameWaitSteps && camera.imageId.load() == seen; ++i)
        usleep(kFrameWaitStep);
}

// A frame read for a capture of width x height, with camera.frameLock held: true when the camera's
// buffer then holds a frame of exactly that width and height. A frame of another shape (beyond
// the pixel bound, or of a size the output was asked for meanwhile, even one of as many pixels) is
// not read: its rows would land in the wrong places.
bool read_for_capture(JNIEnv* env, QTKitCaptureCamera& camera, jint width, jint height)
{
    frame_read(env, camera);
    if (env->ExceptionCheck())
        return false;
    if (!camera.dataBuffer) {
        debug("nil dataBuffer\n");
        return false;
    }
    if (camera.dataWidth != width || camera.dataHeight != height) {
        debug("Incorrect dimensions width %d != %d or height %d != %d\n", camera.imageWidth.load(),
              width, camera.imageHeight.load(), height);
        return false;
    }
    return true;
}

// A new Java array holding the pixels; null when it cannot be made or filled.
jintArray new_result(JNIEnv* env, const uint32_t* pixels, int64_t count)
{
    jintArray result = env->NewIntArray(static_cast<jsize>(count));
    if (!result || env->ExceptionCheck())
        return nullptr;
    env->SetIntArrayRegion(result, 0, static_cast<jsize>(count),
                           reinterpret_cast<const jint*>(pixels));
    if (env->ExceptionCheck())
        return nullptr;
    return result;
}

// Adds each pixel's red, green and blue to its sums (three planes of count floats).
// The planes and the pixels never overlap, which lets the compiler vectorise the loop.
void accumulate(float* sums, const uint32_t* __restrict pixels, int64_t count)
{
    float* __restrict red = sums;
    float* __restrict green = sums + count;
    float* __restrict blue = sums + 2 * count;
    for (int64_t p = 0; p < count; ++p) {
        uint32_t v = pixels[p];
        red[p] += static_cast<float>(static_cast<int32_t>((v >> 16) & 0xFF));
        green[p] += static_cast<float>(static_cast<int32_t>((v >> 8) & 0xFF));
        blue[p] += static_cast<float>(static_cast<int32_t>(v & 0xFF));
    }
}

// The average of n frames' sums as opaque pixels; null when there is no room for them.
std::unique_ptr<uint32_t[]> average(const float* sums, int64_t count, int n)
{
    std::unique_ptr<uint32_t[]> pixels(new (std::nothrow) uint32_t[static_cast<size_t>(count)]);
    if (!pixels)
        return nullptr;
    auto frames = static_cast<float>(n);
    for (int64_t p = 0; p < count; ++p) {
        auto r = static_cast<uint32_t>(sums[p] / frames);
        auto g = static_cast<uint32_t>(sums[count + p] / frames);
        auto b = static_cast<uint32_t>(sums[2 * count + p] / frames);
        pixels[p] = 0xFF000000u | r << 16 | g << 8 | b;
    }
    return pixels;
}

jintArray capture_image(JNIEnv* env, jobject obj, QTKitCaptureCamera& camera, jint frames,
                        jint width, jint height)
{
    int n = std::clamp(frames, 1, kMaxFrames);
    int32_t oldWidth = camera.imageWidth.load();
    int32_t oldHeight = camera.imageHeight.load();
    auto at_size = [&] {
        return camera.imageWidth.load() == width && camera.imageHeight.load() == height;
    };
    bool switched = !at_size();
    if (switched) {
        set_dimensions(camera, width, height);
        camera.imageId.store(0);
        // The stored size follows frames read meanwhile by another thread (the live picture).
        for (int i = 0; i < kSizeWaitSteps && !at_size(); ++i) {
            usleep(kSizeWaitStep);
            if (camera.imageId.load() > kSizeWaitFrames)
                break;
        }
    }
    if (!at_size()) {
        debug("Incorrect dimensions width %d != %d or height %d != %d\n", camera.imageWidth.load(),
              width, camera.imageHeight.load(), height);
        return nullptr;
    }
    int64_t count = static_cast<int64_t>(width) * static_cast<int64_t>(height);
    if (count <= 999) {
        debug("Incorrect dimensions width %d, height %d\n", width, height);
        return nullptr;
    }

    jintArray result = nullptr;
    if (n == 1) {
        wait_for_new_frame(camera);
        std::lock_guard<std::mutex> lock(camera.frameLock);
        if (!read_for_capture(env, camera, width, height))
            return nullptr;
        result = new_result(env, camera.dataBuffer, count);
    } else {
        std::unique_ptr<float[]> sums(new (std::nothrow) float[static_cast<size_t>(3 * count)]());
        if (!sums)
            return nullptr;
        for (int i = 0; i < n; ++i) {
            wait_for_new_frame(camera);
            {
                std::lock_guard<std::mutex> lock(camera.frameLock);
                if (!read_for_capture(env, camera, width, height))
                    return nullptr;
                accumulate(sums.get(), camera.dataBuffer, count);
            }
            HandleProgress(env, obj, 100 * i / n);
        }
        std::unique_ptr<uint32_t[]> pixels = average(sums.get(), count, n);
        result = pixels ? new_result(env, pixels.get(), count) : nullptr;
    }
    if (!result)
        return nullptr;
    if (switched)
        set_dimensions(camera, oldWidth, oldHeight);
    return result;
}

} // namespace

QTKitCaptureCamera::~QTKitCaptureCamera()
{
    if (observer)
        NSNotificationCenter::defaultCenter().removeObserver(observer);
    CVBufferRelease(mCurrentImageBuffer);
    std::free(dataBuffer);
}

void QTKitCaptureCamera::captureOutputDidOutputVideoFrame(QTCaptureDecompressedVideoOutput*,
                                                          CVImageBufferRef videoFrame, const void*,
                                                          QTCaptureConnection*)
{
    CVBufferRetain(videoFrame);
    CVImageBufferRef old;
    {
        std::lock_guard<std::mutex> guard(lock);
        old = mCurrentImageBuffer;
        mCurrentImageBuffer = videoFrame;
        if (videoFrame)
            imageId.fetch_add(1);
    }
    CVBufferRelease(old);
}

void QTKitCaptureCamera::handleNotification(const NSNotification& notification)
{
    NSLog("Notification %s\n", notification.description().c_str());
}

} // namespace qtkitcapture

using namespace qtkitcapture;

#define NATIVE(name) Java_com_brelon_camera_qtkit_QTKitCapture_##name

extern "C" {

JNIEXPORT jint JNICALL NATIVE(Initialize)(JNIEnv*, jobject) { return 0; }

JNIEXPORT void JNICALL NATIVE(Terminate)(JNIEnv*, jobject) {}

JNIEXPORT jint JNICALL NATIVE(GetCameraCount)(JNIEnv*, jobject)
{
    std::shared_ptr<const QTCaptureDevice::List> devices = QTCaptureDevice::inputDevices();
    if (!devices)
        return 0;
    jint count = 0;
    for (const auto& device : *devices) {
        if (!device)
            continue;
        bool video = is_video(*device);
        std::optional<std::string> name = ascii_name(*device);
        debug("Display Name = %s, video=%d\n", name ? name->c_str() : "(null)", video ? 1 : 0);
        if (video)
            ++count;
    }
    return count;
}

JNIEXPORT jstring JNICALL NATIVE(GetCameraName)(JNIEnv* env, jobject, jint index)
{
    std::shared_ptr<QTCaptureDevice> device = video_device(index);
    std::optional<std::string> name = device ? ascii_name(*device) : std::nullopt;
    return name ? env->NewStringUTF(name->c_str()) : nullptr;
}

JNIEXPORT jlong JNICALL NATIVE(DoSelectCamera)(JNIEnv*, jobject, jint index)
{
    std::shared_ptr<QTCaptureDevice> device = video_device(index);
    if (!device)
        return 0;
    std::shared_ptr<NSError> error;
    if (!device->open(&error))
        return 0;
    if (error) {
        NSLog("error %s", error->description.c_str());
        return 0;
    }
    auto camera = std::make_shared<QTKitCaptureCamera>();
    camera->mCaptureSession = std::make_shared<QTCaptureSession>();
    std::weak_ptr<QTKitCaptureCamera> weak = camera;
    camera->observer = NSNotificationCenter::defaultCenter().addObserver(
        [weak](const NSNotification& note) {
            if (std::shared_ptr<QTKitCaptureCamera> target = weak.lock())
                target->handleNotification(note);
        },
        QTCaptureSessionRuntimeErrorNotification);

    // Sound is never captured; every other connection is enabled explicitly.
    auto input = std::make_shared<QTCaptureDeviceInput>(device);
    for (const auto& connection : input->connections())
        connection->setEnabled(connection->mediaType() != QTMediaTypeSound);
    std::shared_ptr<NSError> ignored;
    if (!camera->mCaptureSession->addInput(input, &ignored)) {
        debug("Failed addInput\n");
        return 0;
    }

    camera->mCaptureDecompressedVideoOutput = std::make_shared<QTCaptureDecompressedVideoOutput>();
    bool isight = device->localizedDisplayName() == kBuiltInISight;
    debug("isight %d\n", isight ? 1 : 0);
    PixelBufferAttributes attributes = bgra_attributes();
    if (isight) {
        attributes.width = 640.0;
        attributes.height = 480.0;
    }
    camera->mCaptureDecompressedVideoOutput->setPixelBufferAttributes(attributes);
    camera->mCaptureDecompressedVideoOutput->setDelegate(camera);
    if (!camera->mCaptureSession->addOutput(camera->mCaptureDecompressedVideoOutput, &ignored)) {
        debug("Failed addOutput\n");
        return 0;
    }
    camera->mCaptureSession->startRunning();
    return g_cameras.add(camera);
}

JNIEXPORT void JNICALL NATIVE(ReleaseCamera)(JNIEnv*, jobject, jlong handle)
{
    std::shared_ptr<QTKitCaptureCamera> camera = g_cameras.remove(handle);
    if (!camera)
        return;
    debug("Releasing camera %p\n", as_pointer(handle));
    std::shared_ptr<QTCaptureSession> session;
    std::shared_ptr<QTCaptureDecompressedVideoOutput> output;
    {
        // Waits for a frame read under way; a capture under way finds the camera released at its
        // next frame.
        std::lock_guard<std::mutex> frames(camera->frameLock);
        std::lock_guard<std::mutex> lock(camera->lock);
        debug("Releasing camera cameraData->mCaptureSession %p\n",
              static_cast<void*>(camera->mCaptureSession.get()));
        if (camera->mCaptureSession) {
            debug("Releasing camera cameraData->mCaptureDecompressedVideoOutput %p\n",
                  static_cast<void*>(camera->mCaptureDecompressedVideoOutput.get()));
            session = std::move(camera->mCaptureSession);
            output = std::move(camera->mCaptureDecompressedVideoOutput);
        }
        debug("Releasing camera cameraData->dataBuffer %p\n",
              static_cast<void*>(camera->dataBuffer));
        std::free(camera->dataBuffer);
        camera->dataBuffer = nullptr;
        camera->dataBufferLength = 0;
        camera->dataWidth = 0;
        camera->dataHeight = 0;
        camera->pixelArray = nullptr;
        camera->pixelArrayHold.reset();
        camera->released = true;
    }
    // Stopping waits for the frame being delivered, whose delegate call takes the camera lock.
    if (session)
        session->stopRunning();
    // The camera goes with the last holder: its registration ends and its last frame is dropped.
}

JNIEXPORT void JNICALL NATIVE(SetImageDimensions)(JNIEnv*, jobject, jlong handle, jint width,
                                                  jint height)
{
    if (std::shared_ptr<QTKitCaptureCamera> camera = g_cameras.find(handle))
        set_dimensions(*camera, width, height);
}

JNIEXPORT jint JNICALL NATIVE(GetImageWidth)(JNIEnv*, jobject, jlong handle)
{
    std::shared_ptr<QTKitCaptureCamera> camera = g_cameras.find(handle);
    if (!camera)
        return 0;
    std::lock_guard<std::mutex> frames(camera->frameLock);
    if (camera->imageWidth.load() == 0) {
        std::lock_guard<std::mutex> lock(camera->lock);
        CVImageBufferRef frame = CVBufferRetain(camera->mCurrentImageBuffer);
        if (frame && CVPixelBufferLockBaseAddress(frame, 0) == kCVReturnSuccess) {
            camera->imageWidth.store(static_cast<int32_t>(CVPixelBufferGetWidth(frame)));
            camera->imageHeight.store(static_cast<int32_t>(CVPixelBufferGetHeight(frame)));
            CVPixelBufferUnlockBaseAddress(frame, 0);
        }
        CVBufferRelease(frame);
    }
    return camera->imageWidth.load();
}

JNIEXPORT jint JNICALL NATIVE(GetImageHeight)(JNIEnv*, jobject, jlong handle)
{
    std::shared_ptr<QTKitCaptureCamera> camera = g_cameras.find(handle);
    return camera ? camera->imageHeight.load() : 0;
}

JNIEXPORT void JNICALL NATIVE(SetNoiseReduction)(JNIEnv*, jobject, jlong, jboolean) {}

JNIEXPORT jintArray JNICALL NATIVE(GetImageData)(JNIEnv* env, jobject, jlong handle)
{
    std::shared_ptr<QTKitCaptureCamera> camera = g_cameras.find(handle);
    if (!camera)
        return nullptr;
    std::lock_guard<std::mutex> frames(camera->frameLock);
    jintArray array = frame_read(env, *camera);
    return host_hand_out(env, array, camera->pixelArrayHold);
}

JNIEXPORT jintArray JNICALL NATIVE(CaptureImage)(JNIEnv* env, jobject obj, jlong handle,
                                                 jint frames, jint width, jint height)
{
    std::shared_ptr<QTKitCaptureCamera> camera = g_cameras.find(handle);
    return camera ? capture_image(env, obj, *camera, frames, width, height) : nullptr;
}

} // extern "C"
