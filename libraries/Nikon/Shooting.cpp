// Shooting and image download: the natives of com.brelon.camera.nikon.NikonMaid that take a picture
// and write its image files, and the data and progress procedures the module calls meanwhile.
//
// A shot is an item on the camera's source; its data object 1 is the image. Starting ImageAcquire
// on it makes the module hand the image to DataProc in pieces, which are assembled and written to
// the camera's base path plus the extension of the file type. A RAW+JPEG shot arrives as two items.
//
// The waits for a shot and for the second item of a dual shot poll the module, pausing between
// passes with the bridge let go (so that a release can come in), and end once the camera is no
// longer alive.
//
// Calls that shoot on one camera (CaptureImage, preCaptureImage, checkForImages) take turns: the
// path and the counters of a shot belong to one call from its start until its images are written.
// A call that finds the camera's turn taken answers kShotBusy at once and changes nothing: the
// call holding the turn gives upcalls while it holds it (its progress among them), and an upcall
// handler may hold what the second caller holds, so waiting for the turn could wait for ever.
//
// A shot's progress, whichever thread's module call reported it, goes to the call holding the
// camera's turn, in the order reported, and is given by that call: 0, then rising to 100.
//
// An image whose file cannot be written is still taken from the module (so that it leaves the
// camera and the next shot downloads its own picture), and the call answers kDownloadFailed.
#include "Nikonjnilib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nikon {

namespace {

const size_t kMaxPathBytes = 1013;
const unsigned kWaitPause = 10000; // 10 ms between two passes of a wait

const jint kNoSource = -1;
const jint kPathTooLong = -2;
const jint kCaptureFailed = -3;
const jint kAsyncFailed = -31;
const jint kItemNotOpened = -4;
const jint kImageNotOpened = -5;
const jint kImageMissing = -51;
const jint kDownloadFailed = -60;
const jint kShotBusy = -70;

const char* extension_of(uint32_t fileType)
{
    switch (fileType) {
    case kNkMAIDFileDataType_JPEG:
        return ".jpg";
    case kNkMAIDFileDataType_TIFF:
        return ".tif";
    case kNkMAIDFileDataType_NIKON:
        return ".nef";
    case kNkMAIDFileDataType_NDF:
        return ".ndf";
    default:
        return ".dat";
    }
}

// The base path of the next images (modified UTF-8) into `copy`, which holds 1028 bytes. A path
// longer than 1013 bytes, or none, is refused.
jint read_path(JNIEnv* env, const CameraData* camera, jstring path, char* copy)
{
    if (!camera->source)
        return kNoSource;
    if (!path)
        return kPathTooLong;
    jsize bytes = env->GetStringUTFLength(path);
    if (bytes < 0 || static_cast<size_t>(bytes) > kMaxPathBytes)
        return kPathTooLong;
    std::memset(copy, 0, sizeof camera->path + 4);
    env->GetStringUTFRegion(path, 0, env->GetStringLength(path), copy);
    copy[bytes] = '\0';
    return 0;
}

// The shot turn of a camera, held for one call: taken, or not (with the answer of a call that did
// not get it).
class ShotTurn {
public:
    explicit ShotTurn(const std::shared_ptr<CameraData>& camera) : camera_(camera)
    {
        if (!camera_->alive || !camera_->source)
            return;
        if (camera_->turn) {
            answer_ = kShotBusy;
            return;
        }
        camera_->turn = ThisThread();
        camera_->turnProgress.clear();
        camera_->lastPercent = -1;
        outer_ = SetTurnCamera(camera_.get());
        taken_ = true;
    }
    ~ShotTurn()
    {
        if (!taken_)
            return;
        // The turn's progress not given yet follows this call's other upcalls.
        for (const auto& [javaRef, percent] : camera_->turnProgress)
            NotifyProgress(javaRef, percent);
        camera_->turnProgress.clear();
        camera_->turn = nullptr;
        SetTurnCamera(outer_);
    }
    ShotTurn(const ShotTurn&) = delete;
    ShotTurn& operator=(const ShotTurn&) = delete;

