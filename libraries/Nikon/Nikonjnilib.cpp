// The Nikon camera bridge: the natives of com.brelon.camera.nikon.NikonMaid that bring a MAID module
// up and down and choose a camera.
//
// Module and camera handles are numbers from the bridge's registries, never addresses. The module
// calls the bridge back only inside MAIDEntryPoint calls, on the calling thread; the bridge itself is
// one lock, held by every native for its whole call, so that calls from several threads reach the
// module one at a time. Notices that call up into Java (a selected camera removed) are given once
// the call lets go of the lock, so that a Java caller holding its object's monitor can never wait
// for the bridge while the bridge waits for that monitor.
#include "Nikonjnilib.h"

#include "handle_registry.h"
#include "kvel_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <unistd.h>

namespace nikon {

namespace {

// The records and the registries live as long as the process: a module record is never freed
// (its handle stays usable, inert once closed), and nothing is torn down while the process exits.
std::recursive_mutex& g_bridge = *new std::recursive_mutex;
HandleRegistry<tagRefObj, jlong>& g_modules = *new HandleRegistry<tagRefObj, jlong>;
HandleRegistry<CameraData, jlong>& g_cameras = *new HandleRegistry<CameraData, jlong>;

thread_local int t_depth = 0;
thread_local std::vector<jobject>* t_notices = nullptr;

std::vector<jobject> take_notices()
{
    std::vector<jobject> notices;
    if (t_notices) {
        notices.swap(*t_notices);
        delete t_notices;
        t_notices = nullptr;
    }
    return notices;
}

const char* const kBundleNames[] = {
    "/D1 Module.bundle",       "/D2 Module.bundle",       "/D40 Module.bundle",
    "/D50 Module.bundle",      "/D70 Module.bundle",      "/D80 Module.bundle",
    "/D100 Module.bundle",     "/D200 Module.bundle",     "/Type0001 Module.bundle",
    "/Type0002 Module.bundle", "/Type0003 Module.bundle",
};
const char kDriverName[] = "/libNkPTPDriver.dylib";
const size_t kPathSize = 1024;
const uint32_t kCameraType = 0x81D7;
const uint32_t kLiveViewMode = 0x823C;
const uint32_t kLiveViewDriveMode = 0x823D;
const int kNoCamera = 0xFFFF;

// The module record of a failed start-up goes; once its object was opened, the object is closed
// first, since the module holds the record as the object's client reference and as the reference
// of its procedures. A module that will not close keeps the record (it may still call back).
void discard_module(LPRefObj record, bool opened)
{
    if (opened) {
        ResetProc(record);
        if (!Command_Close(record))
            return;
    }
    std::free(record->object);
    std::free(record->caps);
    std::free(record->children);
    std::free(record);
}

// The record's Children capability (SourceChildren on the module), read as an enum into *list;
// false when it is missing, not an enum, not readable, or the read fails.
bool read_source_list(LPRefObj module, tagNkMAIDEnum* list)
{
    return GetEnumCapability(module, kNkMAIDCapability_Children, list);
}

} // namespace

uint32_t* ChildIdList(LPRefObj ref, uint32_t* count)
{
    tagNkMAIDEnum list;
    if (!read_source_list(ref, &list) || list.wPhysicalBytes != 4 || list.ulElements == 0)
        return nullptr;
    auto* ids = static_cast<uint32_t*>(std::calloc(list.ulElements, sizeof(uint32_t)));
    if (!ids)
        return nullptr;
    list.pData = ids;
    *count = list.ulElements;
    if (!Command_CapGetArray(ref, kNkMAIDCapability_Children, kNkMAIDDataType_EnumPtr,
                             reinterpret_cast<NKPARAM>(&list)) ||
        list.ulElements == 0) {
        std::free(ids);
        return nullptr;
    }
    return ids;
}

BridgeLock::BridgeLock()
{
    g_bridge.lock();
    ++t_depth;
}

BridgeLock::~BridgeLock()
{
    std::vector<jobject> notices;
    if (--t_depth == 0)
        notices = take_notices();
    g_bridge.unlock();
    for (jobject javaRef : notices)
        nikon_host_camera_removed(javaRef);
}

void PauseBridge(unsigned micros)
{
    if (t_depth != 1) {
        usleep(micros); // a nested call: the outer one holds the bridge
        return;
    }
    std::vector<jobject> notices = take_notices();
    t_depth = 0;
    g_bridge.unlock();
    for (jobject javaRef : notices)
        nikon_host_camera_removed(javaRef);
    usleep(micros);
    g_bridge.lock();
    t_depth = 1;
}

void debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kvel_log("NikonMaid", format, args);
    va_end(args);
}

