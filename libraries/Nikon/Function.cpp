// MAID commands as blocking calls, capability access, module loading and the object tree.
//
// MAID commands are asynchronous: the module answers at once or later, through a completion it
// calls during a later MaidAsync. The waited commands give the module a fresh CompletionRecord and
// turn its crank every 10 ms on the caller's thread until the completion has arrived. During a
// wait the module may call any client procedure: events that add or remove records and replace
// capability lists, so every capability test looks the list up again.
#include "Nikonjnilib.h"

#include "CoreFoundation.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nikon {

namespace {

const useconds_t kPollInterval = 10000; // 10 ms between two MaidAsync calls
const int kCloseGrace = 200;            // passes a close gives other calls' waits to end

// Inside a close on this thread: its own commands are never cut short by the cancellation it set.
thread_local int t_closing = 0;
// Commands of this thread now waiting on a record (each pins its record).
thread_local int t_pins = 0;

class Closing {
public:
    Closing() { ++t_closing; }
    ~Closing() { --t_closing; }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
};

// Waits on the record end early (and commands on it are not sent) for this thread; also when the
// camera whose shot this thread runs is gone (selected again on its source, another camera now
// shooting there).
bool cut_short(LPRefObj ref) { return t_closing == 0 && (WaitCancelled(ref) || TurnCameraGone()); }

CompletionRecord* new_completion()
{
    auto* record = static_cast<CompletionRecord*>(std::calloc(1, sizeof(CompletionRecord)));
    if (record)
        record->holders = 2; // the waiting call and the completion
    return record;
}

// Marks a record as waited on for the life of a command.
class Waiting {
public:
    explicit Waiting(LPRefObj ref) : ref_(ref)
    {
        if (ref_) {
            ++ref_->waiting;
            ++t_pins;
        }
    }
    ~Waiting()
    {
        if (ref_) {
            --ref_->waiting;
            --t_pins;
        }
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    LPRefObj ref_;
};

void release_completion(CompletionRecord* record)
{
    if (--record->holders == 0)
        std::free(record);
}

// Sends one command with CompletionProc and waits for its completion; answers the command's own
// answer, the wait's outcome in *waited, and the completion's result in *completed (when it came).
NKERROR waited_command(LPRefObj ref, uint32_t command, uint32_t param, uint32_t dataType,
                       NKPARAM data, int16_t* waited = nullptr, NKERROR* completed = nullptr)
{
    if (cut_short(ref)) {
        if (waited)
            *waited = 0;
        return kNkMAIDResult_NoEntryPoint; // released, removed or closing: nothing more is asked
    }
    CompletionRecord* record = new_completion();
    if (!record) {
        if (waited)
            *waited = 0;
        return kOutOfMemory;
    }
    Waiting hold(ref);
    NKERROR result = CallMAIDEntryPoint(ref, command, param, dataType, data, CompletionProc,
                                        record);
    if (result == kNkMAIDResult_NoEntryPoint)
        --record->holders; // the module never saw the command: no completion will come
    int16_t ok = IdleLoop(ref, &record->counter, 1);
    if (waited)
        *waited = ok;
    if (completed && record->counter > 0)
        *completed = record->result;
    release_completion(record);
    return result;
}

// A waited command's outcome: its answer, or the result of its completion when it was answered
// pending (pending still when the wait ended before the completion came). The answer goes to
// *answer.
NKERROR settled_command(LPRefObj ref, uint32_t command, uint32_t param, uint32_t dataType,
                        NKPARAM data, NKERROR* answer = nullptr)
{
    NKERROR completed = kNkMAIDResult_Pending;
    NKERROR result = waited_command(ref, command, param, dataType, data, nullptr, &completed);
    if (answer)
        *answer = result;
    return result == kNkMAIDResult_Pending ? completed : result;
}

int16_t offers(LPRefObj ref, uint32_t capability, uint32_t operation)
{
    return CheckCapabilityOperation(ref, capability, operation);
}

void print_line(const char* text) { PrintLine(text); }

// Takes the record out of its parent's array; the others keep their order.
void unlink_child(LPRefObj child)
{
    LPRefObj parent = child->parent;
    if (!parent)
        return;
    for (uint32_t i = 0; i < parent->childCount; ++i) {
        if (parent->children[i] != child)
            continue;
        std::memmove(parent->children + i, parent->children + i + 1,
                     (parent->childCount - i - 1) * sizeof(LPRefObj));
        if (--parent->childCount == 0) {
            std::free(parent->children);
            parent->children = nullptr;
        }
        return;
    }
}

void free_record(LPRefObj ref)
{
    std::free(ref->object);
    std::free(ref->caps);
    std::free(ref->children);
    std::free(ref);
}

// Closes a record's subtree, children first (always the first remaining one), then the record
// itself, taking each closed record out of its parent and freeing it. With detachCameras (the
// module is closing) a selected camera's source is closed too and the camera left inert; otherwise
// a child is removed through RemoveChild, which only marks a selected camera gone. Stops at the
// first failure, leaving what is still open a consistent tree. Nothing in use is closed: a record
// another call waits on (or closes) makes the close fail at once, before anything is sent.
int16_t close_tree(LPRefObj ref, bool detachCameras)
{
    if (SubtreeBusy(ref))
        return 0;
    Closing mine;
    uint8_t cancel = ref->cancel;
    ref->closing = 1;
    ref->cancel = 1; // no other call finds it or waits on it from now on
    if (ref->camera && detachCameras) {
        ref->camera->source = nullptr;
        ref->camera->alive = 0;
        ref->camera = nullptr;
    }
    auto fail = [ref, cancel]() {
        ref->closing = 0;
        ref->cancel = cancel;
        return int16_t{0};
    };
    while (ref->childCount > 0) {
        LPRefObj first = ref->children[0];
        uint32_t before = ref->childCount;
        // A selected camera's source (only when not detaching) is marked gone and stays.
        int16_t closed = first->camera && !detachCameras ? RemoveChild(ref, first->id)
                                                         : close_tree(first, detachCameras);
        if (!closed || ref->childCount >= before)
            return fail();
    }
    if (ref->camera) {
        ref->camera->source = nullptr;
        ref->camera->alive = 0;
        ref->camera = nullptr;
    }
    if (!ResetProc(ref) || ref->waiting || ref->childCount > 0 || !Command_Close(ref))
        return fail();
    unlink_child(ref);
    free_record(ref);
    return 1;
}

} // namespace

NKERROR CallMAIDEntryPoint(LPRefObj ref, uint32_t command, uint32_t param, uint32_t dataType,
                           NKPARAM data, LPMAIDCompletionProc completion, NKREF refComplete)
{
    // A record without an object (a closed module) has nothing to address either.
    if (!ref || !ref->entry || !ref->object)
        return kNkMAIDResult_NoEntryPoint;
    ModuleCall inside;
    return ref->entry(ref->object, command, param, dataType, data, completion, refComplete);
}

int16_t IdleLoop(LPRefObj ref, uint32_t* counter, uint32_t target)
{
    // The bridge is let go while the wait sleeps; the record (pinned by its waiting command) and its
    // ancestors stay. The wait ends early once its camera is released or gone or its module closes.
    while (*counter < target) {
        if (cut_short(ref))
            return 0;
        NKERROR result = CallMAIDEntryPoint(ref, kNkMAIDCommand_Async, 0, kNkMAIDDataType_Null, 0,
                                            nullptr, nullptr);
        PauseBridge(kPollInterval);
        if (result != kNkMAIDResult_NoError && result != kNkMAIDResult_Pending)
            return 0;
    }
    return 1;
}

bool HoldsRecords() { return t_pins > 0 || t_closing > 0; }

bool SubtreeBusy(LPRefObj ref)
{
    if (ref->waiting || ref->closing)
        return true;
    for (uint32_t i = 0; i < ref->childCount; ++i)
        if (SubtreeBusy(ref->children[i]))
            return true;
    return false;
}

int16_t CloseTree(LPRefObj ref, bool detachCameras) { return close_tree(ref, detachCameras); }

int16_t Command_Open(LPRefObj parent, LPNkMAIDObject object, int32_t childId)
{
    NKERROR result = CallMAIDEntryPoint(parent, kNkMAIDCommand_Open, static_cast<uint32_t>(childId),
                                        kNkMAIDDataType_ObjectPtr,
                                        reinterpret_cast<NKPARAM>(object), nullptr, nullptr);
    if (result != kNkMAIDResult_NoError)
        debug("Command_Open 0x%X\n", static_cast<unsigned>(result));
    return result == kNkMAIDResult_NoError;
}

int16_t Command_Close(LPRefObj ref)
{
    NKERROR result = CallMAIDEntryPoint(ref, kNkMAIDCommand_Close, 0, kNkMAIDDataType_Null, 0,
                                        nullptr, nullptr);
    if (result != kNkMAIDResult_NoError)
        debug("Command_Close 0x%X\n", static_cast<unsigned>(result));
    return result == kNkMAIDResult_NoError;
}

int16_t Command_Async(LPRefObj ref)
{
    NKERROR result = CallMAIDEntryPoint(ref, kNkMAIDCommand_Async, 0, kNkMAIDDataType_Null, 0,
                                        nullptr, nullptr);
    return result == kNkMAIDResult_NoError || result == kNkMAIDResult_Pending;
}

int16_t Command_Abort(LPRefObj ref, LPMAIDCompletionProc completion, NKREF refComplete)
{
    return CallMAIDEntryPoint(ref, kNkMAIDCommand_Abort, 0, kNkMAIDDataType_Null, 0, completion,
                              refComplete) == kNkMAIDResult_NoError;
}

int16_t Command_CapStart(LPRefObj ref, uint32_t capability, LPMAIDCompletionProc completion,
                         NKREF refComplete)
{
    NKERROR result = CallMAIDEntryPoint(ref, kNkMAIDCommand_CapStart, capability,
                                        kNkMAIDDataType_Null, 0, completion, refComplete);
    return result == kNkMAIDResult_NoError || result == kNkMAIDResult_Pending;
}

int16_t Command_CapSet(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data, void*,
                       void*)
{
    return waited_command(ref, kNkMAIDCommand_CapSet, capability, dataType, data) ==
        kNkMAIDResult_NoError;
}

int16_t Command_CapGet(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data, void*,
                       void*)
{
    return waited_command(ref, kNkMAIDCommand_CapGet, capability, dataType, data) ==
        kNkMAIDResult_NoError;
}

int16_t Command_CapGetDefault(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data,
                              void*, void*)
{
    return waited_command(ref, kNkMAIDCommand_CapGetDefault, capability, dataType, data) ==
        kNkMAIDResult_NoError;
}

int16_t Command_CapGetArray(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data,
                            void*, void*)
{
    return waited_command(ref, kNkMAIDCommand_CapGetArray, capability, dataType, data) ==
        kNkMAIDResult_NoError;
}

int16_t EnumChildrten(LPRefObj ref)
{
    return waited_command(ref, kNkMAIDCommand_EnumChildren, 0, kNkMAIDDataType_Null, 0) ==
        kNkMAIDResult_NoError;
}

int16_t IssueProcess(LPRefObj ref, uint32_t capability)
{
    if (!GetCapInfo(ref, capability)) {
        debug("IssueProcess GetCapInfo failed\n");
        return 0;
    }
    int16_t ok = 0;
    NKERROR result = StartAndWait(ref, capability, nullptr, &ok);
    if (result != kNkMAIDResult_NoError && result != kNkMAIDResult_Pending) {
        debug("IssueProcess Command_CapStart failed\n");
        return 0;
    }
    return ok;
}

NKERROR StartAndWait(LPRefObj ref, uint32_t capability, AcquireContext* context, int16_t* waited)
{
    *waited = 0;
    if (cut_short(ref)) {
        FreeAcquireContext(context);
        return kNkMAIDResult_NoEntryPoint;
    }
    CompletionRecord* record = new_completion();
    if (!record) {
        FreeAcquireContext(context);
        return kOutOfMemory;
    }
    record->context = context;
    Waiting hold(ref);
    NKERROR result = CallMAIDEntryPoint(ref, kNkMAIDCommand_CapStart, capability,
                                        kNkMAIDDataType_Null, 0, CompletionProc, record);
    if (record->context) {
        // Pieces an earlier transfer of the object delivered before this start ended it (its
        // call gone without clearing the data procedure) are not this image's.
        std::free(record->context->buffer);
        record->context->buffer = nullptr;
        record->context->received = 0;
    }
    if (result == kNkMAIDResult_NoEntryPoint) {
        // The module never saw the command: no completion will come to free the context.
        --record->holders;
        FreeAcquireContext(record->context);
        record->context = nullptr;
    }
    // Otherwise a refused start was completed before the module answered.
    if (result == kNkMAIDResult_NoError || result == kNkMAIDResult_Pending)
        *waited = IdleLoop(ref, &record->counter, 1);
    release_completion(record);
    return result;
}

int16_t IssueProcessSync(LPRefObj ref, uint32_t capability)
{
    tagNkMAIDCapInfo* info = GetCapInfo(ref, capability);
    if (!info)
        return 0;
    debug("[%.*s]\n", static_cast<int>(sizeof info->szDescription), info->szDescription);
    NKERROR result = CallMAIDEntryPoint(ref, kNkMAIDCommand_CapStart, capability,
                                        kNkMAIDDataType_Null, 0, nullptr, nullptr);
    return result == kNkMAIDResult_NoError || result == kNkMAIDResult_Pending;
}

int16_t EnumCapabilities(LPRefObj ref, uint32_t* count, tagNkMAIDCapInfo** caps, void*, void*)
{
    // Read into a list of its own and handed over only whole: the caller's list is never seen
    // half made (a count without its entries), whatever the module answers or a wait cut short.
    for (;;) {
        uint32_t entries = 0;
        NKERROR result = settled_command(ref, kNkMAIDCommand_GetCapCount, 0,
                                         kNkMAIDDataType_UnsignedPtr,
                                         reinterpret_cast<NKPARAM>(&entries));
        if (result == kNkMAIDResult_CapCountChanged)
            continue;
        if (result != kNkMAIDResult_NoError)
            return 0;
        // At least one entry's room, so that an empty list is an array too.
        auto* list = static_cast<tagNkMAIDCapInfo*>(
            std::calloc(entries ? entries : 1, sizeof(tagNkMAIDCapInfo)));
        if (!list)
            return 0;
        result = settled_command(ref, kNkMAIDCommand_GetCapInfo, entries,
                                 kNkMAIDDataType_CapInfoPtr, reinterpret_cast<NKPARAM>(list));
        if (result != kNkMAIDResult_NoError) {
            std::free(list);
            if (result == kNkMAIDResult_CapCountChanged)
                continue;
            return 0;
        }
        *count = entries;
        *caps = list;
        return 1;
    }
}

int16_t ReadCapabilities(LPRefObj ref)
{
    uint32_t count = 0;
    tagNkMAIDCapInfo* caps = nullptr;
    if (!EnumCapabilities(ref, &count, &caps))
        return 0;
    std::free(ref->caps);
    ref->caps = caps;
    ref->capCount = count;
    return 1;
}

tagNkMAIDCapInfo* GetCapInfo(LPRefObj ref, uint32_t capability)
{
    if (!ref || !ref->caps)
        return nullptr;
    for (uint32_t i = 0; i < ref->capCount; ++i)
        if (ref->caps[i].ulID == capability)
            return &ref->caps[i];
    return nullptr;
}

int16_t CheckCapabilityOperation(LPRefObj ref, uint32_t capability, uint32_t operations)
{
    tagNkMAIDCapInfo* info = GetCapInfo(ref, capability);
    return info && (info->ulOperations & operations) != 0;
}

int16_t GetArrayCapability(LPRefObj ref, uint32_t capability, tagNkMAIDArray* array)
{
    tagNkMAIDCapInfo* info = GetCapInfo(ref, capability);
    if (!info || info->ulType != kNkMAIDCapType_Array ||
        !offers(ref, capability, kNkMAIDCapOperation_Get))
        return 0;
    if (!Command_CapGet(ref, capability, kNkMAIDDataType_ArrayPtr,
                        reinterpret_cast<NKPARAM>(array)))
        return 0;
    if (!offers(ref, capability, kNkMAIDCapOperation_GetArray))
        return 0;
    size_t size = static_cast<size_t>(array->ulElements) * array->wPhysicalBytes;
    array->pData = std::malloc(size ? size : 1);
    if (!array->pData)
        return 0;
    // The record must still describe no more than the buffer holds, whatever the module wrote back.
    void* buffer = array->pData;
    if (!Command_CapGetArray(ref, capability, kNkMAIDDataType_ArrayPtr,
                             reinterpret_cast<NKPARAM>(array)) ||
        static_cast<size_t>(array->ulElements) * array->wPhysicalBytes > size) {
        std::free(buffer);
        array->pData = nullptr;
        return 0;
    }
    array->pData = buffer;
    return 1;
}

int16_t GetEnumCapability(LPRefObj ref, uint32_t capability, tagNkMAIDEnum* record)
{
    tagNkMAIDCapInfo* info = GetCapInfo(ref, capability);
    if (!info || info->ulType != kNkMAIDCapType_Enum ||
        !offers(ref, capability, kNkMAIDCapOperation_Get))
        return 0;
    *record = {};
    return Command_CapGet(ref, capability, kNkMAIDDataType_EnumPtr,
                          reinterpret_cast<NKPARAM>(record));
}

int16_t SetUnsignedCapability(LPRefObj ref, uint32_t capability, uint32_t value)
{
    tagNkMAIDCapInfo* info = GetCapInfo(ref, capability);
    if (!info || info->ulType != kNkMAIDCapType_Unsigned ||
        !offers(ref, capability, kNkMAIDCapOperation_Get))
        return 0;
    uint32_t current = 0;
    if (!Command_CapGet(ref, capability, kNkMAIDDataType_UnsignedPtr,
                        reinterpret_cast<NKPARAM>(&current)))
        return 0;
    if (current == value)
        return 0;
    if (!offers(ref, capability, kNkMAIDCapOperation_Set))
        return 0;
    return Command_CapSet(ref, capability, kNkMAIDDataType_Unsigned, value);
}

int16_t SetProcCapability(LPRefObj ref, uint32_t capability, uint32_t dataType, NKPARAM data,
                          NKERROR* answer)
{
    // A module may answer a procedure's installation or clearing "pending" and complete it later;
    // once completed with success it is done. Counting it as failed would keep an object open
    // that its module let go of, and count a downloaded image as lost.
    return settled_command(ref, kNkMAIDCommand_CapSet, capability, dataType, data, answer) ==
        kNkMAIDResult_NoError;
}

int16_t ClearProcAlways(LPRefObj ref, uint32_t capability)
{
    Closing mine; // not cut short by a release or removal
    return SetProcCapability(ref, capability, kNkMAIDDataType_Null, 0);
}

int16_t SetBoolCapability(LPRefObj ref, uint32_t capability, uint8_t value)
{
    tagNkMAIDCapInfo* info = GetCapInfo(ref, capability);
    if (!info || info->ulType != kNkMAIDCapType_Boolean ||
        !offers(ref, capability, kNkMAIDCapOperation_Get))
        return 0;
    uint8_t current = 0;
    if (!Command_CapGet(ref, capability, kNkMAIDDataType_BooleanPtr,
                        reinterpret_cast<NKPARAM>(&current)))
        return 0;
    if (!offers(ref, capability, kNkMAIDCapOperation_Set))
        return 0;
    return Command_CapSet(ref, capability, kNkMAIDDataType_Boolean, value);
}

int32_t Load_Module(LPRefObj ref, const char* driverPath, const char* bundlePath)
{
    // The modules need the PTP driver; where it is missing, loading the bundle tells.
    dlopen(driverPath, RTLD_NOW | RTLD_LOCAL);
    // The path as the file system spells it (UTF-8), so that a folder named with accents loads.
    CFStringRef path = CFStringCreateWithCString(kCFAllocatorDefault, bundlePath,
                                                 kCFStringEncodingUTF8);
    if (!path)
        return -10;
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, kCFURLPOSIXPathStyle,
                                                 false);
    CFRelease(path);
    if (!url)
        return -10;
    CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url);
    CFRelease(url);
    if (!bundle) {
        debug("Can't CFBundleCreate\n");
        return -11;
    }
    if (!CFBundleLoadExecutable(bundle)) {
        debug("Can't CFBundleLoadExecutable\n");
        CFRelease(bundle);
        return -12;
    }
    void* entry = CFBundleGetFunctionPointerForName(bundle, CFSTR("MAIDEntryPoint"));
    if (!entry) {
        debug("Can't CFBundleGetFunctionPointerForName\n");
        CFRelease(bundle);
        return -13;
    }
    ref->entry = reinterpret_cast<LPMAIDEntryPointProc>(entry);
    return 0; // the bundle stays loaded and referenced for the life of the process
}

