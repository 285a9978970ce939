// The SDK calls of the EDSDK stand-in.
#include "edsdk.h"
#include "edsdk_control.h"
#include "sim.h"

#include "carbon.h"

#include "CoreFoundation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
// The event queue that handler work is posted to; EdsInitializeSDK sets it to the caller's current
// queue and EdsTerminateSDK clears it.
extern EventQueueRef sdk_queue;
}

using namespace sim;

namespace {

// Counts every EdsInitializeSDK call, including those an injected fault fails;
// edssim_initialize_count reads it.
std::atomic<int> initialize_calls{0};
// True from a successful EdsInitializeSDK until a successful EdsTerminateSDK; only
// edssim_sdk_started reads it.
bool started = false;

using Lock = std::lock_guard<std::recursive_mutex>;

// Gives "?" for a null camera, so a log line still has a field when the handle is not a live
// camera.
std::string cam_id(const SimCamera* cam) { return cam ? std::to_string(cam->number) : "?"; }

// A call on a camera that is gone answers nothing else; otherwise an injected fault answers.
EdsError connected_call(const char* call, const SimCamera* cam)
{
    // Disconnection is checked before faults, so a fault armed for a camera that is gone is not
    // used up by the calls that fail anyway.
    if (!cam->connected)
        return EDS_ERR_COMM_DISCONNECTED;
    return take_fault(call, cam);
}

// The common checks of a call on a camera: a live camera, connected, and no injected fault.
EdsError camera_call(const char* call, EdsBaseRef ref, SimCamera** out)
{
    *out = as_camera(ref);
    // as_camera gives null for anything untracked or not a camera, so removal counting and faults
    // only ever see real cameras.
    if (!*out)
        return EDS_ERR_INVALID_HANDLE;
    // Counting comes before the connection check: when this call is the one a pending removal
    // waits for, remove_camera marks the camera disconnected and this same call then fails with
    // EDS_ERR_COMM_DISCONNECTED.
    count_for_removal(call, *out);
    return connected_call(call, *out);
}

// Answers only the two zoom values that EdsDownloadEvfImage stored in the image; any other id, or
// a buffer smaller than the field, gives EDS_ERR_PROPERTIES_UNAVAILABLE, and no fault or log entry
// is involved.
EdsError evf_image_property(SimEvfImage* image, EdsPropertyID id, EdsUInt32 size, void* out)
{
    if (id == kEdsPropID_Evf_Zoom && size >= sizeof image->zoom) {
        std::memcpy(out, &image->zoom, sizeof image->zoom);
        return EDS_ERR_OK;
    }
    if (id == kEdsPropID_Evf_ZoomPosition && size >= sizeof image->zoomPosition) {
        std::memcpy(out, &image->zoomPosition, sizeof image->zoomPosition);
        return EDS_ERR_OK;
    }
    return EDS_ERR_PROPERTIES_UNAVAILABLE;
}

// Whether a 32-bit value is one the property lists; a property without a list takes any value.
bool in_options(const SimProperty& p, const void* data, EdsUInt32 size)
{
    // Strings and values of any size other than 4 bytes are never checked against the list.
    if (p.desc.empty() || p.type == kEdsDataType_String || size != 4)
        return true;
    EdsInt32 value;
    std::memcpy(&value, data, 4);
    return std::find(p.desc.begin(), p.desc.end(), value) != p.desc.end();
}

// Registers one of a camera's three handlers with its context (null context: no context).
template <class Handler>
EdsError set_handler(const char* call, EdsCameraRef camera, EdsUInt32 event, Handler handler,
                     void* context, Handler SimCamera::*handler_field,
                     void* SimCamera::*context_field)
{
    // The mutex is recursive because camera_call may remove the camera, which takes the lock again
    // and raises its state event.
    Lock lock(mutex);
    SimCamera* cam;
    // Logged before any check, so a rejected registration still shows in the call log.
    log_call(std::string(call) + " " + cam_id(as_camera(camera)) + " " + hex(event) +
             (context ? " context" : " none"));
    if (EdsError e = camera_call(call, camera, &cam))
        return e;
    // The delivering work reads these slots under the lock when it runs, so a new handler also
    // receives events already queued but not yet delivered; the event code is only logged, and
    // each call replaces the camera's one slot.
    cam->*handler_field = handler;
    cam->*context_field = context;
    return EDS_ERR_OK;
}

} // namespace