    bool taken() const { return taken_; }
    jint answer() const { return answer_; }

private:
    std::shared_ptr<CameraData> camera_;
    CameraData* outer_ = nullptr; // the turn of a call this one runs inside (from an upcall)
    bool taken_ = false;
    jint answer_ = 0;
};

// The camera a record belongs to: its own, its parent's or its grandparent's (an image record finds
// it on the source).
CameraData* camera_of(LPRefObj record)
{
    for (int level = 0; record && level < 3; ++level, record = record->parent)
        if (record->camera)
            return record->camera;
    return nullptr;
}

// One pass of a wait: the bridge let go for a while, then the module's turn. False once the camera
// is gone (released, removed, or its module closed).
bool pause_and_poll(CameraData* camera)
{
    PauseBridge(kWaitPause);
    if (!camera->alive || !camera->source)
        return false;
    Command_Async(camera->source);
    return camera->alive && camera->source;
}

// Downloads the shot the source lists first and, for a dual shot, the item that follows it. An
// image that could not be written still counts as taken from the camera; the answer is then
// kDownloadFailed.
jint check_for_images(const std::shared_ptr<CameraData>& camera)
{
    CameraData* cam = camera.get();
    cam->ulSingleDualImage = 0;
    cam->imagesDone = 0;
    cam->writeFailed = 0;
    cam->imagesDelivered = 0;
    uint32_t itemId = 0;
    if (!SelectItem(cam->source, &itemId))
        return 0;
    for (uint32_t i = 0; i <= cam->ulSingleDualImage && cam->source; ++i) {
        LPRefObj source = cam->source;
        ProgressProc(0, 0, source, 0, 100);
        debug("Downloading for image %s, imageCount=%d, ulSingleDualImage=%d\n", cam->path,
              static_cast<int>(i), static_cast<int>(cam->ulSingleDualImage));
        LPRefObj item = GetRefChildPtr_ID(source, static_cast<int32_t>(itemId));
        if (!item) {
            if (!AddChild(source, static_cast<int32_t>(itemId))) {
                debug("Item object can't be opened.\n");
                return kItemNotOpened;
            }
            debug("Item object is opened.\n");
            item = GetRefChildPtr_ID(source, static_cast<int32_t>(itemId));
            if (!item)
                return kItemNotOpened;
        }
        cam->removeItem = 0;
        LPRefObj image = GetRefChildPtr_ID(item, 1);
        if (!image) {
            if (!AddChild(item, 1)) {
                debug("Image object can't be opened.\n");
                return kImageNotOpened;
            }
            debug("Image object is opened.\n");
            image = GetRefChildPtr_ID(item, 1);
            if (!image)
                return kImageMissing;
        }
        // A list the module would not give when the record was opened (or changed) is asked for
        // again, then the procedures it offers are installed: without them the image could never
        // be downloaded.
        if (!image->caps && ReadCapabilities(image))
            SetProc(image);
        Command_CapGet(image, kNkMAIDCapability_RawJpegImageStatus, kNkMAIDDataType_UnsignedPtr,
                       reinterpret_cast<NKPARAM>(&cam->ulSingleDualImage));
        if (cam->ulSingleDualImage > 1)
            cam->ulSingleDualImage = 1;
        debug("IssueAcquire for image %s, imageCount=%d, ulSingleDualImage=%d\n", cam->path,
              static_cast<int>(i), static_cast<int>(cam->ulSingleDualImage));
        if (!IssueAcquire(camera, image))
            return kDownloadFailed;
        if (cam->removeItem && cam->source)
            RemoveChild(cam->source, static_cast<int32_t>(itemId));
        cam->imagesDone += 1;
        debug("Finished for image %s, imageCount=%d, ulSingleDualImage=%d\n", cam->path,
              static_cast<int>(i), static_cast<int>(cam->ulSingleDualImage));
        if (cam->imagesDone == 1 && cam->ulSingleDualImage == 1) {
            debug("Waiting for second image.\n");
            while (!SelectItem(cam->source, &itemId))
                if (!pause_and_poll(cam))
                    return cam->writeFailed ? kDownloadFailed : static_cast<jint>(cam->imagesDone);
        }
    }
    return cam->writeFailed ? kDownloadFailed : static_cast<jint>(cam->imagesDone);
}

// A shooting call on the live camera of a handle: once it holds the camera's shot turn, with the
// path of its next images stored (when one is given). Otherwise `answer` is the native's answer (0
// for a camera that is not alive).
struct ShotCall {
    std::shared_ptr<CameraData> camera;
    std::unique_ptr<ShotTurn> turn;
    jint answer = 0;

    ShotCall(JNIEnv* env, jlong handle, jstring path, bool withPath)
    {
        camera = AliveCamera(handle);
        if (!camera)
            return;
        char copy[sizeof camera->path + 4];
        if (withPath && (answer = read_path(env, camera.get(), path, copy)) != 0)
            return;
        if (!camera->source)
            return;
        turn = std::make_unique<ShotTurn>(camera);
        answer = turn->answer();
        if (!turn->taken())
            return;
        if (withPath)
            std::memcpy(camera->path, copy, sizeof camera->path);
    }
    bool ready() const { return turn && turn->taken(); }
};

} // namespace

