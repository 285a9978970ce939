// The Canon camera bridge: the natives of com.brelon.camera.canon.CanonEdsWrapper over EDSDK.
//
// EDSDK runs on a thread of its own, the EDSDK thread, which starts the SDK and then dispatches
// events for the rest of the process; every EDSDK event handler and download progress call runs
// there. Camera references cross to Java as handles from a registry, never as addresses.
#include "CanonEdsjnilib.h"

#include "CoreFoundation.h"
#include "carbon.h"
#include "handle_registry.h"
#include "kvel_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <cstdarg>
#include <cstring>

namespace {

// 1 once EDSDK counts as started; set by the EDSDK thread and by InitializeSDK, never cleared.
std::atomic<uint8_t> g_edsdk_init{0};

struct CameraEntry {
    EdsCameraRef ref;
};

// The registries live as long as the process and are never destroyed: sessions still open when
// the process exits must not be torn down (and their Java references deleted) while the virtual
// machine itself is shutting down.
HandleRegistry<CameraEntry>& g_cameras = *new HandleRegistry<CameraEntry>;

// A handle for a camera reference from the list; 0 when there is no memory to register it.
jint register_camera(EdsCameraRef camera) noexcept
{
    try {
        return g_cameras.add(std::make_shared<CameraEntry>(CameraEntry{camera}));
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

EdsCameraRef camera_of(jint handle)
{
    std::shared_ptr<CameraEntry> entry = g_cameras.find(handle);
    return entry ? entry->ref : nullptr;
}

HandleRegistry<CanonCameraData>& g_sessions = *new HandleRegistry<CanonCameraData>;

const jint kNoSession = 0x82;      // handle 0, or a session that is not (or no longer) open
const size_t kMaxPathBytes = 1013; // leaves room for a four-character extension and the zero
const EdsError kNoFilePath = 1001;
const EdsError kNoFileUrl = 1002;
const EdsUInt32 kDownloadFailed = 0x305;

struct ImageSize {
    const char* model;
    int32_t width;
    int32_t height;
};

// Full image sizes by the camera's own model description, compared byte for byte.
const ImageSize ImageSizes[] = {
    {"Canon EOS-1D Mark III", 3888, 2592},
    {"Canon EOS-1Ds Mark III", 5616, 3744},
    {"Canon EOS 5D Mark II", 5616, 3744},
    {"Canon EOS 7D", 5184, 3456},
    {"Canon EOS 40D", 3888, 2592},
    {"Canon EOS 50D", 4752, 3168},
    {"Canon EOS 450D", 4272, 2848},
    {"Canon EOS DIGITAL REBEL XSi", 4272, 2848},
    {"Canon EOS KISS  X2", 4272, 2848},
    {"Canon EOS 500D", 4752, 3168},
    {"Canon EOS DIGITAL REBEL T1i", 4752, 3168},
    {"Canon EOS REBEL T1i", 4752, 3168},
    {"Canon EOS KISS X3", 4272, 2848},
    {"Canon EOS 1000D", 3888, 2592},
    {"Canon EOS DIGITAL REBEL XS", 3888, 2592},
    {"Canon EOS KISS F", 3888, 2592},
    {"", 0, 0},
};

// A new Java string, or null with nothing left pending when it cannot be made.
jstring new_string(JNIEnv* env, const char* text)
{
    jstring string = env->NewStringUTF(text);
    if (!string)
        canon_host_clear_exception(env);
    return string;
}

// A new int array holding count values, or null with nothing left pending when it cannot be made.
jintArray new_int_array(JNIEnv* env, const jint* values, jsize count)
{
    jintArray array = env->NewIntArray(count);
    if (!array) {
        canon_host_clear_exception(env);
        return nullptr;
    }
    if (count > 0)
        env->SetIntArrayRegion(array, 0, count, values);
    return array;
}

// EDSDK gets the session handle as the handlers' context; the handlers look the record up by it,
// so a handler that fires after CloseSession finds nothing, and one that is running keeps the
// record alive until it returns.
void* context_of(jint handle) { return reinterpret_cast<void*>(static_cast<intptr_t>(handle)); }

std::shared_ptr<CanonCameraData> record_of(void* context)
{
    return context ? g_sessions.find(static_cast<jint>(reinterpret_cast<intptr_t>(context)))
                   : nullptr;
}

// EDSDK object references cross to Java only as information; nothing takes them back.
jint reference_value(EdsBaseRef ref) { return static_cast<jint>(reinterpret_cast<intptr_t>(ref)); }

void register_handlers(CanonCameraData* record, void* context, EdsError* last);
EdsError state_event(CanonCameraData* record, EdsStateEvent event, EdsUInt32 param);
void download_image(CanonCameraData* record, EdsDirectoryItemRef item);

// How long InitializeSDK waits for the EDSDK thread to start the SDK, measured by the clock.
const std::chrono::seconds kStartWait{10};

// The EDSDK thread runs for the rest of the process, so it is started once: a later InitializeSDK
// (after TerminateSDK, say) starts the SDK again on it instead of leaving one more thread behind
// for good. The start-up state below is guarded by g_start_mutex, which is held for plain steps and
// the SDK's own start and end calls, never across a log line (an upcall into Java) nor while
// waiting: the thread that waits or logs may be the very one the application's handlers wait for.
std::mutex g_start_mutex;
std::condition_variable g_started; // signalled at every start of the SDK
bool g_thread_created = false;
EventQueueRef g_edsdk_queue = nullptr; // the EDSDK thread's event queue, once it runs
bool g_sdk_running = false;            // started, and not ended by TerminateSDK since
// Counts the ends of the SDK: a start asked for before an end that has come meanwhile is dropped,
// so that a start and an end asked for in that order leave the SDK ended.
unsigned g_sdk_ends = 0;
const unsigned kAnyEnds = ~0u; // a start made at once: the thread's first, or one in a handler
thread_local bool t_on_edsdk_thread = false;

// Starts the SDK on the EDSDK thread, unless TerminateSDK has ended it since the start was asked
// for (`ends` is the count of ends then). The callers that wait for the start are released before
// its log line, which may wait for one of them.
void start_sdk_here(unsigned ends)
{
    EdsError err;
    {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        if (ends != kAnyEnds && ends != g_sdk_ends)
            return;
        err = EdsInitializeSDK();
        g_edsdk_queue = GetCurrentEventQueue();
        g_sdk_running = true;
    }
    g_started.notify_all();
    g_edsdk_init.store(1);
    debug("Initialized EDSDK %d\n", static_cast<int>(err));
}

OSStatus MyThreadFunction(void*)
{
    t_on_edsdk_thread = true;
    start_sdk_here(kAnyEnds);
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

CanonCameraData::~CanonCameraData()
{
    canon_host_release_references(this);
    if (releaseCamera)
        EdsRelease(cameraRef);
}

std::shared_ptr<CanonCameraData> canon_session(jint handle, bool open_only)
{
    std::shared_ptr<CanonCameraData> record = g_sessions.find(handle);
    if (record && open_only && !record->sessionOpen.load())
        return nullptr;
    return record;
}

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

// Starts the SDK on the EDSDK thread and waits, at most 10 s by the clock, until it runs. A start
// asked for while the SDK runs is made on that thread in turn, without a wait: the caller may be
// the very thread that a handler running there waits for. Called from a handler on the EDSDK
// thread, the start is made in place.
JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_InitializeSDK(JNIEnv*, jobject)
{
    canon_host_find_vm();
    if (t_on_edsdk_thread) {
        start_sdk_here(kAnyEnds);
        return 0;
    }
    bool create = false;
    bool wait = false;
    OSStatus status = noErr;
    {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        unsigned ends = g_sdk_ends;
        if (!g_thread_created) {
            create = true;
            MPTaskID task = nullptr;
            status = MPCreateTask(MyThreadFunction, nullptr, 2048, nullptr, nullptr, nullptr, 0,
                                  &task);
            g_thread_created = wait = status == noErr;
        } else if (!g_edsdk_queue) {
            wait = true; // the thread is on its way: its first start is the one to wait for
        } else {
            bool posted = PostWorkToQueue(g_edsdk_queue, [ends] { start_sdk_here(ends); });
            wait = posted && !g_sdk_running;
        }
    }
    if (create)
        debug("Creating thread %d\n", static_cast<int>(status));
    if (wait) {
        auto deadline = std::chrono::steady_clock::now() + kStartWait;
        std::unique_lock<std::mutex> lock(g_start_mutex);
        g_started.wait_until(lock, deadline, [] { return g_sdk_running; });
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
        canon_host_clear_exception(env);
        EdsRelease(list);
        return nullptr;
    }
    for (EdsUInt32 i = 0; i < count; ++i) {
        EdsCameraRef camera = nullptr;
        EdsGetChildAtIndex(list, static_cast<EdsInt32>(i), &camera);
        jint handle = camera ? register_camera(camera) : 0;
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
    return new_string(env, info.szDeviceDescription);
}

JNIEXPORT void JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_Idle(JNIEnv*, jobject) {}

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_TerminateSDK(JNIEnv*, jobject)
{
    uint8_t started = g_edsdk_init.load();
    debug("TerminateSDK %d\n", started);
    if (!started)
        return 0;
    std::lock_guard<std::mutex> lock(g_start_mutex);
    EdsError err = EdsTerminateSDK();
    if (err == EDS_ERR_OK) {
        g_sdk_running = false;
        ++g_sdk_ends;
    }
    return static_cast<jint>(err);
}

} // extern "C"

// Sessions

extern "C" {

EdsError lockUI(CanonCameraData* record)
{
    if (!record || !record->legacy)
        return EDS_ERR_OK;
    EdsError err = EdsSendStatusCommand(record->cameraRef, kEdsCameraStatusCommand_UILock, 0);
    if (err != EDS_ERR_OK)
        debug("NO LOCK %d\n", static_cast<int>(err));
    else
        record->uiLocked = 1;
    return err;
}

void unlockUI(CanonCameraData* record)
{
    if (!record || !record->legacy || !record->uiLocked)
        return;
    EdsError err = EdsSendStatusCommand(record->cameraRef, kEdsCameraStatusCommand_UIUnLock, 0);
    if (err != EDS_ERR_OK)
        debug("NO UNLOCK %d\n", static_cast<int>(err));
    else
        record->uiLocked = 0;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_DoOpenSession(JNIEnv* env,
                                                                                  jobject obj,
                                                                                  jint camera)
{
    EdsCameraRef ref = camera_of(camera);
    if (!ref)
        return 0;
    std::shared_ptr<CanonCameraData> record;
    try {
        record = std::make_shared<CanonCameraData>();
    } catch (const std::bad_alloc&) {
        return 0; // no memory for the record
    }
    // The record is complete before its handle exists: from then on other threads (the handlers
    // on the EDSDK thread among them) may find it. Its Java reference goes with it on failure.
    // The session holds a reference of its own: the listed camera's reference is released once, by
    // the close that takes the camera off the list, however many sessions were opened on it.
    EdsRetain(ref);
    record->cameraRef = ref;
    record->releaseCamera = true;
    record->cameraHandle = camera;
    record->javaRef = env->NewGlobalRef(obj);

    EdsDeviceInfo info = {};
    EdsGetDeviceInfo(ref, &info);
    info.szDeviceDescription[sizeof info.szDeviceDescription - 1] = '\0';
    record->legacy = info.deviceSubType == 0;
    debug("Camera type legacy=%d\n", record->legacy);

    record->evfFullImageDimensions[0] = 4000;
    record->evfFullImageDimensions[1] = 3000;
    for (int row = 0; row < 100 && ImageSizes[row].width != 0; ++row) {
        if (std::strcmp(ImageSizes[row].model, info.szDeviceDescription) == 0) {
            record->evfFullImageDimensions[0] = ImageSizes[row].width;
            record->evfFullImageDimensions[1] = ImageSizes[row].height;
            break;
        }
    }
    debug("evfFullImageDimensions for %s = %d x %d\n", info.szDeviceDescription,
          record->evfFullImageDimensions[0], record->evfFullImageDimensions[1]);

    record->sessionOpen = 1;
    record->handle = g_sessions.add(record);
    if (!record->handle)
        return 0;
    register_handlers(record.get(), context_of(record->handle), nullptr);
    EdsError err = EdsOpenSession(ref);
    debug("EdsOpenSession %X\n", err);
    if (!(err == EDS_ERR_OK || (err == EDS_ERR_INTERNAL_ERROR && record->legacy))) {
        register_handlers(record.get(), nullptr, nullptr);
        g_sessions.remove(record->handle);
        return 0;
    }

    lockUI(record.get());

    EdsUInt32 value = kEdsSaveTo_Host;
    err = EdsSetPropertyData(ref, kEdsPropID_SaveTo, 0, sizeof value, &value);
    debug("set kEdsPropID_SaveTo to %d = 0x%X\n", static_cast<int>(kEdsSaveTo_Host), err);
    err = EdsGetPropertyData(ref, kEdsPropID_SaveTo, 0, sizeof value, &value);
    debug("get kEdsPropID_SaveTo to %d = 0x%X\n", static_cast<int>(value), err);

    value = 0;
    err = EdsSetPropertyData(ref, kEdsPropID_DriveMode, 0, sizeof value, &value);
    debug("set kEdsPropID_DriveMode to %d = 0x%X\n", 0, err);

    err = EdsSetCapacity(ref, EdsCapacity{0x7FFFFFFF, 0x1000, true});
    debug("EdsSetCapacity 0x%X\n", err);

    unlockUI(record.get());
    return record->handle;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_CloseSession(JNIEnv*, jobject,
                                                                                 jint session)
{
    // The handle goes first, so no other call finds the session any more; the record itself goes
    // when the last thread using it lets go.
    std::shared_ptr<CanonCameraData> record = g_sessions.remove(session);
    if (!record)
        return kNoSession;
    record->sessionOpen = 0;
    EdsError result = EDS_ERR_OK;
    register_handlers(record.get(), nullptr, &result);
    if (!record->legacy) {
        result = EdsCloseSession(record->cameraRef);
        // The record's own reference goes with the record: right here, or when a native still
        // running on the session returns.
        if (std::shared_ptr<CameraEntry> listed = g_cameras.remove(record->cameraHandle))
            EdsRelease(listed->ref);
    }
    return static_cast<jint>(result);
}

JNIEXPORT void JNICALL
Java_com_brelon_camera_canon_CanonEdsWrapper_ExtendShutdownTimer(JNIEnv*, jobject, jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return;
    EdsError err = EdsSendCommand(record->cameraRef, kEdsCameraCommand_ExtendShutDownTimer, 0);
    debug("kEdsCameraCommand_ExtendShutDownTimer 0x%X\n", err);
}

// Events

JNIEXPORT EdsError handlePropertyEvent(EdsPropertyEvent event, EdsPropertyID property,
                                       EdsUInt32 param, EdsVoid* context)
{
    std::shared_ptr<CanonCameraData> record = record_of(context);
    if (!record)
        return EDS_ERR_OK;
    return static_cast<EdsError>(canon_upcall_property_event(record.get(), static_cast<jint>(event),
                                                             static_cast<jint>(property),
                                                             static_cast<jint>(param)));
}

JNIEXPORT EdsError handleStateEvent(EdsStateEvent event, EdsUInt32 param, EdsVoid* context)
{
    std::shared_ptr<CanonCameraData> record = record_of(context);
    if (!record)
        return EDS_ERR_OK;
    return state_event(record.get(), event, param);
}

JNIEXPORT EdsError handleObjectEvent(EdsObjectEvent event, EdsBaseRef ref, EdsVoid* context)
{
    debug("In handleObjectEvent\n");
    std::shared_ptr<CanonCameraData> record = record_of(context);
    if (!record) {
        // The reference is ours to release whether or not a session takes the event.
        if (ref)
            EdsRelease(ref);
        return EDS_ERR_OK;
    }
    jint result = canon_upcall_object_event(record.get(), static_cast<jint>(event),
                                            reference_value(ref));
    debug("In handleObjectEvent %d\n", static_cast<int>(event));
    if (event == kEdsObjectEvent_DirItemRequestTransfer)
        download_image(record.get(), ref);
    if (ref)
        EdsRelease(ref);
    return static_cast<EdsError>(result);
}

} // extern "C"

namespace {

void register_handlers(CanonCameraData* record, void* context, EdsError* last)
{
    EdsCameraRef camera = record->cameraRef;
    EdsSetObjectEventHandler(camera, kEdsObjectEvent_All, handleObjectEvent, context);
    EdsSetPropertyEventHandler(camera, kEdsPropertyEvent_All, handlePropertyEvent, context);
    EdsError err = EdsSetCameraStateEventHandler(camera, kEdsStateEvent_All, handleStateEvent,
                                                 context);
    if (last)
        *last = err;
}

EdsError state_event(CanonCameraData* record, EdsStateEvent event, EdsUInt32 param)
{
    if (event == kEdsStateEvent_Shutdown)
        record->sessionOpen = 0;
    debug("handleStateEvent inEvent %d, inParam %d\n", static_cast<int>(event),
          static_cast<int>(param));
    return static_cast<EdsError>(
        canon_upcall_state_event(record, static_cast<jint>(event), static_cast<jint>(param)));
}

// Download progress, on the EDSDK thread during EdsDownload; the context is the session's record,
// which the running download keeps alive.
EdsError ProgressFunc(EdsUInt32 percent, EdsVoid* context, EdsBool* outCancel)
{
    debug("ProgressFunc %d\n", static_cast<int>(percent));
    auto* record = static_cast<CanonCameraData*>(context);
    if (!record)
        return EDS_ERR_OK;
    EdsUInt32 value = percent;
    if (record->imageCount.load() == 2)
        value += 100;
    if (record->twoImages.load())
        value /= 2;
    bool made = false;
    bool cancel = canon_upcall_progress(record, static_cast<jint>(value), &made);
    if (made && outCancel)
        *outCancel = cancel;
    return EDS_ERR_OK;
}

// The target file: the session's base path (copied to base as it stands) and the last four
// characters of the camera's file name, lowercased (the whole name when it is shorter).
void target_path(CanonCameraData* record, const char* camera_name, char (&base)[1024],
                 char (&file)[1024])
{
    {
        std::lock_guard<std::mutex> lock(record->pathMutex);
        std::memcpy(base, record->path, sizeof base);
    }
    std::memcpy(file, base, sizeof file);
    file[kMaxPathBytes] = '\0';
    size_t used = std::strlen(file);
    size_t name_length = std::strlen(camera_name);
    const char* extension = camera_name + (name_length > 4 ? name_length - 4 : 0);
    for (; *extension && used < sizeof file - 1; ++extension)
        file[used++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*extension)));
    file[used] = '\0';
}

void download_image(CanonCameraData* record, EdsDirectoryItemRef item)
{
    record->imageCount.fetch_add(1);
    ProgressFunc(0, nullptr, nullptr);

    EdsError outcome = EDS_ERR_OK;
    CFStringRef text = nullptr;
    CFURLRef url = nullptr;
    EdsDirectoryItemInfo info = {};
    outcome = EdsGetDirectoryItemInfo(item, &info);
    if (outcome != EDS_ERR_OK) {
        debug("Error get directory item info 0x%X\n", outcome);
    } else {
        info.szFileName[sizeof info.szFileName - 1] = '\0';
        debug("directoryItemInfo: %s\n", info.szFileName);
        char file[1024];
        char base[sizeof record->path];
        target_path(record, info.szFileName, base, file);
        // Logged only after the path lock is let go: the log routine may call up into Java.
        debug("FILE: %s\n", base);
        debug("FILE: %s\n", file);

        text = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(file),
                                       static_cast<CFIndex>(std::strlen(file)),
                                       kCFStringEncodingUTF8, false);
        if (!text) {
            debug("Could not create filePath\n");
            outcome = kNoFilePath;
        } else {
            url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text, kCFURLPOSIXPathStyle,
                                                false);
            if (!url) {
                debug("Could not create fileRef\n");
                outcome = kNoFileUrl;
            }
        }
        if (url) {
            EdsStreamRef stream = nullptr;
            outcome = EdsCreateFileStreamEx(url, kEdsFileCreateDisposition_CreateAlways,
                                            kEdsAccess_ReadWrite, &stream);
            if (outcome == EDS_ERR_OK)
                outcome = EdsSetProgressCallback(stream, ProgressFunc,
                                                 kEdsProgressOption_Periodically, record);
            if (outcome == EDS_ERR_OK)
                outcome = EdsDownload(item, info.size, stream);
            if (outcome == EDS_ERR_OK)
                outcome = EdsDownloadComplete(item);
            else
                EdsDownloadCancel(item);
            if (stream)
                EdsRelease(stream);
            if (outcome == EDS_ERR_OK)
                debug("Download complete\n");
        }
    }
    if (outcome != EDS_ERR_OK) {
        debug("Download error 0x%X\n", outcome);
        state_event(record, kDownloadFailed, 0);
    }
    if (url)
        CFRelease(url);
    if (text)
        CFRelease(text);
}

// Shot calls: the handle check, the capacity announcement and the image counter.
std::shared_ptr<CanonCameraData> begin_shot(jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return nullptr;
    if (!record->capacitySet.load()) {
        EdsSetCapacity(record->cameraRef, EdsCapacity{0x7FFFFFFF, 0x1000, true});
        record->capacitySet = 1;
    }
    record->imageCount = 0;
    return record;
}

// Stores the base path of the next images; false (the shot call answers -1) for no path or a path
// longer than 1013 bytes, which leaves the previous path in place.
bool store_path(JNIEnv* env, CanonCameraData* record, jstring path)
{
    if (!path)
        return false;
    jsize bytes = env->GetStringUTFLength(path);
    if (bytes < 0 || static_cast<size_t>(bytes) > kMaxPathBytes)
        return false;
    char copy[sizeof record->path + 4] = {0};
    env->GetStringUTFRegion(path, 0, env->GetStringLength(path), copy);
    copy[bytes] = '\0';
    {
        std::lock_guard<std::mutex> lock(record->pathMutex);
        std::memcpy(record->path, copy, static_cast<size_t>(bytes) + 1);
    }
    debug("FILE NAME : '%s'\n", copy);
    return true;
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_PreCaptureImage(JNIEnv* env,
                                                                                    jobject,
                                                                                    jint session,
                                                                                    jstring path)
{
    std::shared_ptr<CanonCameraData> record = begin_shot(session);
    if (!record)
        return kNoSession;
    EdsUInt32 quality = 0;
    EdsError err = EdsGetPropertyData(record->cameraRef, kEdsPropID_ImageQuality, 0, sizeof quality,
                                      &quality);
    uint8_t two = err == EDS_ERR_OK && ((quality >> 4) & 0xF) != 0;
    record->twoImages = two;
    debug("read imagequality = 0x%X, error=%d, twoImages=%d\n", quality, static_cast<int>(err),
          two);
    return store_path(env, record.get(), path) ? 0 : -1;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_DoCaptureImage(JNIEnv* env,
                                                                                   jobject,
                                                                                   jint session,
                                                                                   jstring path)
{
    std::shared_ptr<CanonCameraData> record = begin_shot(session);
    if (!record)
        return kNoSession;
    if (!store_path(env, record.get(), path))
        return -1;
    EdsError err = EdsSendCommand(record->cameraRef, kEdsCameraCommand_TakePicture, 0);
    debug("picture %X\n", err);
    if (err != EDS_ERR_OK) {
        record->capacitySet = 0;
        return -1;
    }
    return 0;
}

} // extern "C"

// Live view, zoom and focus drive

namespace {

const jint kLiveViewRefused = 0x86; // the shooting mode does not allow live view
const EdsUInt32 kMaxLiveViewShootingMode = 8;
const EdsUInt32 kZoomWhole = 1;
const EdsUInt32 kZoomFive = 5;
const double kZoomHalfSpan = 0.1; // half the magnified area's span, as a fraction

EdsError read_u32(EdsCameraRef camera, EdsPropertyID id, EdsUInt32* value)
{
    return EdsGetPropertyData(camera, id, 0, sizeof *value, value);
}

EdsError write_u32(EdsCameraRef camera, EdsPropertyID id, EdsUInt32 value)
{
    return EdsSetPropertyData(camera, id, 0, sizeof value, &value);
}

// (fraction - 0.1) * size, truncated toward zero and clamped to 0 .. size.
int32_t zoom_position(float fraction, int32_t size)
{
    double p = (static_cast<double>(fraction) - kZoomHalfSpan) * static_cast<double>(size);
    int32_t v = (std::isnan(p) || p < -2147483648.0 || p >= 2147483648.0) ? INT32_MIN
                                                                          : static_cast<int32_t>(p);
    if (v < 0)
        v = 0;
    if (v > size)
        v = size;
    return v;
}

// position / size + 0.1, in the precisions the camera's readers expect, capped at 1.0.
jfloat zoom_fraction(int32_t position, int32_t size)
{
    auto sum = static_cast<float>(static_cast<double>(static_cast<float>(position)) +
                                  static_cast<double>(size) * kZoomHalfSpan);
    float q = sum / static_cast<float>(size);
    return q > 1.0f ? 1.0f : q;
}

// Writes a pending shutter value again before a frame; it stays pending until a write succeeds.
void apply_pending_tv(CanonCameraData* record)
{
    int32_t tv = record->pendingTv.load();
    if (tv == 0)
        return;
    EdsError err = write_u32(record->cameraRef, kEdsPropID_Tv, static_cast<EdsUInt32>(tv));
    if (err == EDS_ERR_OK) {
        debug("Tv set successfully\n");
        // A value that SetSetting left meanwhile stays pending.
        record->pendingTv.compare_exchange_strong(tv, 0);
    } else {
        debug("Tv set error %d\n", static_cast<int>(err));
    }
}

// Copies one frame into the kept array, growing it (to exactly the frame's length) only for a
// frame longer than every frame before, and filling a copy of it while another connection is
// still sending it (the helper build). False when the longer array or the copy cannot be made:
// then nothing is copied and the old array stays described as it is. The caller holds evfMutex.
bool keep_frame(JNIEnv* env, CanonCameraData* record, const void* data, EdsUInt32 length)
{
    if (length > record->evfCapacity || !record->evfImageArray) {
        std::shared_ptr<void> hold;
        jbyteArray array = canon_host_new_kept_array(env, static_cast<jsize>(length), &hold);
        if (!array)
            return false;
        // The old array goes with the last copy of its hold: here, or when the answer that still
        // shares it is done with.
        record->evfImageHold = std::move(hold);
        record->evfImageArray = array;
        record->evfCapacity = length;
    } else {
        // A frame still on its way to another connection is not written over.
        jbyteArray own = canon_host_unshare_kept_array(env, record->evfImageArray,
                                                       &record->evfImageHold);
        if (!own)
            return false;
        record->evfImageArray = own;
    }
    record->evfImageLength = length;
    if (length > 0)
        env->SetByteArrayRegion(record->evfImageArray, 0, static_cast<jsize>(length),
                                static_cast<const jbyte*>(data));
    return true;
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_DoStartLiveView(JNIEnv*,
                                                                                    jobject,
                                                                                    jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return kNoSession;
    EdsCameraRef camera = record->cameraRef;
    EdsUInt32 mode = 0;
    if (read_u32(camera, kEdsPropID_AEMode, &mode) == EDS_ERR_OK && mode > kMaxLiveViewShootingMode)
        return kLiveViewRefused;
    write_u32(camera, kEdsPropID_Evf_DepthOfFieldPreview, 0);

    EdsError result = EDS_ERR_OK;
    EdsUInt32 evf = 0;
    EdsError err = read_u32(camera, kEdsPropID_Evf_Mode, &evf);
    if (err != EDS_ERR_OK)
        debug("error getting evf mode 0x%X\n", err);
    if (evf == 0) {
        err = write_u32(camera, kEdsPropID_Evf_Mode, 1);
        if (err != EDS_ERR_OK) {
            debug("error setting evf mode 0x%X\n", err);
            result = err;
        }
    }
    if (result == EDS_ERR_OK) {
        err = write_u32(camera, kEdsPropID_Evf_OutputDevice, kEdsEvfOutputDevice_PC);
        if (err != EDS_ERR_OK) {
            debug("error setting kEdsPropID_Evf_OutputDevice 0x%X\n", err);
            result = err;
        }
    }
    if (result == EDS_ERR_OK)
        write_u32(camera, kEdsPropID_Evf_Zoom, kZoomWhole);
    if (int32_t preview = record->savedDofPreview.load(); preview != 0)
        write_u32(camera, kEdsPropID_Evf_DepthOfFieldPreview, static_cast<EdsUInt32>(preview));
    return static_cast<jint>(result);
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_DoStopLiveView(JNIEnv*, jobject,
                                                                                   jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return kNoSession;
    EdsUInt32 devices = 0;
    EdsError err = read_u32(record->cameraRef, kEdsPropID_Evf_OutputDevice, &devices);
    if (err != EDS_ERR_OK)
        return static_cast<jint>(err);
    devices &= ~static_cast<EdsUInt32>(kEdsEvfOutputDevice_PC);
    return static_cast<jint>(write_u32(record->cameraRef, kEdsPropID_Evf_OutputDevice, devices));
}

JNIEXPORT jbyteArray JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_DoGetLiveViewImageData(
    JNIEnv* env, jobject, jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return nullptr;
    apply_pending_tv(record.get());
    EdsCameraRef camera = record->cameraRef;
    EdsUInt32 evf = 0;
    read_u32(camera, kEdsPropID_Evf_Mode, &evf);
    if (evf == 0)
        return nullptr;
    EdsUInt32 devices = 0;
    read_u32(camera, kEdsPropID_Evf_OutputDevice, &devices);
    if ((devices & kEdsEvfOutputDevice_PC) == 0)
        return nullptr;

    jbyteArray answer = nullptr;
    const char* failure = nullptr; // logged once the kept array is let go of
    EdsError err = EDS_ERR_OK;
    {
        // Fetches of one session take turns: each grows, fills and answers the kept array alone.
        std::lock_guard<std::mutex> lock(record->evfMutex);
        EdsStreamRef stream = nullptr;
        EdsEvfImageRef image = nullptr;
        bool kept = true; // a failed download answers the kept array as it was
        if ((err = EdsCreateMemoryStream(record->evfCapacity, &stream)) != EDS_ERR_OK) {
            failure = "Could not create stream %X\n";
        } else if ((err = EdsCreateEvfImageRef(stream, &image)) != EDS_ERR_OK) {
            failure = "Could not create image ref %X\n";
        } else if ((err = EdsDownloadEvfImage(camera, image)) != EDS_ERR_OK) {
            failure = "Could not download image %X\n";
        } else {
            EdsUInt32 zoom = 0;
            EdsPoint position = {0, 0};
            EdsGetPropertyData(image, kEdsPropID_Evf_Zoom, 0, sizeof zoom, &zoom);
            EdsGetPropertyData(image, kEdsPropID_Evf_ZoomPosition, 0, sizeof position, &position);
            record->evfZoom = static_cast<int32_t>(zoom);
            record->evfZoomPosition[0] = position.x;
            record->evfZoomPosition[1] = position.y;
            EdsUInt32 length = 0;
            void* data = nullptr;
            EdsGetLength(stream, &length);
            EdsGetPointer(stream, &data);
            kept = (data || length == 0) && keep_frame(env, record.get(), data, length);
        }
        if (stream)
            EdsRelease(stream);
        if (image)
            EdsRelease(image);
        // A frame that found no room answers null, not an older frame passed off as this one.
        if (kept && record->evfImageArray)
            answer = canon_host_answer_kept_array(env, record->evfImageArray, record->evfImageHold);
    }
    // Not under the lock: the log routine calls up into Java, whose handler may fetch in turn.
    if (failure)
        debug(failure, err);
    return answer;
}

JNIEXPORT void JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoom(JNIEnv*,
                                                                                    jobject,
                                                                                    jint session,
                                                                                    jboolean on)
{
    EdsUInt32 zoom = on ? kZoomFive : kZoomWhole;
    if (std::shared_ptr<CanonCameraData> record = canon_session(session))
        write_u32(record->cameraRef, kEdsPropID_Evf_Zoom, zoom);
}

JNIEXPORT jboolean JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_IsLiveViewZoom(JNIEnv*,
                                                                                       jobject,
                                                                                       jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    return record && record->evfZoom.load() == static_cast<int32_t>(kZoomFive) ? JNI_TRUE
                                                                               : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_SetLiveViewZoomPosition(
    JNIEnv*, jobject, jint session, jfloat x, jfloat y)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return;
    EdsPoint position = {zoom_position(x, record->evfFullImageDimensions[0]),
                         zoom_position(y, record->evfFullImageDimensions[1])};
    EdsError err = EdsSetPropertyData(record->cameraRef, kEdsPropID_Evf_ZoomPosition, 0,
                                      sizeof position, &position);
    if (err != EDS_ERR_OK)
        debug("Could not set live view zoom 0x%X\n", err);
}

JNIEXPORT jfloat JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionX(
    JNIEnv*, jobject, jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    return record ? zoom_fraction(record->evfZoomPosition[0], record->evfFullImageDimensions[0])
                  : 0.0f;
}

JNIEXPORT jfloat JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_GetLiveViewZoomPositionY(
    JNIEnv*, jobject, jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    return record ? zoom_fraction(record->evfZoomPosition[1], record->evfFullImageDimensions[1])
                  : 0.0f;
}

JNIEXPORT void JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_DriveFocus(JNIEnv*, jobject,
                                                                               jint session,
                                                                               jint step)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return;
    EdsInt32 parameter;
    switch (step) {
    case 1:
    case 2:
    case 3:
        parameter = step;
        break;
    case -2:
        parameter = 0x8002;
        break;
    case -3:
        parameter = 0x8003;
        break;
    default:
        parameter = 0x8001;
        break; // -1, and every step the lens has no size for
    }
    EdsSendCommand(record->cameraRef, kEdsCameraCommand_DriveLensEvf, parameter);
}

} // extern "C"

// Camera settings

namespace {

const int kMaxBusyWrites = 100;
const int kReadBackPasses = 200;
const useconds_t kReadBackPause = 10000;

const EdsInt32 legacyImageQuality[] = {
    0x00240000, 0x00240013, 0x00240113, 0x00240213, 0x00240012, 0x00240112, 0x00240212, 0x00130000,
    0x01130000, 0x02130000, 0x00120000, 0x01120000, 0x02120000, 0x002f000f, 0x002f001f, 0x002f051f,
    0x002f061f, 0x002f021f, 0x001f000f, 0x051f000f, 0x061f000f, 0x021f000f,
};

// Reads a property of at most four bytes into one 32-bit value. A wider property is never read
// through it: the read answers EDS_ERR_INVALID_PARAMETER.
EdsError read_setting(EdsCameraRef camera, EdsPropertyID id, EdsUInt32 size, EdsUInt32* value)
{
    if (size > sizeof *value)
        return EDS_ERR_INVALID_PARAMETER;
    return EdsGetPropertyData(camera, id, 0, size, value);
}

EdsError write_setting(EdsCameraRef camera, EdsPropertyID id, EdsUInt32 size, EdsUInt32 value)
{
    if (size > sizeof value)
        return EDS_ERR_INVALID_PARAMETER;
    return EdsSetPropertyData(camera, id, 0, size, &value);
}

// Holds a legacy camera's UI lock for the length of a settings call.
struct UiLock {
    explicit UiLock(CanonCameraData* r) : record(r), error(lockUI(r)) {}
    ~UiLock()
    {
        if (record)
            unlockUI(record);
    }
    void forget() { record = nullptr; } // the lock was not taken: nothing to release
    CanonCameraData* record;
    EdsError error;
};

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_GetSetting(JNIEnv*, jobject,
                                                                               jint session,
                                                                               jint propertyId)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return 0;
    UiLock lock(record.get());
    auto id = static_cast<EdsPropertyID>(propertyId);
    EdsDataType type = kEdsDataType_Unknown;
    EdsUInt32 size = 0;
    if (EdsGetPropertySize(record->cameraRef, id, 0, &type, &size) != EDS_ERR_OK)
        return 0;
    bool word = type == kEdsDataType_Int32 || type == kEdsDataType_UInt32 ||
        id == kEdsPropID_Evf_OutputDevice || type == kEdsDataType_Bool;
    if (!word) {
        debug("dataType %X\n", static_cast<unsigned>(type));
        return 0;
    }
    EdsUInt32 value = 0;
    if (read_setting(record->cameraRef, id, size, &value) != EDS_ERR_OK)
        return 0;
    debug("Property %X, value %d\n", id, static_cast<int>(value));
    return static_cast<jint>(value);
}

JNIEXPORT jboolean JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_SetSetting(JNIEnv*, jobject,
                                                                                   jint session,
                                                                                   jint propertyId,
                                                                                   jint newValue)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return JNI_FALSE;
    UiLock lock(record.get());
    if (lock.error != EDS_ERR_OK) {
        lock.forget();
        return JNI_FALSE;
    }
    EdsCameraRef camera = record->cameraRef;
    auto id = static_cast<EdsPropertyID>(propertyId);
    auto value = static_cast<EdsUInt32>(newValue);

    EdsDataType type = kEdsDataType_Unknown;
    EdsUInt32 size = 0;
    if (EdsGetPropertySize(camera, id, 0, &type, &size) != EDS_ERR_OK) {
        debug("ERROR GETTING SETTING %x\n", id);
        return JNI_FALSE;
    }
    debug("EdsGetPropertySize dataType=%d, dataSize=%d\n", static_cast<int>(type),
          static_cast<int>(size));

    EdsUInt32 current = 0;
    if (type == kEdsDataType_Bool) {
        if (read_setting(camera, id, size, &current) != EDS_ERR_OK)
            return JNI_FALSE;
        write_setting(camera, id, size, value);
        return JNI_TRUE;
    }

    EdsError err = read_setting(camera, id, size, &current);
    debug("Property id=%X, was=%d, setting to %d\n", id, static_cast<int>(current), newValue);
    if (err != EDS_ERR_OK) {
        debug("Error getting property id=%X, error=%d\n", id, static_cast<int>(err));
        return JNI_FALSE;
    }

    EdsError result = EDS_ERR_OK;
    bool always = id == kEdsPropID_Tv || id == kEdsPropID_Evf_DepthOfFieldPreview;
    if (current != value || always) {
        for (int i = 0; i < kMaxBusyWrites; ++i) {
            result = write_setting(camera, id, size, value);
            if (result != EDS_ERR_DEVICE_BUSY)
                break;
        }
        if (result != EDS_ERR_OK)
            debug("Error setting property id=%X, error=%d\n", id, static_cast<int>(result));
    }
    if (result == EDS_ERR_OK) {
        for (int pass = 0; pass < kReadBackPasses; ++pass) {
            EdsError read = read_setting(camera, id, size, &current);
            if (current == value)
                break;
            // A camera that is gone will never show the value: the wait ends, and the write counts
            // as failed, since nothing says the camera kept it.
            if (read == EDS_ERR_COMM_DISCONNECTED || !record->sessionOpen.load()) {
                debug("Error setting property id=%X, error=%d\n", id,
                      static_cast<int>(EDS_ERR_COMM_DISCONNECTED));
                result = EDS_ERR_COMM_DISCONNECTED;
                break;
            }
            debug("read back %d: property %X set to %d, reads %d\n", pass, id, newValue,
                  static_cast<int>(current));
            usleep(kReadBackPause);
        }
    }
    if (id == kEdsPropID_Tv)
        record->pendingTv = newValue;
    if (result == EDS_ERR_OK && id == kEdsPropID_Evf_DepthOfFieldPreview)
        record->savedDofPreview = newValue;
    return result == EDS_ERR_OK ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jintArray JNICALL Java_com_brelon_camera_canon_CanonEdsWrapper_GetSettingOptions(
    JNIEnv* env, jobject, jint session, jint propertyId)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return nullptr;
    auto id = static_cast<EdsPropertyID>(propertyId);
    jintArray array = nullptr;
    {
        UiLock lock(record.get());
        EdsPropertyDesc desc;
        std::memset(&desc, 0, sizeof desc);
        if (EdsGetPropertyDesc(record->cameraRef, id, &desc) == EDS_ERR_OK) {
            jsize count = std::clamp<jsize>(desc.numElements, 0, 128);
            array = new_int_array(env, desc.propDesc, count);
        } else if (id == kEdsPropID_ImageQuality && record->legacy) {
            array = new_int_array(env, legacyImageQuality,
                                  static_cast<jsize>(std::size(legacyImageQuality)));
        }
    }
    // No list, or none could be made: an empty one (null only when not even that can be made).
    return array ? array : new_int_array(env, nullptr, 0);
}

JNIEXPORT jstring JNICALL
Java_com_brelon_camera_canon_CanonEdsWrapper_GetFirmwareVersion(JNIEnv* env, jobject, jint session)
{
    std::shared_ptr<CanonCameraData> record = canon_session(session);
    if (!record)
        return nullptr;
    char version[33] = {0};
    {
        UiLock lock(record.get());
        if (EdsGetPropertyData(record->cameraRef, kEdsPropID_FirmwareVersion, 0, 32, version) !=
            EDS_ERR_OK)
            std::strcpy(version, "N/A");
    }
    version[32] = '\0';
    return new_string(env, version);
}

} // extern "C"