extern "C" {

EdsError EdsInitializeSDK()
{
    // Loads the scenario or the default camera once per process, before the lock is taken.
    ensure_loaded();
    Lock lock(mutex);
    // Counted before the fault check, so failed attempts are counted too.
    ++initialize_calls;
    log_call("EdsInitializeSDK");
    // No camera is passed, so only a fault armed with camera 0 can fail initialization.
    if (EdsError fault = take_fault("EdsInitializeSDK", nullptr))
        return fault;
    started = true;
    // Handler work posted by deliver goes to the event queue of the thread that initializes.
    sdk_queue = GetCurrentEventQueue();
    return EDS_ERR_OK;
}

EdsError EdsTerminateSDK()
{
    Lock lock(mutex);
    log_call("EdsTerminateSDK");
    if (EdsError fault = take_fault("EdsTerminateSDK", nullptr))
        return fault;
    started = false;
    // Events raised after termination are posted with a null queue.
    sdk_queue = nullptr;
    return EDS_ERR_OK;
}

EdsUInt32 EdsRetain(EdsBaseRef ref)
{
    Lock lock(mutex);
    // 0xFFFFFFFF marks a handle that is not tracked; a live one returns its new count.
    if (!is_live(ref))
        return 0xFFFFFFFF;
    return static_cast<EdsUInt32>(++ref->refs);
}

EdsUInt32 EdsRelease(EdsBaseRef ref)
{
    Lock lock(mutex);
    if (!is_live(ref))
        return 0xFFFFFFFF;
    // At zero the object is untracked before it is deleted, so is_live rejects the dangling
    // pointer; the destructors then release what the object held: a list its cameras, an item its
    // camera, an image its stream.
    int left = --ref->refs;
    if (left == 0) {
        untrack(ref);
        delete ref;
    }
    return static_cast<EdsUInt32>(left);
}

EdsError EdsGetCameraList(EdsCameraListRef* outList)
{
    ensure_loaded();
    Lock lock(mutex);
    log_call("EdsGetCameraList");
    if (!outList)
        return EDS_ERR_INVALID_POINTER;
    if (EdsError fault = take_fault("EdsGetCameraList", nullptr))
        return fault;
    auto* list = new SimCameraList;
    // Only connected cameras are listed, each with one extra reference that the list's destructor
    // gives back.
    for (SimCamera* c : cameras) {
        if (c->connected) {
            ++c->refs;
            list->cameras.push_back(c);
        }
    }
    track(list);
    *outList = list;
    return EDS_ERR_OK;
}

EdsError EdsGetChildCount(EdsBaseRef ref, EdsUInt32* outCount)
{
    Lock lock(mutex);
    if (!outCount)
        return EDS_ERR_INVALID_POINTER;
    // Only camera lists have children here; any other live handle is EDS_ERR_INVALID_HANDLE.
    if (!is_live(ref) || ref->kind != Kind::CameraList)
        return EDS_ERR_INVALID_HANDLE;
    if (EdsError fault = take_fault("EdsGetChildCount", nullptr))
        return fault;
    *outCount = static_cast<EdsUInt32>(static_cast<SimCameraList*>(ref)->cameras.size());
    return EDS_ERR_OK;
}

EdsError EdsGetChildAtIndex(EdsBaseRef ref, EdsInt32 index, EdsBaseRef* outChild)
{
    Lock lock(mutex);
    if (!outChild)
        return EDS_ERR_INVALID_POINTER;
    if (!is_live(ref) || ref->kind != Kind::CameraList)
        return EDS_ERR_INVALID_HANDLE;
    auto* list = static_cast<SimCameraList*>(ref);
    // With two cameras listed, only indexes 0 and 1 are valid; negatives and 2 give
    // EDS_ERR_INVALID_INDEX.
    if (index < 0 || static_cast<size_t>(index) >= list->cameras.size())
        return EDS_ERR_INVALID_INDEX;
    SimCamera* cam = list->cameras[index];
    // The fault is matched against the chosen camera, so a fault armed for one camera fails only
    // the lookup of that camera.
    if (EdsError fault = take_fault("EdsGetChildAtIndex", cam))
        return fault;
    ++cam->refs; // the caller owns a reference, valid after the list's release
    *outChild = cam;
    return EDS_ERR_OK;
}

EdsError EdsGetDeviceInfo(EdsCameraRef camera, EdsDeviceInfo* outInfo)
{
    Lock lock(mutex);
    SimCamera* cam;
    // Logged before the pointer check, so calls with a null result pointer are logged too.
    log_call("EdsGetDeviceInfo " + cam_id(as_camera(camera)));
    if (!outInfo)
        return EDS_ERR_INVALID_POINTER;
    if (EdsError e = camera_call("EdsGetDeviceInfo", camera, &cam))
        return e;
    // Zeroing first and copying at most size minus one bytes keeps both strings terminated,
    // cutting any that are too long.
    std::memset(outInfo, 0, sizeof *outInfo);
    std::strncpy(outInfo->szPortName, cam->port.c_str(), sizeof outInfo->szPortName - 1);
    std::strncpy(outInfo->szDeviceDescription, cam->description.c_str(),
                 sizeof outInfo->szDeviceDescription - 1);
    outInfo->deviceSubType = cam->subtype;
    return EDS_ERR_OK;
}

EdsError EdsOpenSession(EdsCameraRef camera)
{
    Lock lock(mutex);
    SimCamera* cam;
    log_call("EdsOpenSession " + cam_id(as_camera(camera)));
    if (EdsError e = camera_call("EdsOpenSession", camera, &cam))
        return e;
    // Opening a session that is already open succeeds again.
    cam->sessionOpen = true;
    return EDS_ERR_OK;
}

EdsError EdsCloseSession(EdsCameraRef camera)
{
    Lock lock(mutex);
    SimCamera* cam;
    log_call("EdsCloseSession " + cam_id(as_camera(camera)));
    if (EdsError e = camera_call("EdsCloseSession", camera, &cam))
        return e;
    // Only after the common checks pass does a closed session give EDS_ERR_SESSION_NOT_OPEN.
    if (!cam->sessionOpen)
        return EDS_ERR_SESSION_NOT_OPEN;
    cam->sessionOpen = false;
    return EDS_ERR_OK;
}

EdsError EdsSetObjectEventHandler(EdsCameraRef camera, EdsObjectEvent event,
                                  EdsObjectEventHandler handler, EdsVoid* context)
{
    // The three setters differ only in the handler and context slots they hand to set_handler.
    return set_handler("EdsSetObjectEventHandler", camera, event, handler, context,
                       &SimCamera::objectHandler, &SimCamera::objectContext);
}

EdsError EdsSetPropertyEventHandler(EdsCameraRef camera, EdsPropertyEvent event,
                                    EdsPropertyEventHandler handler, EdsVoid* context)
{
    return set_handler("EdsSetPropertyEventHandler", camera, event, handler, context,
                       &SimCamera::propertyHandler, &SimCamera::propertyContext);
}

EdsError EdsSetCameraStateEventHandler(EdsCameraRef camera, EdsStateEvent event,
                                       EdsStateEventHandler handler, EdsVoid* context)
{
    return set_handler("EdsSetCameraStateEventHandler", camera, event, handler, context,
                       &SimCamera::stateHandler, &SimCamera::stateContext);
}

EdsError EdsGetPropertySize(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsDataType* outType,
                            EdsUInt32* outSize)
{
    Lock lock(mutex);
    SimCamera* cam;
    // Not logged, and the input parameter is ignored; the size is that of the current value, even
    // while stale reads are set.
    if (EdsError e = camera_call("EdsGetPropertySize", ref, &cam))
        return e;
    auto it = cam->properties.find(id);
    if (it == cam->properties.end())
        return EDS_ERR_PROPERTIES_UNAVAILABLE;
    // Either result pointer may be null, and that part is then skipped.
    if (outType)
        *outType = it->second.type;
    if (outSize)
        *outSize = static_cast<EdsUInt32>(it->second.data.size());
    return EDS_ERR_OK;
}

EdsError EdsGetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsUInt32 size,
                            EdsVoid* outData)
{
    Lock lock(mutex);
    SimCamera* cam;
    if (!outData)
        return EDS_ERR_INVALID_POINTER;
    // A live-view image is answered before any camera check or logging, so its zoom can be read
    // even after the camera disconnects.
    if (is_live(ref) && ref->kind == Kind::EvfImage)
        return evf_image_property(static_cast<SimEvfImage*>(ref), id, size, outData);
    log_call("EdsGetPropertyData " + cam_id(as_camera(ref)) + " " + hex(id));
    if (EdsError e = camera_call("EdsGetPropertyData", ref, &cam))
        return e;
    auto it = cam->properties.find(id);
    if (it == cam->properties.end())
        return EDS_ERR_PROPERTIES_UNAVAILABLE;
    const std::vector<uint8_t>* shown = &it->second.data;
    auto stale = cam->staleReads.find(id);
    // A nonzero count serves the value saved by edssim_set_stale_reads: a positive count is used
    // up one read at a time, so 2 gives two old reads and then the current value, while a negative
    // count keeps it old on every read.
    if (stale != cam->staleReads.end() && stale->second != 0) {
        shown = &cam->oldValues[id];
        if (stale->second > 0)
            --stale->second;
    }
    const auto& data = *shown;
    // A fixed-size value needs a buffer at least as large as the bytes shown; a string is cut to
    // the buffer instead.
    if (size < data.size() && it->second.type != kEdsDataType_String)
        return EDS_ERR_INVALID_PARAMETER;
    std::memcpy(outData, data.data(), std::min<size_t>(size, data.size()));
    return EDS_ERR_OK;
}