void FreeAcquireContext(AcquireContext* context)
{
    if (!context)
        return;
    std::free(context->buffer);
    delete context;
}

int16_t SelectItem(LPRefObj source, uint32_t* itemId)
{
    uint32_t count = 0;
    uint32_t* ids = ChildIdList(source, &count);
    if (!ids)
        return 0;
    *itemId = ids[0];
    std::free(ids);
    return 1;
}

int16_t IssueAcquire(const std::shared_ptr<CameraData>& camera, LPRefObj image)
{
    auto* context = new (std::nothrow) AcquireContext{nullptr, 0, camera, 0};
    if (!context)
        return 0;
    tagNkMAIDCallback callback = {reinterpret_cast<LPNKFUNC>(DataProc), context};
    if (!CheckCapabilityOperation(image, kNkMAIDCapability_DataProc, kNkMAIDCapOperation_Set)) {
        FreeAcquireContext(context);
        return 0;
    }
    NKERROR answer = kNkMAIDResult_NoEntryPoint;
    if (!SetProcCapability(image, kNkMAIDCapability_DataProc, kNkMAIDDataType_CallbackPtr,
                           reinterpret_cast<NKPARAM>(&callback), &answer)) {
        // The module may have installed the procedure without the wait seeing it confirmed (a
        // release or removal ended the wait): a transfer under way would deliver to the context.
        // It goes only once the procedure is cleared; one that cannot be cleared is kept.
        bool sent = answer != kNkMAIDResult_NoEntryPoint && answer != kOutOfMemory;
        if (!sent || ClearProcAlways(image, kNkMAIDCapability_DataProc))
            FreeAcquireContext(context);
        return 0;
    }
    int16_t waited = 0;
    uint32_t delivered = camera->imagesDelivered;
    image->acquirer = camera.get();
    NKERROR result = StartAndWait(image, kNkMAIDCapability_Acquire, context, &waited);
    // The data procedure is cleared on every path, so that no later delivery reaches a context
    // its completion has freed.
    int16_t cleared = SetProcCapability(image, kNkMAIDCapability_DataProc, kNkMAIDDataType_Null, 0);
    // The module may report a transfer's last piece of progress after its completion, or after a
    // release ended the wait, when nobody takes it any more: a picture that arrived whole ends its
    // share of the shot's progress here.
    if (result == kNkMAIDResult_NoError || result == kNkMAIDResult_Pending) {
        jint end = camera->imagesDone ? 200 : 100;
        if (camera->ulSingleDualImage)
            end /= 2;
        if (camera->imagesDelivered > delivered && camera->lastPercent < end)
            ProgressProc(0, 0, image, 1, 1);
    }
    image->acquirer = nullptr;
    if (result != kNkMAIDResult_NoError && result != kNkMAIDResult_Pending)
        return 0;
    return cleared;
}

NKERROR DataProc(NKREF ref, void* dataInfo, void* data)
{
    auto* context = static_cast<AcquireContext*>(ref);
    const auto* info = static_cast<const tagNkMAIDDataInfo*>(dataInfo);
    if (!context || !info)
        return kNkMAIDResult_Aborted;
    uint64_t total = 0;
    uint64_t length = 0;
    uint16_t removeObject = 0;
    const char* extension = ".raw";
    if (info->ulType & kNkMAIDDataObjType_File) {
        const auto* file = static_cast<const tagNkMAIDFileInfo*>(dataInfo);
        total = file->ulTotalLength;
        length = file->ulLength;
        removeObject = file->fRemoveObject;
        extension = extension_of(file->ulFileDataType);
    } else {
        const auto* image = static_cast<const tagNkMAIDImageInfo*>(dataInfo);
        total = uint64_t{image->ulRowBytes} * image->ulTotalRows;
        length = uint64_t{image->ulRowBytes} * image->ulDataRows;
        removeObject = image->fRemoveObject;
    }
    if (!context->buffer && context->received == 0) {
        // An image larger than a 32-bit length can describe is as good as no memory for it.
        context->buffer = total <= UINT32_MAX
            ? static_cast<uint8_t*>(std::malloc(total ? static_cast<size_t>(total) : 1))
            : nullptr;
        if (!context->buffer) {
            debug("There is not enough memory.");
            return kNkMAIDResult_Aborted;
        }
        context->size = static_cast<uint32_t>(total);
    }
    // The buffer was sized by the first delivery; nothing later runs past it.
    uint64_t room = context->size - context->received;
    uint64_t taken = length < room ? length : room;
    if (taken && data)
        std::memcpy(context->buffer + context->received, data, static_cast<size_t>(taken));
    if (context->received + length < context->size) {
        context->received += static_cast<uint32_t>(taken);
        return kNkMAIDResult_NoError;
    }
    CameraData* camera = context->camera.get();
    char name[sizeof camera->path + 8];
    std::snprintf(name, sizeof name, "%.*s%s", static_cast<int>(kMaxPathBytes), camera->path,
                  extension);
    // A file that cannot be created or written whole fails the call, but the image is taken all
    // the same: refused, it would stay in the camera and be the next shot's first item, written
    // under that shot's path. What was written of it goes.
    FILE* out = std::fopen(name, "wb");
    bool ok = out != nullptr;
    if (out) {
        size_t written = context->size ? std::fwrite(context->buffer, 1, context->size, out) : 0;
        ok = std::fclose(out) == 0 && written == context->size;
        if (!ok)
            std::remove(name);
    }
    std::free(context->buffer);
    context->buffer = nullptr;
    context->received = 0;
    if (!ok)
        camera->writeFailed = 1;
    camera->imagesDelivered += 1;
    if (removeObject && (info->ulType & kNkMAIDDataObjType_Image))
        camera->removeItem = 1;
    return kNkMAIDResult_NoError;
}