void NotifyCameraRemoved(jobject javaRef)
{
    if (t_depth == 0) {
        nikon_host_camera_removed(javaRef);
        return;
    }
    if (!t_notices)
        t_notices = new std::vector<jobject>;
    t_notices->push_back(javaRef);
}

LPRefObj ModuleOfHandle(jlong handle) { return g_modules.find(handle).get(); }

std::shared_ptr<CameraData> CameraOfHandle(jlong handle) { return g_cameras.find(handle); }

bool BuildModulePaths(const char* dir, size_t dirBytes, jint moduleType, char* driverPath,
                      char* bundlePath, size_t size)
{
    const char* bundleName = moduleType >= 0 && moduleType <= 10 ? kBundleNames[moduleType] : "";
    if (dirBytes + std::strlen(kDriverName) >= size || dirBytes + std::strlen(bundleName) >= size)
        return false;
    std::snprintf(driverPath, size, "%.*s%s", static_cast<int>(dirBytes), dir, kDriverName);
    std::snprintf(bundlePath, size, "%.*s%s", static_cast<int>(dirBytes), dir, bundleName);
    return true;
}

int GetCameraTypeAtIndex(LPRefObj module, int index, LPRefObj* source)
{
    uint32_t result = kNoCamera;
    if (!module)
        return static_cast<int>(result);
    uint32_t count = 0;
    uint32_t* ids = ChildIdList(module, &count);
    if (!ids)
        return static_cast<int>(result);
    if (index < 0 || static_cast<uint32_t>(index) >= count) {
        std::free(ids);
        return static_cast<int>(result);
    }
    auto id = static_cast<int32_t>(ids[index]);
    std::free(ids);
    LPRefObj child = GetRefChildPtr_ID(module, id);
    if (!child) {
        if (!AddChild(module, id)) {
            debug("Source object can't be opened.\n");
            return 0;
        }
        debug("Source object is opened.\n");
        child = GetRefChildPtr_ID(module, id);
    }
    if (source)
        *source = child;
    if (child)
        Command_CapGet(child, kCameraType, kNkMAIDDataType_UnsignedPtr,
                       reinterpret_cast<NKPARAM>(&result));
    return static_cast<int>(result);
}

} // namespace nikon