LPRefObj InitRefObj(LPRefObj ref)
{
    ref->object = nullptr;
    ref->parent = nullptr;
    ref->childCount = 0;
    ref->children = nullptr;
    ref->capCount = 0;
    ref->caps = nullptr;
    ref->javaRef = nullptr;
    ref->camera = nullptr;
    ref->closing = 0;
    ref->waiting = 0;
    ref->removed = 0;
    ref->cancel = 0;
    ref->acquirer = nullptr;
    ref->id = 0x8000;
    return ref;
}

int16_t AddChild(LPRefObj parent, int32_t childId)
{
    OpeningRecord opening; // a record every call may use: not shaped by this call's camera
    if (!parent || parent->closing)
        return 0; // nothing new is opened under a record that is being closed
    auto** grown = static_cast<LPRefObj*>(
        std::realloc(parent->children, (parent->childCount + 1) * sizeof(LPRefObj)));
    if (!grown) {
        print_line("NikonMaid: There is not enough memory");
        return 0;
    }
    parent->children = grown;
    auto child = static_cast<LPRefObj>(std::calloc(1, sizeof(tagRefObj)));
    if (!child) {
        print_line("NikonMaid: There is not enough memory");
        return 0;
    }
    grown[parent->childCount] = child;
    child->id = childId;
    child->parent = parent;
    child->object = static_cast<LPNkMAIDObject>(std::calloc(1, sizeof(tagNkMAIDObject)));
    if (!child->object) {
        print_line("NikonMaid: There is not enough memory");
        std::free(child);
        return 0;
    }
    child->entry = parent->entry;
    child->javaRef = parent->javaRef;
    child->object->refClient = child;
    if (!Command_Open(parent, child->object, childId)) {
        print_line("NikonMaid: Failed in Opening an object.");
        std::free(child->object);
        std::free(child);
        return 0;
    }
    // The module may have called back during the open; make sure the slot is still there.
    auto** room = static_cast<LPRefObj*>(
        std::realloc(parent->children, (parent->childCount + 1) * sizeof(LPRefObj)));
    if (!room) {
        print_line("NikonMaid: There is not enough memory");
        Command_Close(child);
        std::free(child->object);
        std::free(child);
        return 0;
    }
    parent->children = room;
    parent->children[parent->childCount++] = child;
    bool shot = parent->parent != nullptr; // an item or a data object
    if (!ReadCapabilities(child) && shot && cut_short(child) &&
        child->childCount == 0) {
        // A shot's record opened while a release, a removal or a gone camera cut the waits short
        // is not kept without its capabilities: a later call opens it afresh.
        unlink_child(child);
        if (Command_Close(child)) {
            free_record(child);
            return 0;
        }
        parent->children[parent->childCount++] = child; // grown above; the module keeps it open
    }
    debug("IN ADD CHILD %p\n", static_cast<void*>(child));
    SetProc(child);
    return 1;
}

