// Live view of the selected camera: switching it on and off, one frame at a time as JPEG bytes,
// the zoom area, and the manual focus drive.
//
// A frame is the source's GetLiveViewImage array, one byte per element: a header of 64 or 128
// bytes, then the JPEG data. The first 24 bytes of a frame longer than 512 bytes are twelve
// big-endian words that the camera record keeps: live-view picture width and height, full image
// width and height, four unused words, and the zoom area's width, height, x and y in full-image
// pixels. Java gives and receives positions in live-view pixels; the camera takes its autofocus
// area in full-image pixels.
#include "Nikonjnilib.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace nikon {

namespace {

const uint32_t kShortFrame = 512; // frames up to this length keep the header of the last longer one
const uint32_t kHeader = 64;
const uint32_t kLongHeader = 128;

enum Word {
    kViewWidth = 0,
    kViewHeight,
    kFullWidth,
    kFullHeight,
    kZoomWidth = 8,
    kZoomHeight,
    kZoomX,
    kZoomY
};

bool jpeg_starts_at(const uint8_t* frame, uint32_t at)
{
    return frame[at] == 0xFF && frame[at + 1] == 0xD8;
}

// Reads the header words of a frame longer than kShortFrame and answers where its JPEG data
// begins: 64 when it starts there, else 128 when it starts there, else 64.
uint32_t read_header(const uint8_t* frame, uint16_t header[12])
{
    for (int i = 0; i < 12; ++i)
        header[i] = static_cast<uint16_t>(frame[2 * i] << 8 | frame[2 * i + 1]);
    if (header[kZoomHeight] == 0)
        header[kZoomHeight] = static_cast<uint16_t>(2 * header[kZoomWidth] / 3);
    if (jpeg_starts_at(frame, kHeader))
        return kHeader;
    return jpeg_starts_at(frame, kLongHeader) ? kLongHeader : kHeader;
}

// a x b / divisor, truncated toward zero; 0 when the divisor is 0. Worked in 64 bits so that no
// product overflows, and kept within an int.
jint scale(int64_t a, int64_t b, int64_t divisor)
{
    if (divisor == 0)
        return 0;
    int64_t q = a * b / divisor;
    return static_cast<jint>(q > INT_MAX ? INT_MAX : q < INT_MIN ? INT_MIN : q);
}

// A zoom getter: live-view word × zoom word / full-image word of the camera's last header.
jint zoom_value(jlong handle, Word view, Word zoom, Word full)
{
    BridgeLock lock;
    std::shared_ptr<CameraData> camera = AliveCamera(handle);
    if (!camera)
        return 0;
    const uint16_t* header = camera->liveViewHeader;
    return scale(header[view], header[zoom], header[full]);
}

} // namespace

} // namespace nikon