using namespace nikon;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_brelon_camera_nikon_NikonMaid_InitializeSDK(JNIEnv* env,
                                                                             jobject self,
                                                                             jstring dir,
                                                                             jint moduleType)
{
    BridgeLock lock;
    nikon_host_find_vm();
    if (!dir)
        return 0;
    // The folder's modified UTF-8 form must leave room for the name appended to it in each
    // 1024-byte path; a longer one is refused before anything is written.
    char bundlePath[kPathSize];
    char driverPath[kPathSize];
    jsize utfBytes = env->GetStringUTFLength(dir);
    char folder[kPathSize];
    if (utfBytes < 0 || static_cast<size_t>(utfBytes) >= kPathSize) {
        debug("Module folder path is too long.\n");
        return 0;
    }
    env->GetStringUTFRegion(dir, 0, env->GetStringLength(dir), folder);
    folder[utfBytes] = '\0';
    if (!BuildModulePaths(folder, static_cast<size_t>(utfBytes), moduleType, driverPath, bundlePath,
                          kPathSize)) {
        debug("Module folder path is too long.\n");
        return 0;
    }

    auto record = static_cast<LPRefObj>(std::calloc(1, sizeof(tagRefObj)));
    if (!record) {
        debug("There is not enough memory.\n");
        return 0;
    }
    if (Load_Module(record, driverPath, bundlePath) != 0) {
        debug("Failed in loading %s.\n", bundlePath);
        discard_module(record, false);
        return 0;
    }
    InitRefObj(record);
    record->object = static_cast<LPNkMAIDObject>(std::calloc(1, sizeof(tagNkMAIDObject)));
    if (!record->object) {
        debug("There is not enough memory.\n");
        discard_module(record, false);
        return 0;
    }
    record->object->refClient = record;
    if (record->entry(nullptr, kNkMAIDCommand_Open, 0, kNkMAIDDataType_ObjectPtr,
                      reinterpret_cast<NKPARAM>(record->object), nullptr, nullptr) != 0) {
        debug("Module object can't be opened.\n");
        discard_module(record, false);
        return 0;
    }
    if (!EnumCapabilities(record, &record->capCount, &record->caps)) {
        debug("Failed in enumeration of capabilities.\n");
        discard_module(record, true);
        return 0;
    }
    if (!SetProc(record)) {
        debug("Failed in setting a call back function.\n");
        discard_module(record, true);
        return 0;
    }
    if (CheckCapabilityOperation(record, kNkMAIDCapability_ModuleMode, kNkMAIDCapOperation_Set) &&
        !Command_CapSet(record, kNkMAIDCapability_ModuleMode, kNkMAIDDataType_Unsigned, 1)) {
        debug("Failed in setting kNkMAIDCapability_ModuleMode.\n");
        discard_module(record, true);
        return 0;
    }
    jlong handle = 0;
    try {
        // The module record lives as long as the process: the registry never deletes it.
        handle = g_modules.add(std::shared_ptr<tagRefObj>(record, [](tagRefObj*) {}));
    } catch (const std::bad_alloc&) {
        handle = 0;
    }
    if (!handle) {
        debug("There is not enough memory.\n");
        discard_module(record, true);
        return 0;
    }
    record->javaRef = env->NewGlobalRef(self);
    return handle;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_TerminateSDK(JNIEnv*, jobject,
                                                                           jlong module)
{
    BridgeLock lock;
    LPRefObj record = ModuleOfHandle(module);
    if (!record)
        return 0;
    return Close_Module(record) ? 0 : 1;
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_getCameraCount(JNIEnv*, jobject,
                                                                             jlong module)
{
    BridgeLock lock;
    LPRefObj record = ModuleOfHandle(module);
    tagNkMAIDEnum list;
    if (!record || !read_source_list(record, &list))
        return 0;
    return static_cast<jint>(list.ulElements);
}

JNIEXPORT jint JNICALL Java_com_brelon_camera_nikon_NikonMaid_getCameraTypeAtIndex(JNIEnv*, jobject,
                                                                                   jlong module,
                                                                                   jint index)
{
    BridgeLock lock;
    return GetCameraTypeAtIndex(ModuleOfHandle(module), index, nullptr);
}

JNIEXPORT jlong JNICALL Java_com_brelon_camera_nikon_NikonMaid_selectCameraAtIndex(JNIEnv*, jobject,
                                                                                   jlong module,
                                                                                   jint index)
{
    BridgeLock lock;
    LPRefObj source = nullptr;
    GetCameraTypeAtIndex(ModuleOfHandle(module), index, &source);
    if (!source)
        return 0;
    std::shared_ptr<CameraData> camera;
    jlong handle = 0;
    try {
        camera = std::make_shared<CameraData>();
        handle = g_cameras.add(camera);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    camera->alive = 1;
    camera->source = source;
    if (source->camera) {
        // Selected again: the earlier camera lets go of the source and stays inert, so that its
        // release cannot close the source under the new one.
        source->camera->source = nullptr;
        source->camera->alive = 0;
    }
    source->camera = camera.get();
    SetUnsignedCapability(source, kLiveViewDriveMode, 0);
    SetUnsignedCapability(source, kLiveViewMode, 1);
    return handle;
}

JNIEXPORT void JNICALL Java_com_brelon_camera_nikon_NikonMaid_releaseCamera(JNIEnv*, jobject,
                                                                            jlong handle)
{
    BridgeLock lock;
    debug("In release camera\n");
    std::shared_ptr<CameraData> camera = g_cameras.remove(handle);
    if (!camera)
        return;
    camera->alive = 0;
    if (LPRefObj source = camera->source) {
        source->camera = nullptr;
        camera->source = nullptr;
        RemoveChild(source->parent, source->id);
    }
}

} // extern "C"