int16_t RemoveChild(LPRefObj parent, int32_t childId)
{
    LPRefObj child = GetRefChildPtr_ID(parent, childId);
    if (!child)
        return 0;
    if (child->camera) {
        // A selected camera stays in the tree, marked gone, until it is released.
        debug("IN REMOVE CHILD %p\n", static_cast<void*>(child));
        child->camera->alive = 0;
        NotifyCameraRemoved(parent->javaRef);
        return 1;
    }
    if (SubtreeBusy(child)) {
        // In use by a waiting call (a selection among them): removed once that call lets go.
        MarkDeferredRemoval(child);
        return 0;
    }
    return close_tree(child, false);
}

int16_t Close_Module(LPRefObj module)
{
    if (!module || !module->object)
        return 1;
    if (module->closing)
        return 0;
    Closing mine;
    module->closing = 1;
    module->cancel = 1; // other calls' waits in the tree end, and nothing new is opened
    // The selected cameras are let go at once, and the calls still waiting in the tree get a
    // moment to notice and leave; what is still in use after it is closed once it is free.
    for (uint32_t i = 0; i < module->childCount; ++i) {
        LPRefObj source = module->children[i];
        if (source->camera) {
            source->camera->source = nullptr;
            source->camera->alive = 0;
            source->camera = nullptr;
        }
    }
    auto children_busy = [module]() {
        for (uint32_t i = 0; i < module->childCount; ++i)
            if (SubtreeBusy(module->children[i]))
                return true;
        return module->waiting > 0;
    };
    // The grace ends at once while a call holds records of the tree across an upcall: the upcall's
    // handler may be waiting for this very thread (a monitor it holds). Those are closed once they
    // are let go.
    for (int pass = 0; pass < kCloseGrace && children_busy() && !HeldAcrossAnUpcall(); ++pass)
        PauseBridge(kPollInterval);
    auto fail = [module, &children_busy]() {
        module->closing = 0;
        if (children_busy())
            MarkDeferredRemoval(module); // closed by the last call that lets go of the tree
        else
            module->cancel = 0;
        return int16_t{0};
    };
    while (module->childCount > 0) {
        uint32_t before = module->childCount;
        if (!close_tree(module->children[0], true) || module->childCount >= before)
            return fail();
    }
    if (!ResetProc(module) || module->waiting || module->childCount > 0 || !Command_Close(module))
        return fail();
    std::free(module->object);
    std::free(module->children);
    std::free(module->caps);
    module->object = nullptr;
    module->children = nullptr;
    module->childCount = 0;
    module->caps = nullptr;
    module->capCount = 0;
    module->closing = 0;
    module->cancel = 0;
    module->removed = 0;
    return 1;
}