EdsError EdsSetPropertyData(EdsBaseRef ref, EdsPropertyID id, EdsInt32, EdsUInt32 size,
                            const EdsVoid* data)
{
    Lock lock(mutex);
    SimCamera* cam;
    // Up to four bytes of the value are copied only for the log line, before the null check, so a
    // null value is logged as 0x0.
    EdsUInt32 shown = 0;
    if (data)
        std::memcpy(&shown, data, std::min<EdsUInt32>(size, 4));
    log_call("EdsSetPropertyData " + cam_id(as_camera(ref)) + " " + hex(id) + " " + hex(shown));
    if (!data)
        return EDS_ERR_INVALID_POINTER;
    if (EdsError e = camera_call("EdsSetPropertyData", ref, &cam))
        return e;
    auto it = cam->properties.find(id);
    if (it == cam->properties.end())
        return EDS_ERR_PROPERTIES_UNAVAILABLE;
    SimProperty& p = it->second;
    // A fixed-size value must match the stored size exactly, so a 2-byte write to a 4-byte
    // property fails; a string may change length.
    if (size != p.data.size() && p.type != kEdsDataType_String)
        return EDS_ERR_INVALID_PARAMETER;
    if (!in_options(p, data, size))
        return EDS_ERR_INVALID_PARAMETER; // the camera takes only the values it lists
    // The new bytes are stored before the change event is queued, so a property handler that reads
    // back sees the new value.
    p.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    raise_property_event(cam, kEdsPropertyEvent_PropertyChanged, id, 0);
    return EDS_ERR_OK;
}