using namespace nikon;

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_brelon_camera_nikon_NikonMaid_SetLiveView(JNIEnv*, jobject,
                                                                              jlong camera,
                                                                              jboolean on)
{
    BridgeLock lock;
    LPRefObj source = AliveSource(camera);
    return source && SetUnsignedCapability(source, kNkMAIDCapability_LiveViewStatus, on ? 1 : 0)
        ? JNI_TRUE
        : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_brelon_camera_nikon_NikonMaid_IsLiveView(JNIEnv*, jobject,
                                                                             jlong camera)
{
    BridgeLock lock;
    LPRefObj source = AliveSource(camera);
    uint32_t status = 0;
    return source &&
            Command_CapGet(source, kNkMAIDCapability_LiveViewStatus, kNkMAIDDataType_UnsignedPtr,
                           reinterpret_cast<NKPARAM>(&status)) &&
            status != 0
        ? JNI_TRUE
        : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_com_brelon_camera_nikon_NikonMaid_getLiveViewImage(JNIEnv* env,
                                                                                     jobject,
                                                                                     jlong handle)
{
    BridgeLock lock;
    std::shared_ptr<CameraData> camera = AliveCamera(handle);
    LPRefObj source = camera ? camera->source : nullptr;
    if (!source)
        return nullptr;
    tagNkMAIDArray frame{};
    if (!GetArrayCapability(source, kNkMAIDCapability_GetLiveViewImage, &frame))
        return nullptr;
    std::unique_ptr<void, decltype(&std::free)> hold(frame.pData, std::free);
    // The element count is the frame's length in bytes: the buffer, of count × bytes per element,
    // holds it unless elements have no bytes at all.
    uint32_t length = frame.ulElements;
    if (length > 0 && frame.wPhysicalBytes == 0)
        return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(frame.pData);
    uint32_t offset = length > kShortFrame ? read_header(bytes, camera->liveViewHeader) : kHeader;
    if (length < offset || length - offset > static_cast<uint32_t>(INT_MAX))
        return nullptr;
    auto size = static_cast<jsize>(length - offset);
    jbyteArray array = env->NewByteArray(size);
    if (!array) {
        nikon_host_clear_exception(env);
        return nullptr;
    }
    if (size > 0)
        env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(bytes + offset));
    return array;
}

JNIEXPORT void JNICALL Java_com_brelon_camera_nikon_NikonMaid_driveFocus(JNIEnv*, jobject,
                                                                         jlong camera, jint step)
{
    BridgeLock lock;
    LPRefObj source = AliveSource(camera);
    if (!source ||
        !CheckCapabilityOperation(source, kNkMAIDCapability_MFDriveStep, kNkMAIDCapOperation_Get))
        return;
    tagNkMAIDRange range{};
    if (!Command_CapGet(source, kNkMAIDCapability_MFDriveStep, kNkMAIDDataType_RangePtr,
                        reinterpret_cast<NKPARAM>(&range)))
        return;
    // Steps of 1 to 3 either way drive by 5, 50 or 500; any other keeps the camera's own step.
    switch (step) {
    case 3:
    case -3:
        range.lfValue = 500.0;
        break;
    case 2:
    case -2:
        range.lfValue = 50.0;
        break;
    case 1:
    case -1:
        range.lfValue = 5.0;
        break;
    default:
        break;
    }
    Command_CapSet(source, kNkMAIDCapability_MFDriveStep, kNkMAIDDataType_RangePtr,
                   reinterpret_cast<NKPARAM>(&range));
    Command_CapSet(source, kNkMAIDCapability_MFDrive, kNkMAIDDataType_Unsigned, step < 0 ? 1 : 0);
}

JNIEXPORT void JNICALL Java_com_brelon_camera_nikon_NikonMaid_SetLiveViewZoomPosition(
    JNIEnv*, jobject, jlong handle, jint x, jint y)
{
    BridgeLock lock;
    std::shared_ptr<CameraData> camera = AliveCamera(handle);
    LPRefObj source = camera ? camera->source : nullptr;
    if (!source ||
        !CheckCapabilityOperation(source, kNkMAIDCapability_ContrastAFArea,
                                  kNkMAIDCapOperation_Set))
        return;
    const uint16_t* header = camera->liveViewHeader;
    if (header[kViewWidth] == 0 || header[kViewHeight] == 0)
        return; // no frame has told the picture's size yet
    tagNkMAIDPoint point = {scale(x, header[kFullWidth], header[kViewWidth]),
                            scale(y, header[kFullHeight], header[kViewHeight])};
    Command_CapSet(source, kNkMAIDCapability_ContrastAFArea, kNkMAIDDataType_PointPtr,
                   reinterpret_cast<NKPARAM>(&point));
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomPositionX(JNIEnv*,
                                                                                       jobject,
                                                                                       jlong camera)
{
    return zoom_value(camera, kViewWidth, kZoomX, kFullWidth);
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomPositionY(JNIEnv*,
                                                                                       jobject,
                                                                                       jlong camera)
{
    return zoom_value(camera, kViewHeight, kZoomY, kFullHeight);
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomWidth(JNIEnv*, jobject,
                                                                                   jlong camera)
{
    return zoom_value(camera, kViewWidth, kZoomWidth, kFullWidth);
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_GetLiveViewZoomHeight(JNIEnv*,
                                                                                    jobject,
                                                                                    jlong camera)
{
    return zoom_value(camera, kViewHeight, kZoomHeight, kFullHeight);
}

} // extern "C"
