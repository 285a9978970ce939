// The Nikon camera bridge: the natives of com.brelon.camera.nikon.NikonMaid that bring a MAID module
// up and down and choose a camera.
//
// Module and camera handles are numbers from the bridge's registries, never addresses. The module
// calls the bridge back only inside MAIDEntryPoint calls, on the calling thread. The bridge itself
// is one lock, held by every native while it works on the records and calls the module. A wait
// between two polls lets go of it while it sleeps, so that a command that takes long (or never
// completes) on one camera holds up no other; but never while a module call is on the thread's
// stack (a wait inside a procedure the module runs): the module is entered by one thread at a
// time, so every module call is made with the bridge held and the module's own lock always comes
// second. A waiting command pins its record; a release, close or removal of something in use is
// carried out by the last call that lets go of it. Upcalls (progress, a selected camera removed,
// trace lines for the Java logger) are queued while the lock is held and given each time the call
// lets go of it, so that a Java caller holding a monitor an upcall needs can never wait for the
// bridge while the bridge waits for that monitor.
#include "Nikonjnilib.h"

#include "handle_registry.h"
#include "kvel_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

namespace nikon {

namespace {

// The records and the registries live as long as the process: a module record is never freed
// (its handle stays usable, inert once closed), and nothing is torn down while the process exits.
std::recursive_mutex& g_bridge = *new std::recursive_mutex;
HandleRegistry<tagRefObj, jlong>& g_modules = *new HandleRegistry<tagRefObj, jlong>;
HandleRegistry<CameraData, jlong>& g_cameras = *new HandleRegistry<CameraData, jlong>;
// Every module record ever started (they are never freed), for the deferred removals.
std::vector<LPRefObj>& g_moduleRecords = *new std::vector<LPRefObj>;
bool g_deferred = false; // some record waits for its removal or close
// Threads giving upcalls while they hold records of the tree (see HeldAcrossAnUpcall).
std::atomic<int> g_holdingUpcalls{0};

// One upcall waiting for the bridge to be let go.
struct Upcall {
    enum Kind { kLine, kPrint, kProgress, kRemoved } kind;
    jobject javaRef;
    jint percent;
    std::string line;
};

thread_local int t_depth = 0;
thread_local int t_moduleDepth = 0; // module calls on this thread's stack
thread_local int t_opening = 0;     // records being opened on this thread
thread_local std::vector<Upcall>* t_upcalls = nullptr;
thread_local CameraData* t_turnCamera = nullptr;
thread_local char t_marker;

void queue(Upcall upcall)
{
    if (!t_upcalls)
        t_upcalls = new std::vector<Upcall>;
    t_upcalls->push_back(std::move(upcall));
}

// The upcalls queued so far on this thread, then the progress of the shot whose turn it holds (in
// the order the module reported it, on whichever thread).
std::vector<Upcall> take_upcalls()
{
    std::vector<Upcall> upcalls;
    if (t_upcalls) {
        upcalls.swap(*t_upcalls);
        delete t_upcalls;
        t_upcalls = nullptr;
    }
    if (t_turnCamera) {
        for (const auto& [javaRef, percent] : t_turnCamera->turnProgress)
            upcalls.push_back({Upcall::kProgress, javaRef, percent, {}});
        t_turnCamera->turnProgress.clear();
    }
    return upcalls;
}

void pass_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void pass_line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kvel_log("NikonMaid", format, args);
    va_end(args);
}

// Gives upcalls with the bridge let go. A native called from one of them (on this thread) gives
// its own upcalls only: the shot turn this thread holds is its caller's, whose later progress
// must follow what is being given now.
void give(const std::vector<Upcall>& upcalls)
{
    if (upcalls.empty())
        return;
    CameraData* turn = t_turnCamera;
    t_turnCamera = nullptr;
    for (const Upcall& u : upcalls) {
        switch (u.kind) {
        case Upcall::kLine:
            pass_line("%s", u.line.c_str());
            break;
        case Upcall::kPrint:
            std::puts(u.line.c_str());
            std::fflush(stdout);
            break;
        case Upcall::kProgress:
            nikon_host_progress(u.javaRef, u.percent);
            break;
        case Upcall::kRemoved:
            nikon_host_camera_removed(u.javaRef);
            break;
        }
    }
    t_turnCamera = turn;
}

// Lets go of the bridge entirely (this thread holds it once), giving the queued upcalls; then takes
// it again.
void let_go_and(unsigned micros)
{
    std::vector<Upcall> upcalls = take_upcalls();
    // Counted while the bridge is still held, so that a close that takes the bridge next sees it.
    bool holding = !upcalls.empty() && HoldsRecords();
    if (holding)
        ++g_holdingUpcalls;
    t_depth = 0;
    g_bridge.unlock();
    give(upcalls);
    if (holding)
        --g_holdingUpcalls;
    if (micros)
        usleep(micros);
    g_bridge.lock();
    t_depth = 1;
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

const void* ThisThread() { return &t_marker; }

bool HeldAcrossAnUpcall() { return g_holdingUpcalls.load() > 0; }

bool TurnCameraGone()
{
    // Not while opening a record, nor inside a module call (an event's procedure): those build
    // records every call shares, which this call's camera must not shape.
    return t_moduleDepth == 0 && t_opening == 0 && t_turnCamera && !t_turnCamera->alive;
}

OpeningRecord::OpeningRecord() { ++t_opening; }

OpeningRecord::~OpeningRecord() { --t_opening; }

CameraData* SetTurnCamera(CameraData* camera)
{
    CameraData* previous = t_turnCamera;
    t_turnCamera = camera;
    return previous;
}

BridgeLock::BridgeLock()
{
    g_bridge.lock();
    ++t_depth;
}

BridgeLock::~BridgeLock()
{
    if (t_depth == 1 && g_deferred)
        ApplyDeferredRemovals();
    std::vector<Upcall> upcalls;
    if (--t_depth == 0)
        upcalls = take_upcalls();
    g_bridge.unlock();
    give(upcalls);
}

void PauseBridge(unsigned micros)
{
    if (t_depth != 1 || t_moduleDepth > 0) {
        // Outside a native, a nested call (the outer one holds the bridge), or inside a procedure
        // the module runs: the module is in a call on this thread, and no other thread may enter
        // it before that call returns.
        usleep(micros);
        return;
    }
    let_go_and(micros);
}

ModuleCall::ModuleCall() { ++t_moduleDepth; }

ModuleCall::~ModuleCall() { --t_moduleDepth; }

void debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (t_depth == 0) {
        kvel_log("NikonMaid", format, args);
        va_end(args);
        return;
    }
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int length = std::vsnprintf(small, sizeof small, format, args);
    std::string line;
    if (length >= 0 && static_cast<size_t>(length) >= sizeof small) {
        line.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(line.data(), line.size(), format, copy);
        line.resize(static_cast<size_t>(length));
    } else if (length >= 0) {
        line.assign(small, static_cast<size_t>(length));
    }
    va_end(copy);
    va_end(args);
    queue({Upcall::kLine, nullptr, 0, std::move(line)});
}

void PrintLine(const char* text)
{
    if (t_depth == 0) {
        std::puts(text);
        std::fflush(stdout);
        return;
    }
    queue({Upcall::kPrint, nullptr, 0, text});
}

void NotifyCameraRemoved(jobject javaRef)
{
    if (t_depth == 0) {
        nikon_host_camera_removed(javaRef);
        return;
    }
    queue({Upcall::kRemoved, javaRef, 0, {}});
}

void NotifyProgress(jobject javaRef, jint percent)
{
    if (t_depth == 0) {
        nikon_host_progress(javaRef, percent);
        return;
    }
    queue({Upcall::kProgress, javaRef, percent, {}});
}

bool WaitCancelled(LPRefObj ref)
{
    // A source the module removed before a camera was selected on it ends the waits too; an item
    // the module removes after its download does not (its data procedure is still to be cleared).
    for (LPRefObj r = ref; r; r = r->parent) {
        bool source = r->parent && !r->parent->parent;
        if (r->cancel || (r->removed && source))
            return true;
        if (r->camera && !r->camera->alive)
            return true;
    }
    return false;
}

void MarkDeferredRemoval(LPRefObj ref)
{
    ref->removed = 1;
    g_deferred = true;
}

namespace {

// The first record of the subtree whose deferred removal can be carried out now, or null; sets
// *waiting when some flagged record is still in use.
LPRefObj ready_removal(LPRefObj ref, bool* waiting)
{
    if (ref->removed) {
        if (!SubtreeBusy(ref))
            return ref;
        *waiting = true;
    }
    for (uint32_t i = 0; i < ref->childCount; ++i)
        if (LPRefObj found = ready_removal(ref->children[i], waiting))
            return found;
    return nullptr;
}

// A deferred removal: a selected camera's source is marked gone with the notice; anything else is
// closed and leaves the tree; a module is closed whole.
void apply_removal(LPRefObj ref)
{
    ref->removed = 0;
    if (!ref->parent) {
        Close_Module(ref);
        return;
    }
    if (ref->camera && !ref->cancel) {
        if (ref->camera->alive) {
            debug("IN REMOVE CHILD %p\n", static_cast<void*>(ref));
            ref->camera->alive = 0;
            NotifyCameraRemoved(ref->parent->javaRef);
        }
        return;
    }
    if (!CloseTree(ref, false) && SubtreeBusy(ref))
        MarkDeferredRemoval(ref);
}

} // namespace

void ApplyDeferredRemovals()
{
    // Each removal may wait, letting other calls change the tree: look again from the top after
    // each one. A record that will not close is not tried again by this pass.
    g_deferred = false;
    bool waiting = false;
    for (size_t m = 0; m < g_moduleRecords.size(); ++m) {
        for (int tries = 0; tries < 64; ++tries) {
            LPRefObj ref = ready_removal(g_moduleRecords[m], &waiting);
            if (!ref)
                break;
            apply_removal(ref);
        }
    }
    if (waiting)
        g_deferred = true;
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
    ModuleCall opening;
    if (record->entry(nullptr, kNkMAIDCommand_Open, 0, kNkMAIDDataType_ObjectPtr,
                      reinterpret_cast<NKPARAM>(record->object), nullptr, nullptr) != 0) {
        debug("Module object can't be opened.\n");
        discard_module(record, false);
        return 0;
    }
    if (!ReadCapabilities(record)) {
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
    g_moduleRecords.push_back(record);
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
    if (!source || source->cancel)
        return 0; // released or closing meanwhile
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
    if (source->removed && camera->alive) {
        // The module removed the source while it was being selected: the camera is gone at once
        // (every wait on the source ends at once, so it could never shoot), not when its removal
        // is carried out.
        debug("IN REMOVE CHILD %p\n", static_cast<void*>(source));
        camera->alive = 0;
        NotifyCameraRemoved(source->parent->javaRef);
    }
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
        // Other calls waiting on the camera end; while one still uses the source, it is closed
        // when that call lets go.
        source->cancel = 1;
        if (!CloseTree(source, false) && SubtreeBusy(source))
            MarkDeferredRemoval(source);
    }
}

} // extern "C"