EdsError EdsGetPropertyDesc(EdsBaseRef ref, EdsPropertyID id, EdsPropertyDesc* outDesc)
{
    Lock lock(mutex);
    SimCamera* cam;
    if (!outDesc)
        return EDS_ERR_INVALID_POINTER;
    if (EdsError e = camera_call("EdsGetPropertyDesc", ref, &cam))
        return e;
    // Zeroed before the lookup, so an unknown property gets an all-zero description.
    std::memset(outDesc, 0, sizeof *outDesc);
    auto it = cam->properties.find(id);
    if (it == cam->properties.end())
        return EDS_ERR_OK; // a property without options has an empty description
    const auto& desc = it->second.desc;
    // form is 1 only when the property lists values; access is always reported as 1.
    outDesc->form = desc.empty() ? 0 : 1;
    outDesc->access = 1;
    // At most 128 values are copied; a longer list is cut to its first 128.
    outDesc->numElements = static_cast<EdsInt32>(std::min<size_t>(desc.size(), 128));
    if (outDesc->numElements > 0)
        std::memcpy(outDesc->propDesc, desc.data(), outDesc->numElements * sizeof(EdsInt32));
    return EDS_ERR_OK;
}

EdsError EdsSendCommand(EdsCameraRef camera, EdsCameraCommand command, EdsInt32 param)
{
    Lock lock(mutex);
    SimCamera* cam;
    log_call("EdsSendCommand " + cam_id(as_camera(camera)) + " " + hex(command) + " " +
             hex(static_cast<EdsUInt32>(param)));
    if (EdsError e = camera_call("EdsSendCommand", camera, &cam))
        return e;
    // Only take-picture has an effect, making the shot's files and announcing each to the object
    // handler; any other command succeeds without effect once the common checks pass.
    if (command == kEdsCameraCommand_TakePicture)
        announce_files(cam, files_for_shot(cam));
    return EDS_ERR_OK;
}

