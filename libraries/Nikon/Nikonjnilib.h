// The Nikon bridge's records and functions, and the seam between its logic (Nikonjnilib.cpp,
// Function.cpp, CallBack.cpp: the same sources in both builds) and its host: the Java virtual
// machine in libMaidLink (host_jni.cpp), the helper process's remote environment in the helper build
// (host_remote.cpp).
//
// Everything the bridge defines for itself lives in namespace nikon, so that the helper process can
// link all the bridges and each keeps its own `debug` and records.
#pragma once

#include <jni.h>

#include "maid.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace nikon {

struct CameraData;

// One opened MAID object. The records form a tree that follows the module's own: the module, its
// sources (cameras), their items (shots) and the items' data objects. A record owns its object
// record, its capability list, its children array and, through it, its children.
struct tagRefObj {
    LPMAIDEntryPointProc entry; // the module's MAIDEntryPoint, copied to every child
    jobject javaRef;            // the Java object that owns the module; null before it was set
    CameraData* camera;         // on a source: the camera selected on it (not owned)
    LPNkMAIDObject object;      // the MAID object record; its client reference is this record
    int32_t id;                 // the object's id within its parent; 0x8000 on the module
    tagRefObj* parent;          // null on the module
    uint32_t childCount;
    tagRefObj** children; // in the order they were opened; null when there are none
    uint32_t capCount;    // 0 whenever caps is null
    tagNkMAIDCapInfo* caps;
    // While the record is being closed, or a command on it waits for its completion (with the
    // bridge let go), nothing frees it or its ancestors: a removal or close asked for meanwhile is
    // kept in `removed` and carried out once the record is free again (ApplyDeferredRemovals).
    uint8_t closing;
    uint16_t waiting; // commands on this record now waiting
    uint8_t removed;  // a removal or close that had to wait
    uint8_t cancel;   // released or closing: other calls' waits on this subtree end
    // On a data object while a call downloads it: that call's camera, whose progress the
    // transfer's is (the source may have been selected again meanwhile).
    CameraData* acquirer;
};
typedef tagRefObj* LPRefObj;

// The camera selected on a source. Java holds it as a camera handle from the bridge's registry.
struct CameraData {
    tagRefObj* source; // the source record; null once released, or once its module was closed
    char path[1024];   // base path of the next shot, modified UTF-8
    uint16_t alive;    // 1 from selection until release or until the module reports it removed
    uint8_t removeItem;
    uint32_t ulSingleDualImage;
    uint32_t imagesDone;
    uint16_t liveViewHeader[12];
    // One call at a time shoots on the camera: the call whose turn it is (null when none), the
    // progress the module reported during its turn, on any thread, in order (given by the call
    // holding the turn), whether an image of the current call could not be written, and the
    // images of the current call that reached the data procedure whole.
    const void* turn;
    std::vector<std::pair<jobject, jint>> turnProgress;
    uint8_t writeFailed;
    uint32_t imagesDelivered;
    jint lastPercent; // the shot's latest progress, -1 before its first
};

// The reference of the data procedure for one image, made for an ImageAcquire start; its
// completion frees what is left of it. It keeps its camera record alive, so that a delivery or
// completion arriving after the waiting call has returned (and the camera was released) finds it.
struct AcquireContext {
    uint8_t* buffer;   // the image being assembled; null until the first delivery and after writing
    uint32_t received; // bytes assembled so far
    std::shared_ptr<CameraData> camera;
    uint32_t size; // bytes the buffer holds: the total of the first delivery
};
void FreeAcquireContext(AcquireContext* context);

// The completion reference of every waited command. The completion and the waiting call each hold
// it; the later of the two frees it, so a completion that arrives after its wait gave up (a failed
// MaidAsync) counts into the record and never into a call that has returned.
struct CompletionRecord {
    uint32_t counter; // 0 until the completion arrives, then 1
    int32_t result;   // the completion's result
    AcquireContext* context;
    uint8_t holders;
};

const NKERROR kOutOfMemory = -1001; // the bridge's own: no room for a completion record

// Trace: one line through kvel_log with the tag "NikonMaid".
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blocking commands and capability access. Results are 1 (success) or 0 unless said otherwise.
NKERROR CallMAIDEntryPoint(LPRefObj ref, uint32_t command, uint32_t param, uint32_t dataType,
                           NKPARAM data, LPMAIDCompletionProc completion, NKREF refComplete);
void CompletionProc(LPNkMAIDObject object, uint32_t command, uint32_t param, uint32_t dataType,
                    NKPARAM data, NKREF refComplete, NKERROR result);
int16_t IdleLoop(LPRefObj ref, uint32_t* counter, uint32_t target);
int16_t Command_Open(LPRefObj parent, LPNkMAIDObject object, int32_t childId);
int16_t Command_Close(LPRefObj ref);
int16_t Command_Async(LPRefObj ref);
int16_t Command_Abort(LPRefObj ref, LPMAIDCompletionProc completion, NKREF refComplete);
int16_t Command_CapStart(LPRefObj ref, uint32_t capability, LPMAIDCompletionProc completion,
                         NKREF refComplete);