int16_t SetProc(LPRefObj ref)
{
    if (!ref || !ref->object)
        return 0;
    if (offers(ref, kNkMAIDCapability_ProgressProc, kNkMAIDCapOperation_Set)) {
        tagNkMAIDCallback callback = {reinterpret_cast<LPNKFUNC>(ProgressProc), ref};
        if (!SetProcCapability(ref, kNkMAIDCapability_ProgressProc, kNkMAIDDataType_CallbackPtr,
                               reinterpret_cast<NKPARAM>(&callback)))
            return 0;
    }
    LPMAIDEventProc proc;
    switch (ref->object->ulType) {
    case kNkMAIDObjectType_Module:
        proc = ModEventProc;
        break;
    case kNkMAIDObjectType_Source:
        proc = SrcEventProc;
        break;
    case kNkMAIDObjectType_Item:
        proc = ItmEventProc;
        break;
    case kNkMAIDObjectType_DataObj:
        proc = DatEventProc;
        break;
    default:
        return 1;
    }
    if (offers(ref, kNkMAIDCapability_EventProc, kNkMAIDCapOperation_Set)) {
        tagNkMAIDCallback callback = {reinterpret_cast<LPNKFUNC>(proc), ref};
        if (!SetProcCapability(ref, kNkMAIDCapability_EventProc, kNkMAIDDataType_CallbackPtr,
                               reinterpret_cast<NKPARAM>(&callback)))
            return 0;
    }
    return 1;
}