EdsError EdsSendStatusCommand(EdsCameraRef camera, EdsCameraStatusCommand command, EdsInt32)
{
    Lock lock(mutex);
    SimCamera* cam;
    log_call("EdsSendStatusCommand " + cam_id(as_camera(camera)) + " " + hex(command));
    // Only logs the command and runs the common checks.
    return camera_call("EdsSendStatusCommand", camera, &cam);
}

EdsError EdsSetCapacity(EdsCameraRef camera, EdsCapacity capacity)
{
    Lock lock(mutex);
    SimCamera* cam;
    log_call("EdsSetCapacity " + cam_id(as_camera(camera)) + " " +
             hex(static_cast<EdsUInt32>(capacity.numberOfFreeClusters)) + " " +
             hex(static_cast<EdsUInt32>(capacity.bytesPerSector)) + " " +
             std::to_string(capacity.reset));
    // Only logs the capacity and runs the common checks; nothing stores it.
    return camera_call("EdsSetCapacity", camera, &cam);
}

// Directory items, streams and downloads.

namespace {

SimDirItem* as_item(EdsBaseRef ref)
{
    return is_live(ref) && ref->kind == Kind::DirItem ? static_cast<SimDirItem*>(ref) : nullptr;
}

// Takes the lock for one read, because EdsDownload polls this while it holds no lock.
bool camera_connected(SimCamera* cam)
{
    Lock lock(mutex);
    return cam->connected;
}

SimStream* as_stream(EdsBaseRef ref)
{
    // Both stream kinds share SimStream; any other live handle gives null.
    if (!is_live(ref) || (ref->kind != Kind::FileStream && ref->kind != Kind::MemoryStream))
        return nullptr;
    return static_cast<SimStream*>(ref);
}

// Writes all of `data` at the stream's position (a file stream) or appends it (a memory stream).
bool stream_write(SimStream* stream, const uint8_t* data, size_t size)
{
    if (stream->kind == Kind::MemoryStream) {
        // A stream still holding a shared live-view frame first copies it into its own bytes, so
        // appending never touches the frame other streams may share.
        if (stream->frame) {
            stream->memory.assign(stream->frame->begin(), stream->frame->end());
            stream->frame.reset();
        }
        // The room asked for at creation is reserved only here, on the first write.
        if (stream->memory.capacity() < stream->capacity)
            stream->memory.reserve(stream->capacity);
        stream->memory.insert(stream->memory.end(), data, data + size);
        return true;
    }
    // write may take fewer bytes than offered, so the loop writes the rest; an error or a write of
    // no bytes fails the call.
    while (size > 0) {
        ssize_t n = write(stream->fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

EdsError EdsGetDirectoryItemInfo(EdsDirectoryItemRef ref, EdsDirectoryItemInfo* outInfo)
{
    Lock lock(mutex);
    SimDirItem* item = as_item(ref);
    log_call("EdsGetDirectoryItemInfo " + cam_id(item ? item->camera : nullptr));
    // The handle is checked before the result pointer, so a bad handle wins over a null pointer.
    if (!item)
        return EDS_ERR_INVALID_HANDLE;
    if (!outInfo)
        return EDS_ERR_INVALID_POINTER;
    if (EdsError err = connected_call("EdsGetDirectoryItemInfo", item->camera))
        return err;
    std::memset(outInfo, 0, sizeof *outInfo);
    // The size is cut to 32 bits.
    outInfo->size = static_cast<EdsUInt32>(item->file.data.size());
    std::strncpy(outInfo->szFileName, item->file.name.c_str(), sizeof outInfo->szFileName - 1);
    outInfo->format = 0x3801;
    return EDS_ERR_OK;
}

EdsError EdsCreateFileStreamEx(CFURLRef url, EdsFileCreateDisposition disposition, EdsAccess access,
                               EdsStreamRef* outStream)
{
    char path[4096];
    // Converted before the lock; a missing URL or one whose path does not fit the 4096-byte buffer
    // gives EDS_ERR_INVALID_PARAMETER after logging "?".
    bool have_path = url &&
        CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path);
    Lock lock(mutex);
    log_call(std::string("EdsCreateFileStreamEx ") + (have_path ? path : "?"));
    if (!outStream)
        return EDS_ERR_INVALID_POINTER;
    *outStream = nullptr;
    if (!have_path)
        return EDS_ERR_INVALID_PARAMETER;
    if (EdsError fault = take_fault("EdsCreateFileStreamEx", nullptr))
        return fault;
    // Read maps to read-only, write to write-only, and any other access to read-write.
    int flags = access == kEdsAccess_Read ? O_RDONLY
                                          : (access == kEdsAccess_Write ? O_WRONLY : O_RDWR);
    // Any other disposition opens an existing file only, neither creating nor truncating it.
    if (disposition == kEdsFileCreateDisposition_CreateAlways)
        flags |= O_CREAT | O_TRUNC;
    int fd = open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ENOENT ? EDS_ERR_DIR_NOT_FOUND : EDS_ERR_FILE_OPEN_ERROR;
    auto* stream = new SimStream(Kind::FileStream);
    stream->fd = fd;
    track(stream);
    *outStream = stream;
    return EDS_ERR_OK;
}

EdsError EdsSetProgressCallback(EdsBaseRef ref, EdsProgressCallback callback, EdsProgressOption,
                                EdsVoid* context)
{
    Lock lock(mutex);
    SimStream* stream = as_stream(ref);
    if (!stream)
        return EDS_ERR_INVALID_HANDLE;
    if (EdsError fault = take_fault("EdsSetProgressCallback", nullptr))
        return fault;
    // The progress option is ignored, and a null callback turns reports off.
    stream->progress = callback;
    stream->progressContext = context;
    return EDS_ERR_OK;
}

EdsError EdsDownload(EdsDirectoryItemRef ref, EdsUInt64 size, EdsStreamRef streamRef)
{
    SimDirItem* item;
    SimStream* stream;
    EdsError fault;
    unsigned step_micros;
    {
        Lock lock(mutex);
        item = as_item(ref);
        stream = as_stream(streamRef);
        log_call("EdsDownload " + cam_id(item ? item->camera : nullptr) + " " +
                 std::to_string(size));
        if (!item || !stream)
            return EDS_ERR_INVALID_HANDLE;
        // The fault is taken now but acts only after half the steps, so a failing download has
        // already written part of the data.
        fault = take_fault("EdsDownload", item->camera);
        step_micros = item->camera->downloadStepMicros;
        // The download works without the lock, as the SDK calls the progress routine during it.
        EdsRetain(item);
        EdsRetain(stream);
    }
    // Read after the lock is dropped; the retains above keep the item and the stream alive until
    // the releases below.
    const std::vector<uint8_t>& data = item->file.data;
    // At most the requested size is sent, so asking 10000 bytes of a 49152-byte file writes 10000.
    size_t total = std::min<size_t>(data.size(), size);
    // Step k writes up to total times k over 4: a total of 10 is cut at 2, 5, 7 and 10, reported
    // as 25, 50, 75 and 100 percent.
    const int steps = 4;
    EdsError result = EDS_ERR_OK;
    size_t done = 0;
    for (int step = 1; step <= steps; ++step) {
        if (step_micros)
            usleep(step_micros);
        // With four steps a fault fires at step 3, after two steps of bytes and two progress
        // reports.
        if (fault && step > steps / 2) {
            result = fault; // the camera fails part-way through
            break;
        }
        if (!camera_connected(item->camera)) {
            result = EDS_ERR_COMM_DISCONNECTED; // the camera went away during the transfer
            break;
        }
        size_t upto = total * step / steps;
        if (!stream_write(stream, data.data() + done, upto - done)) {
            result = EDS_ERR_FILE_WRITE_ERROR;
            break;
        }
        done = upto;
        // The callback runs without the lock; a cancel takes effect after this step's bytes are
        // written.
        if (stream->progress) {
            EdsBool cancel = false;
            stream->progress(static_cast<EdsUInt32>(100 * step / steps), stream->progressContext,
                             &cancel);
            if (cancel) {
                result = EDS_ERR_OPERATION_CANCELLED;
                break;
            }
        }
    }
    EdsRelease(stream);
    EdsRelease(item);
    return result;
}

EdsError EdsDownloadComplete(EdsDirectoryItemRef ref)
{
    Lock lock(mutex);
    SimDirItem* item = as_item(ref);
    log_call("EdsDownloadComplete " + cam_id(item ? item->camera : nullptr));
    if (!item)
        return EDS_ERR_INVALID_HANDLE;
    // Fails only when the camera is gone or a fault is armed; it changes no state.
    return connected_call("EdsDownloadComplete", item->camera);
}

EdsError EdsDownloadCancel(EdsDirectoryItemRef ref)
{
    Lock lock(mutex);
    SimDirItem* item = as_item(ref);
    log_call("EdsDownloadCancel " + cam_id(item ? item->camera : nullptr));
    // Only checks the handle: no fault, no connection check.
    return item ? EDS_ERR_OK : EDS_ERR_INVALID_HANDLE;
}

EdsError EdsCreateMemoryStream(EdsUInt64 capacity, EdsStreamRef* outStream)
{
    Lock lock(mutex);
    if (!outStream)
        return EDS_ERR_INVALID_POINTER;
    *outStream = nullptr;
    if (EdsError fault = take_fault("EdsCreateMemoryStream", nullptr))
        return fault;
    auto* stream = new SimStream(Kind::MemoryStream);
    // The room is taken when the first bytes are written: a stream that receives a live-view
    // frame shares the frame and never needs it.
    stream->capacity = static_cast<size_t>(std::min<EdsUInt64>(capacity, 64u << 20));
    track(stream);
    *outStream = stream;
    return EDS_ERR_OK;
}

EdsError EdsCreateEvfImageRef(EdsStreamRef streamRef, EdsEvfImageRef* outImage)
{
    Lock lock(mutex);
    if (!outImage)
        return EDS_ERR_INVALID_POINTER;
    *outImage = nullptr;
    SimStream* stream = as_stream(streamRef);
    // Live-view images need a memory stream; a file stream is EDS_ERR_INVALID_HANDLE.
    if (!stream || stream->kind != Kind::MemoryStream)
        return EDS_ERR_INVALID_HANDLE;
    if (EdsError fault = take_fault("EdsCreateEvfImageRef", nullptr))
        return fault;
    auto* image = new SimEvfImage;
    image->stream = stream;
    // The image holds its own stream reference, released by its destructor, so the stream outlives
    // the caller's release of it.
    ++stream->refs;
    track(image);
    *outImage = image;
    return EDS_ERR_OK;
}

EdsError EdsDownloadEvfImage(EdsCameraRef camera, EdsEvfImageRef imageRef)
{
    Lock lock(mutex);
    SimCamera* cam;
    if (EdsError e = camera_call("EdsDownloadEvfImage", camera, &cam))
        return e;
    if (!is_live(imageRef) || imageRef->kind != Kind::EvfImage)
        return EDS_ERR_INVALID_HANDLE;
    auto* image = static_cast<SimEvfImage*>(imageRef);
    // Live view needs Evf_Mode nonzero and the PC bit in the output device; the defaults, mode 0
    // and output device 1, give EDS_ERR_OBJECT_NOTREADY.
    bool live = property_u32(cam, kEdsPropID_Evf_Mode) != 0 &&
        (property_u32(cam, kEdsPropID_Evf_OutputDevice) & kEdsEvfOutputDevice_PC) != 0;
    if (!live)
        return EDS_ERR_OBJECT_NOTREADY;
    auto* stream = static_cast<SimStream*>(image->stream);
    // Each download drops the stream's own bytes and shares the next frame instead; a later write
    // copies the frame first.
    stream->memory.clear();
    stream->frame = next_frame(cam);
    // Zoom and zoom position are copied at download, so the image reports the values in force for
    // this frame.
    image->zoom = property_u32(cam, kEdsPropID_Evf_Zoom);
    const auto& pos = cam->properties[kEdsPropID_Evf_ZoomPosition].data;
    std::memcpy(&image->zoomPosition, pos.data(), std::min(pos.size(), sizeof image->zoomPosition));
    return EDS_ERR_OK;
}

EdsError EdsGetLength(EdsStreamRef ref, EdsUInt32* outLength)
{
    Lock lock(mutex);
    SimStream* stream = as_stream(ref);
    if (!stream)
        return EDS_ERR_INVALID_HANDLE;
    if (!outLength)
        return EDS_ERR_INVALID_POINTER;
    if (stream->kind == Kind::MemoryStream) {
        *outLength = static_cast<EdsUInt32>(stream->size());
    } else {
        // A file stream's length is its end offset; the seek also leaves the position at the end,
        // so later writes append, and a failed seek reports 0.
        off_t end = lseek(stream->fd, 0, SEEK_END);
        *outLength = end < 0 ? 0 : static_cast<EdsUInt32>(end);
    }
    return EDS_ERR_OK;
}

EdsError EdsGetPointer(EdsStreamRef ref, EdsVoid** outPointer)
{
    Lock lock(mutex);
    SimStream* stream = as_stream(ref);
    if (!stream || stream->kind != Kind::MemoryStream)
        return EDS_ERR_INVALID_HANDLE;
    if (!outPointer)
        return EDS_ERR_INVALID_POINTER;
    // The stream's bytes, which for a delivered live-view frame are the frame's own (read only).
    *outPointer = const_cast<uint8_t*>(stream->bytes());
    return EDS_ERR_OK;
}

int edssim_initialize_count() { return initialize_calls; }

bool edssim_sdk_started()
{
    Lock lock(mutex);
    return started;
}

} // extern "C"