int16_t Command_CapSet(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data,
                       void* = nullptr, void* = nullptr);
int16_t Command_CapGet(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data,
                       void* = nullptr, void* = nullptr);
int16_t Command_CapGetDefault(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data,
                              void* = nullptr, void* = nullptr);
int16_t Command_CapGetArray(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data,
                            void* = nullptr, void* = nullptr);
int16_t EnumChildrten(LPRefObj ref);
int16_t IssueProcess(LPRefObj ref, uint32_t capability);
int16_t IssueProcessSync(LPRefObj ref, uint32_t capability);
// MaidCapStart of the capability with CompletionProc and a completion record carrying `context`
// (freed here when the module never saw the command); waits for the completion when the module
// answered 0 or 1. Answers the module's answer; the wait's outcome goes to *waited.
NKERROR StartAndWait(LPRefObj ref, uint32_t capability, AcquireContext* context, int16_t* waited);
// The record's capability list as the module reports it now, into *count and *caps (a heap block
// the caller frees), which are written only when the whole list was read; 0 otherwise.
int16_t EnumCapabilities(LPRefObj ref, uint32_t* count, tagNkMAIDCapInfo** caps, void* = nullptr,
                         void* = nullptr);
// Replaces the record's list with the module's current one; the record keeps its list when it
// cannot be read.
int16_t ReadCapabilities(LPRefObj ref);
int16_t CheckCapabilityOperation(LPRefObj ref, uint32_t capability, uint32_t operations);
int16_t GetArrayCapability(LPRefObj ref, uint32_t capability, tagNkMAIDArray* array);
// The enum capability read into a zero-filled *record (elements not read): it must be in the list
// as an enum and offer get.
int16_t GetEnumCapability(LPRefObj ref, uint32_t capability, tagNkMAIDEnum* record);
int16_t SetUnsignedCapability(LPRefObj ref, uint32_t capability, uint32_t value);
int16_t SetBoolCapability(LPRefObj ref, uint32_t capability, uint8_t value);
// Installs (data type 13) or clears (data type 0) a client procedure: done when the module
// answered 0, or answered 1 (pending) and then completed it with 0. The module's answer goes to
// *answer (kNkMAIDResult_NoEntryPoint or kOutOfMemory: the command was not sent).
int16_t SetProcCapability(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data,
                          NKERROR* answer = nullptr);
// Clears a client procedure, also on a record that is released, removed or closing.
int16_t ClearProcAlways(LPRefObj ref, uint32_t capability);

// The object tree.
int32_t Load_Module(LPRefObj ref, const char* driverPath, const char* bundlePath);
LPRefObj InitRefObj(LPRefObj ref);
int16_t AddChild(LPRefObj parent, int32_t childId);
int16_t RemoveChild(LPRefObj parent, int32_t childId);
int16_t Close_Module(LPRefObj module);
int16_t SetProc(LPRefObj ref);
int16_t ResetProc(LPRefObj ref);
LPRefObj GetRefChildPtr_ID(LPRefObj ref, int32_t childId);
LPRefObj GetRefChildPtr_Index(LPRefObj ref, uint32_t index);
tagNkMAIDCapInfo* GetCapInfo(LPRefObj ref, uint32_t capability);

// Client procedures the module calls.
void ModEventProc(NKREF ref, uint32_t event, NKPARAM data);
void SrcEventProc(NKREF ref, uint32_t event, NKPARAM data);
void ItmEventProc(NKREF ref, uint32_t event, NKPARAM data);
void DatEventProc(NKREF ref, uint32_t event, NKPARAM data);
void ProgressProc(uint32_t command, uint32_t param, NKREF ref, uint32_t done, uint32_t total);
NKERROR DataProc(NKREF ref, void* dataInfo, void* data);

// Shooting and image download.
// The ids the record's Children capability lists (an enum of 4-byte ids), in a heap block the
// caller frees, with their count; null when it cannot be read or lists none.
uint32_t* ChildIdList(LPRefObj ref, uint32_t* count);
int16_t SelectItem(LPRefObj source, uint32_t* itemId);
int16_t IssueAcquire(const std::shared_ptr<CameraData>& camera, LPRefObj image);

// Start-up and camera selection.
int GetCameraTypeAtIndex(LPRefObj module, int index, LPRefObj* source);
// The two paths InitializeSDK loads, each in a buffer of `size` bytes: dir + "/libNkPTPDriver.dylib"
// and dir + the bundle name of the module type (dir itself for a type outside 0 to 10). False, with
// nothing written, when either would not fit.
bool BuildModulePaths(const char* dir, size_t dirBytes, jint moduleType, char* driverPath,
                      char* bundlePath, size_t size);

// Upcalls: the camera-removed notice, progress, and the trace lines (which a Java logging handler
// receives) are never made while the bridge is held. Inside a native they are queued on the calling
// thread and given, in order, each time the call lets go of the bridge (during waits and at its
// end); outside one they are given at once.
void NotifyCameraRemoved(jobject javaRef);
// A line printed on standard output as it is (kept in order with the trace lines).
void PrintLine(const char* text);
void NotifyProgress(jobject javaRef, jint percent);