void ProgressProc(uint32_t, uint32_t, NKREF ref, uint32_t done, uint32_t total)
{
    auto record = static_cast<LPRefObj>(ref);
    // A transfer's progress is the downloading call's; once that call has returned (its camera
    // released or gone), nobody waits for it.
    bool transfer = record && record->object && record->object->ulType == kNkMAIDObjectType_DataObj;
    CameraData* camera = transfer ? record->acquirer : camera_of(record);
    if (transfer && !camera)
        return;
    jint percent = total ? static_cast<jint>(uint64_t{done} * 100 / total) : 0;
    if (camera) {
        if (camera->imagesDone)
            percent += 100;
        if (camera->ulSingleDualImage)
            percent /= 2;
    }
    jobject javaRef = record ? record->javaRef : nullptr;
    if (camera)
        camera->lastPercent = percent;
    if (camera && camera->turn) {
        // The shot's progress, reported on this thread or another one that turned the module's
        // crank: the call holding the turn gives it, in this order.
        camera->turnProgress.emplace_back(javaRef, percent);
        return;
    }
    if (camera && !camera->alive)
        return; // a transfer of a camera released or removed: nobody waits for its progress
    NotifyProgress(javaRef, percent);
}

} // namespace nikon

using namespace nikon;

extern "C" {

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_preCaptureImage(JNIEnv* env, jobject,
                                                                              jlong handle,
                                                                              jstring path)
{
    BridgeLock lock;
    ShotCall call(env, handle, path, true);
    if (!call.ready())
        return call.answer;
    return Command_Async(call.camera->source) ? 0 : kAsyncFailed;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_CaptureImage(JNIEnv* env, jobject,
                                                                           jlong handle,
                                                                           jstring path)
{
    BridgeLock lock;
    ShotCall call(env, handle, path, true);
    if (!call.ready())
        return call.answer;
    const std::shared_ptr<CameraData>& camera = call.camera;
    uint32_t remaining = 0; // read as the camera expects before a shot; not used
    Command_CapGet(camera->source, kNkMAIDCapability_RemainContinuousShooting,
                   kNkMAIDDataType_UnsignedPtr, reinterpret_cast<NKPARAM>(&remaining));
    if (!camera->source || !IssueProcess(camera->source, kNkMAIDCapability_Capture))
        return camera->alive ? kCaptureFailed : 0;
    if (!camera->source || !Command_Async(camera->source))
        return camera->alive ? kAsyncFailed : 0;
    camera->ulSingleDualImage = 0;
    camera->imagesDone = 0;
    ProgressProc(0, 0, camera->source, 0, 100);
    debug("Waiting for image %s\n", camera->path);
    while (camera->alive && camera->source) {
        jint images = check_for_images(camera);
        if (images > 0)
            break;
        // The shot's image left the camera unwritten, or came and its download did not end well
        // (on a camera still there): no later pass would find it again.
        if (camera->writeFailed || (camera->imagesDelivered && camera->alive))
            return kDownloadFailed;
        if (!pause_and_poll(camera.get()))
            break;
    }
    return 0;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_checkForImages(JNIEnv*, jobject,
                                                                             jlong handle)
{
    BridgeLock lock;
    ShotCall call(nullptr, handle, nullptr, false);
    if (!call.ready())
        return call.answer;
    return check_for_images(call.camera);
}

} // extern "C"