int16_t ResetProc(LPRefObj ref)
{
    if (!ref)
        return 0;
    const uint32_t procs[] = {kNkMAIDCapability_ProgressProc, kNkMAIDCapability_EventProc,
                              kNkMAIDCapability_UIRequestProc};
    bool module = ref->object && ref->object->ulType == kNkMAIDObjectType_Module;
    for (uint32_t capability : procs) {
        if (capability == kNkMAIDCapability_UIRequestProc && !module)
            continue;
        if (!offers(ref, capability, kNkMAIDCapOperation_Set))
            continue;
        if (!SetProcCapability(ref, capability, kNkMAIDDataType_Null, 0))
            return 0;
    }
    return 1;
}

LPRefObj GetRefChildPtr_ID(LPRefObj ref, int32_t childId)
{
    if (!ref)
        return nullptr;
    // A record being released or closed is no longer found.
    for (uint32_t i = 0; i < ref->childCount; ++i)
        if (ref->children[i]->id == childId && !ref->children[i]->cancel)
            return ref->children[i];
    return nullptr;
}

LPRefObj GetRefChildPtr_Index(LPRefObj ref, uint32_t index)
{
    if (!ref || !ref->children || index >= ref->childCount)
        return nullptr;
    return ref->children[index];
}

} // namespace nikon
