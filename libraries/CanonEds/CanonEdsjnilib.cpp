// The Canon camera bridge: the natives of com.brelon.camera.canon.CanonEdsWrapper over EDSDK.
//
// EDSDK runs on a thread of its own, the EDSDK thread, which starts the SDK and then dispatches
// events for the rest of the process; every EDSDK event handler and download progress call runs
// there. Camera references cross to Java as handles from a registry, never as addresses.
#include "CanonEdsjnilib.h"

#include "carbon.h"
#include "handle_registry.h"
#include "kvel_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace {

// 1 once EDSDK counts as started; set by the EDSDK thread and by InitializeSDK, never cleared.
std::atomic<uint8_t> g_edsdk_init{0};

struct CameraEntry {
    EdsCameraRef ref;
};
HandleRegistry<CameraEntry> g_cameras;

EdsCameraRef camera_of(jint handle)
{
    std::shared_ptr<CameraEntry> entry = g_cameras.find(handle);
    return entry ? entry->ref : nullptr;
}

const int kInitWaitSteps = 100;         // 100 x 100 ms: at most 10 s for the SDK to start
const useconds_t kInitWaitStep = 100000;

OSStatus MyThreadFunction(void*)
{
    EdsError err = EdsInitializeSDK();
    debug("Initialized EDSDK %d\n", static_cast<int>(err));
    g_edsdk_init.store(1);
    EventTargetRef target = GetEventDispatcherTarget();
    for (;;) {
        EventRef event = nullptr;
        if (ReceiveNextEvent(0, nullptr, kEventDurationForever, true, &event) != noErr)
            return 0;
        SendEventToEventTarget(event, target);
        ReleaseEvent(event);
    }
}

} // namespace

extern "C" {

void debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kvel_log("CanonEds", format, args);
    va_end(args);
}

JNIEXPORT void waitForEvent() {}

// Diagnostic: logs one property's value. Takes an EDSDK camera reference, not a Java handle.
JNIEXPORT EdsError getProperty(EdsCameraRef camera, EdsPropertyID id)
{
    if (!camera)
        return 0x82;
    if (id == 0xFFFF)
        return EDS_ERR_OK;
    EdsDataType type = kEdsDataType_Unknown;
    EdsUInt32 size = 0;
    EdsError err = EdsGetPropertySize(camera, id, 0, &type, &size);
    if (err != EDS_ERR_OK)
        return err;
    EdsError result = EDS_ERR_OK;
    if (type == kEdsDataType_UInt32 || id == kEdsPropID_Evf_OutputDevice) {
        EdsUInt32 value = 0;
        // Never read a wider property through a 4-byte variable.
        result = size <= sizeof value ? EdsGetPropertyData(camera, id, 0, sizeof value, &value)
                                      : EDS_ERR_INVALID_PARAMETER;
        if (result == EDS_ERR_OK)
            debug("Property %X, value %d\n", id, static_cast<int>(value));
    }
    if (type == kEdsDataType_String) {
        char text[256] = {0};
        if (size > sizeof text)
            return EDS_ERR_INVALID_PARAMETER;
        err = EdsGetPropertyData(camera, id, 0, size, text);
        if (err != EDS_ERR_OK)
            return err;
        text[sizeof text - 1] = '\0';
        debug("Property %X, value %s\n", id, text);
        return EDS_ERR_OK;
    }
    return result;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject)
{
    canon_host_find_vm();
    MPTaskID task = nullptr;
    OSStatus status = MPCreateTask(MyThreadFunction, nullptr, 2048, nullptr, nullptr, nullptr, 0,
                                   &task);
    debug("Creating thread %d\n", static_cast<int>(status));
    if (status == noErr) {
        for (int i = 0; i < kInitWaitSteps && !g_edsdk_init.load(); ++i)
            usleep(kInitWaitStep);
    }
    g_edsdk_init.store(1);
    return 0;
}

JNIEXPORT jintArray JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraList(JNIEnv* env,
                                                                                       jobject)
{
    if (!g_edsdk_init.load())
        return nullptr;
    EdsCameraListRef list = nullptr;
    EdsGetCameraList(&list);
    if (!list)
        return nullptr;
    EdsUInt32 count = 0;
    EdsGetChildCount(list, &count);
    jintArray array = env->NewIntArray(static_cast<jsize>(count));
    if (!array) {
        EdsRelease(list);
        return nullptr;
    }
    for (EdsUInt32 i = 0; i < count; ++i) {
        EdsCameraRef camera = nullptr;
        EdsGetChildAtIndex(list, static_cast<EdsInt32>(i), &camera);
        jint handle = camera ? g_cameras.add(std::make_shared<CameraEntry>(CameraEntry{camera})) : 0;
        env->SetIntArrayRegion(array, static_cast<jsize>(i), 1, &handle);
    }
    EdsRelease(list);
    return array;
}

JNIEXPORT jstring JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_GetCameraName(JNIEnv* env,
                                                                                     jobject,
                                                                                     jint camera)
{
    EdsCameraRef ref = camera_of(camera);
    if (!ref)
        return nullptr;
    EdsDeviceInfo info = {};
    if (EdsGetDeviceInfo(ref, &info) != EDS_ERR_OK)
        return nullptr;
    info.szDeviceDescription[sizeof info.szDeviceDescription - 1] = '\0';
    return env->NewStringUTF(info.szDeviceDescription);
}

JNIEXPORT void JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_Idle(JNIEnv*, jobject) {}

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_TerminateSDK(JNIEnv*, jobject)
{
    uint8_t started = g_edsdk_init.load();
    debug("TerminateSDK %d\n", started);
    return started ? static_cast<jint>(EdsTerminateSDK()) : 0;
}

} // extern "C"