// Whether the calling thread holds records of the tree: a command of its own waiting on one (which
// pins it), or a close under way. Upcalls it gives during its waits hold those records meanwhile.
bool HoldsRecords();
// Whether some thread that holds records is giving upcalls now. A close never waits for records
// held across an upcall (the upcall's handler may wait for the closing thread): it leaves them to
// be closed when they are let go. Read with the bridge held.
bool HeldAcrossAnUpcall();

// Whether waits on the record must end: the record or an ancestor is released, removed or closing,
// or the camera selected on it is gone. (A close's own commands are not cut short.)
bool WaitCancelled(LPRefObj ref);
// Records whose removal or close had to wait are dealt with once nothing uses them: called with the
// bridge held, by each native as it ends.
void MarkDeferredRemoval(LPRefObj ref);
void ApplyDeferredRemovals();
// Closes a record's subtree (see Function.cpp); 0 when something in it is in use or will not close.
int16_t CloseTree(LPRefObj ref, bool detachCameras);
// Whether the record or anything below it is in use by a waiting call or a close.
bool SubtreeBusy(LPRefObj ref);
// A mark of the calling thread, unique among running threads.
const void* ThisThread();
// The camera whose shot turn the calling thread holds, if any: progress the module reports for it,
// on any thread, is given by this thread in that order. Answers the one it replaces.
CameraData* SetTurnCamera(CameraData* camera);
// Whether the camera whose shot turn the calling thread holds is gone (outside module calls and
// the opening of records).
bool TurnCameraGone();
// Marks the calling thread as opening a record (AddChild) for the life of the object.
class OpeningRecord {
public:
    OpeningRecord();
    ~OpeningRecord();
    OpeningRecord(const OpeningRecord&) = delete;
    OpeningRecord& operator=(const OpeningRecord&) = delete;
};

// The live record of a module handle or camera handle, or null (0, never issued, released).
LPRefObj ModuleOfHandle(jlong handle);
std::shared_ptr<CameraData> CameraOfHandle(jlong handle);
// The camera of a handle while it is alive: selected, not released, not removed by the module.
inline std::shared_ptr<CameraData> AliveCamera(jlong handle)
{
    std::shared_ptr<CameraData> camera = CameraOfHandle(handle);
    return camera && camera->alive ? camera : nullptr;
}
// The source of a camera handle while the camera is alive, or null.
inline LPRefObj AliveSource(jlong handle)
{
    std::shared_ptr<CameraData> camera = AliveCamera(handle);
    return camera ? camera->source : nullptr;
}

// Held by every native for its call, so that calls from several threads reach the module and the
// records one at a time; a wait lets go of it while it sleeps (PauseBridge). The upcalls collected
// during the call are given once the outermost lock is let go.
class BridgeLock {
public:
    BridgeLock();
    ~BridgeLock();
    BridgeLock(const BridgeLock&) = delete;
    BridgeLock& operator=(const BridgeLock&) = delete;
};

// Settings (Settings.cpp): the text of an option of an unsigned enum, written into `text`, which
// holds kEnumTextSize bytes; answers `text`.
const size_t kEnumTextSize = 33;
char* GetEnumString(uint32_t capabilityId, uint32_t value, char* text);

// Inside a native's outermost call: lets go of the bridge for `micros` microseconds (giving the
// upcalls collected so far), so that other calls, a release among them, run during a long wait.
// Records of the tree may be gone afterwards, except those a waiting command pins (`waiting`) and
// their ancestors; the camera record a caller holds stays. Inside a procedure the module runs (a
// module call is on the stack) it only sleeps: the bridge stays held until that call returns.
void PauseBridge(unsigned micros);

// Marks the calling thread as inside a module call for the life of the object (every call of a
// MAIDEntryPoint is made inside one).
class ModuleCall {
public:
    ModuleCall();
    ~ModuleCall();
    ModuleCall(const ModuleCall&) = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;
};

// Host seam. Each host file defines these with the same names.

// At start-up: remember the running virtual machine, if the host has one.
void nikon_host_find_vm();
// The camera-removed notice: cameraRemovedCallback on the Java object inside its monitor, or the
// helper's camera-removed message.
void nikon_host_camera_removed(jobject javaRef);
// After a JNI function failed: nothing left pending, so that the native answers null.
void nikon_host_clear_exception(JNIEnv* env);
// A new array of n strings, each "" (the helper's array sends an unset string as ""); null when
// it cannot be made.
jobjectArray nikon_host_new_string_array(JNIEnv* env, jsize n);
// Element `index` becomes a new string of `text`; it stays as it was when the string cannot be made.
void nikon_host_set_string(JNIEnv* env, jobjectArray array, jsize index, const char* text);

// Progress in percent: progressCallback on the Java object, or the helper's progress message.
void nikon_host_progress(jobject javaRef, jint percent);

} // namespace nikon
