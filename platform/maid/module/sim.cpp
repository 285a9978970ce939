// The simulated MAID module: its object tree, capabilities, commands, completions and events. Built
// as the stand-in PTP driver libNkPTPDriver.dylib, on which every module bundle's executable
// depends, so one simulation serves the bundles and the control interface of a process.
#include "maid.h"
#include "maid_control.h"
#include "sim_parts.h"

#include "sim_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using maidsim::Cap;

// One node of the simulated object tree: the module, a camera, an item or a data object. Its
// serial is unique for the life of the process and is what the client's record carries, while ids
// repeat under different parents.
struct Obj {
    uint32_t serial = 0; // what the client's object record carries as the module reference
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t parent = 0; // serial of the parent, 0 for the module
    std::string name;
    std::vector<std::shared_ptr<Obj>> children; // listed children, in the order they arrived
    std::vector<Cap> caps;
    // open is set by open() and cleared by Close. gone is set by detach when the object leaves the
    // tree, possibly while the client still holds it open.
    bool open = false;
    bool gone = false;
    std::map<uint32_t, tagNkMAIDCallback> procs; // by capability id (2 to 5)
    // The id the next child gets: 0x1001 up for cameras, 0x10001 up for items, 1 up for data
    // objects. Ids of removed children are not reused, except that reset puts the module back to
    // 0x1001.
    uint32_t nextChild = 0;
};

// A queued event is addressed by serial rather than by path, so it still reaches an object that
// has left the tree but is open. datum carries the child id for the add and remove events.
struct Event {
    uint32_t serial;
    uint32_t event;
    uint32_t datum;
};

// A command the client sent, as the call log keeps it (formatted only when the log is taken).
struct Call {
    // The raw numbers only; command_name and format_call turn them into text when the log is
    // taken.
    uint32_t command, type, id, param, dataType;
};
// The call log keeps the latest calls only: a long-running client (the camera helper in live view)
// must not grow it without bound.
const size_t kKeptCalls = 10000;

// A completion owed to the client. It is held until async counts it down to 0, or until Close on
// its object completes it with MAIDSIM_ERR_GONE. It keeps every argument the completion procedure
// is called with.
struct Pending {
    uint32_t serial; // the addressed object
    LPNkMAIDObject object;
    uint32_t command, param, dataType;
    NKPARAM data;
    LPMAIDCompletionProc proc;
    NKREF ref;
    int32_t result;
    int countdown;             // MaidAsync calls to go; -1 held
    std::vector<Event> events; // child-added events of MaidEnumChildren, delivered first
};

// A fault with times -1 never runs out. A positive count is decremented by take_fault, and the
// fault is dropped when the count reaches 0.
struct Fault {
    uint32_t command;
    uint32_t objectType;
    int32_t result;
    int times;
};

// asyncCalls is decremented once per MaidAsync; the camera leaves during the call that brings it
// to 0 or below.
struct Removal {
    uint32_t source;
    int asyncCalls;
};

// Names for the call log and the calls file; any other command number logs as "Unknown".
const char* command_name(uint32_t command)
{
    switch (command) {
    case kNkMAIDCommand_Async:
        return "Async";
    case kNkMAIDCommand_Open:
        return "Open";
    case kNkMAIDCommand_Close:
        return "Close";
    case kNkMAIDCommand_GetCapCount:
        return "GetCapCount";
    case kNkMAIDCommand_GetCapInfo:
        return "GetCapInfo";
    case kNkMAIDCommand_CapStart:
        return "CapStart";
    case kNkMAIDCommand_CapSet:
        return "CapSet";
    case kNkMAIDCommand_CapGet:
        return "CapGet";
    case kNkMAIDCommand_CapGetDefault:
        return "CapGetDefault";
    case kNkMAIDCommand_CapGetArray:
        return "CapGetArray";
    case kNkMAIDCommand_Abort:
        return "Abort";
    case kNkMAIDCommand_EnumChildren:
        return "EnumChildren";
    default:
        return "Unknown";
    }
}

// Holds the whole simulation. Every C entry below locks mutex before touching it. The mutex is
// recursive, so a client procedure called while the lock is held can call back in on the same
// thread without deadlocking.
class Sim {
public:
    std::recursive_mutex mutex;

    // module_ is still null here, so reset takes its else branch and creates the module object.
    Sim() { reset(); }

    void reset()
    {
        // The existing module object is kept, so its serial, and with it the client's module
        // record, stays valid across resets.
        if (module_) {
            // Open objects stay known (the client may still close them); the rest go.
            for (auto& child : module_->children)
                detach(child);
            module_->children.clear();
            // The module's capability list goes back to its built-in five, dropping any capability
            // added through the control interface.
            module_->caps = module_caps();
            module_->nextChild = 0x1001;
        } else {
            module_ = make_obj(kNkMAIDObjectType_Module, 0, 0);
            module_->caps = module_caps();
            module_->nextChild = 0x1001;
        }
        faults_.clear();
        defer_.clear();
        deferOn_.clear();
        randomPercent_ = 0;
        churnOneIn_ = 0;
        events_.clear();
        removals_.clear();
        log_.clear();
        // The capture and scenario parts clear their own state as well.
        maidsim::on_reset();
        maidsim::scenario_reset();
        asyncCount_ = 0;
        minGap_ = -1;
        // A cleared timestamp together with asyncCount_ 0 makes the next async skip the gap
        // measurement.
        lastAsync_ = {};
        // Completions still owed are kept: the contract is one completion per command.
    }

    // Reads the file line by line. last is the id of the most recent camera line, and stays 0
    // before the first one. A capability line is therefore applied only after some camera line,
    // and the other camera-scoped verbs receive 0.
    bool load_scenario(const char* path)
    {
        // A null path opens "", which fails, so the answer is false.
        std::ifstream in(path ? path : "");
        if (!in)
            return false;
        // The reset happens only after the file has opened, so an unreadable file leaves the
        // current simulation as it was.
        reset();
        std::string line;
        uint32_t last = 0;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string verb;
            // Blank lines and lines whose first word starts with '#' are skipped.
            if (!(words >> verb) || verb[0] == '#')
                continue;
            // strtoll with base 0 reads decimal, 0x-hex and leading-zero octal, so "010" reads as
            // 8. A missing word reads as 0.
            auto number = [&words]() {
                std::string w;
                words >> w;
                return std::strtoll(w.c_str(), nullptr, 0);
            };
            if (verb == "camera") {
                auto type = static_cast<uint32_t>(number());
                std::string name;
                // The name is the rest of the line after the type, leading whitespace dropped, so
                // it may contain spaces.
                std::getline(words >> std::ws, name);
                last = add_camera(type, name);
            } else if (verb == "capability" && last) {
                auto id = static_cast<uint32_t>(number());
                auto type = static_cast<uint32_t>(number());
                auto ops = static_cast<uint32_t>(number());
                auto value = static_cast<uint32_t>(number());
                set_capability(find_path(last, 0, 0), id, type, ops, value, "");
            } else if (verb == "fail") {
                auto command = static_cast<uint32_t>(number());
                auto type = static_cast<uint32_t>(number());
                auto result = static_cast<int32_t>(number());
                int times = static_cast<int>(number());
                fail(command, type, result, times);
            } else if (verb == "defer") {
                auto command = static_cast<uint32_t>(number());
                // The count is written into defer_ directly; a stored 0 makes deferral answer 0,
                // meaning the command completes at once.
                defer_[command] = static_cast<int>(number());
            } else if (verb == "defer-random") {
                auto seed = static_cast<uint32_t>(number());
                int percent = static_cast<int>(number());
                defer_at_random(seed, percent, static_cast<int>(number()));
            } else if (verb == "churn") {
                auto seed = static_cast<uint32_t>(number());
                churn(seed, static_cast<int>(number()));
            } else if (verb == "remove") {
                auto source = static_cast<uint32_t>(number());
                remove_later(source, static_cast<int>(number()));
            } else if (!maidsim::scenario_line(verb, words, last)) {
                auto camera = find_path(last, 0, 0);
                maidsim::staged_scenario_line(verb, words, last, camera ? &camera->caps : nullptr);
            }
        }
        return true;
    }

    // The camera's id is taken from module_->nextChild, so cameras get 0x1001, 0x1002, and so on,
    // in arrival order. The child-added event is queued only when the module is open.
    uint32_t add_camera(uint32_t cameraType, const std::string& name)
    {
        auto camera = make_obj(kNkMAIDObjectType_Source, module_->nextChild++, module_->serial);
        camera->name = name;
        camera->nextChild = 0x10001;
        camera->caps = {
            callback_cap(kNkMAIDCapability_ProgressProc, "Progress procedure"),
            callback_cap(kNkMAIDCapability_EventProc, "Event procedure"),
            callback_cap(kNkMAIDCapability_DataProc, "Data procedure"),
            children_cap(),
            cap(kNkMAIDCapability_Capture, MAIDSIM_CAPTYPE_PROCESS, kNkMAIDCapOperation_Start, 0,
                "Capture"),
            cap(MAIDSIM_CAP_CAMERA_TYPE, kNkMAIDCapType_Unsigned, kNkMAIDCapOperation_Get,
                cameraType, "Camera type"),
            cap(MAIDSIM_CAP_LIVE_VIEW_MODE, kNkMAIDCapType_Unsigned,
                kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set, 0, "Live view mode"),
            cap(MAIDSIM_CAP_LIVE_VIEW_DRIVE_MODE, kNkMAIDCapType_Unsigned,
                kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set, 0, "Live view drive mode"),
        };
        // The live-view and settings capabilities are appended after the eight base entries, so
        // GetCapInfo lists the base entries first.
        maidsim::add_live_view_caps(camera->caps);
        maidsim::add_settings_caps(camera->caps);
        module_->children.push_back(camera);
        queue_event(module_, kNkMAIDEvent_AddChild, camera->id);
        return camera->id;
    }

    // Removes the first listed child with that id. A null parent or an unknown id does nothing and
    // raises no event.
    void remove_child(const std::shared_ptr<Obj>& parent, uint32_t id)
    {
        if (!parent)
            return;
        for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
            if ((*it)->id != id)
                continue;
            // detach runs before the erase so the whole subtree is marked gone. Objects not held
            // open also leave objects_ while this reference still keeps them alive.
            detach(*it);
            parent->children.erase(it);
            queue_event(parent, kNkMAIDEvent_RemoveChild, id);
            return;
        }
    }

    // A maxAsyncCalls of 0 or below is stored as 1, so the modulo in deferral never divides by
    // zero.
    void defer_at_random(uint32_t seed, int percent, int maxAsyncCalls)
    {
        random_.seed(seed);
        randomPercent_ = percent;
        randomMax_ = maxAsyncCalls > 0 ? maxAsyncCalls : 1;
    }

    // Any oneIn of 0 or below disables churn, because async checks churnOneIn_ > 0.
    void churn(uint32_t seed, int oneIn)
    {
        churnRandom_.seed(seed);
        churnOneIn_ = oneIn;
    }

    void remove_later(uint32_t source, int asyncCalls)
    {
        removals_.push_back({source, asyncCalls});
    }

    // Answers 0 when the path does not lead to a camera. Each data object gets procedures and the
    // Acquire process, and dataObjects of 0 or below gives an item with none.
    uint32_t add_item(uint32_t source, int dataObjects)
    {
        auto camera = find_path(source, 0, 0);
        if (!camera || camera->type != kNkMAIDObjectType_Source)
            return 0;
        auto item = make_obj(kNkMAIDObjectType_Item, camera->nextChild++, camera->serial);
        item->nextChild = 1;
        item->caps = {callback_cap(kNkMAIDCapability_ProgressProc, "Progress procedure"),
                      callback_cap(kNkMAIDCapability_EventProc, "Event procedure"), children_cap()};
        for (int i = 0; i < dataObjects; ++i) {
            auto data = make_obj(kNkMAIDObjectType_DataObj, item->nextChild++, item->serial);
            data->caps = {callback_cap(kNkMAIDCapability_ProgressProc, "Progress procedure"),
                          callback_cap(kNkMAIDCapability_EventProc, "Event procedure"),
                          callback_cap(kNkMAIDCapability_DataProc, "Data procedure"),
                          cap(kNkMAIDCapability_Acquire, MAIDSIM_CAPTYPE_PROCESS,
                              kNkMAIDCapOperation_Start, 0, "Acquire")};
            item->children.push_back(data);
        }
        camera->children.push_back(item);
        queue_event(camera, kNkMAIDEvent_AddChild, item->id);
        return item->id;
    }

    // (source, item, data) as in the control interface; null when there is no such object.
    std::shared_ptr<Obj> find_path(uint32_t source, uint32_t item, uint32_t data)
    {
        std::shared_ptr<Obj> obj = module_;
        for (uint32_t id : {source, item, data}) {
            if (!id)
                break;
            std::shared_ptr<Obj> next;
            // Every child is compared, so with duplicate ids the last one listed wins.
            for (auto& child : obj->children)
                if (child->id == id)
                    next = child;
            if (!next) {
                // An object the camera has let go of but the client still holds open.
                for (auto& [serial, o] : objects_)
                    if (o->parent == obj->serial && o->id == id)
                        next = o;
            }
            if (!next)
                return nullptr;
            obj = next;
        }
        return obj;
    }

    // A replaced capability keeps its place in the list. A null object is ignored, and a null
    // description becomes "".
    void set_capability(const std::shared_ptr<Obj>& obj, uint32_t id, uint32_t type, uint32_t ops,
                        uint32_t value, const char* description)
    {
        if (!obj)
            return;
        Cap* existing = find_cap(*obj, id);
        if (existing) {
            existing->type = type;
            existing->ops = ops;
            existing->value = value;
            existing->description = description ? description : "";
            return;
        }
        obj->caps.push_back(cap(id, type, ops, value, description ? description : ""));
    }

    // Keeps at most one fault per (command, objectType): a new call replaces the old one, and
    // times 0 only removes it.
    void fail(uint32_t command, uint32_t objectType, int32_t result, int times)
    {
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->command == command && it->objectType == objectType) {
                faults_.erase(it);
                break;
            }
        }
        if (times != 0)
            faults_.push_back({command, objectType, result, times});
    }

    // Events go only to objects the client has open; the others have nobody to tell.
    void queue_event(const std::shared_ptr<Obj>& obj, uint32_t event, uint32_t datum)
    {
        if (obj && obj->open)
            events_.push_back({obj->serial, event, datum});
    }

    // The order is: find the target by the serial in refModule, serve Async before anything is
    // logged, log the call, then answer GONE, a matching fault, or execute. A successful Acquire
    // start is handed to the capture part; any other command either completes now or is queued as
    // pending.
    int32_t entry(LPNkMAIDObject object, uint32_t command, uint32_t param, uint32_t dataType,
                  NKPARAM data, LPMAIDCompletionProc completion, NKREF ref)
    {
        std::shared_ptr<Obj> target;
        // A null object record is accepted only for opening the module itself.
        if (!object) {
            if (command != kNkMAIDCommand_Open)
                return MAIDSIM_ERR_GONE;
        } else {
            // refModule holds the serial that open() wrote. A serial whose object has been erased
            // resolves to null, and the command is answered with MAIDSIM_ERR_GONE.
            target = by_serial(
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object->refModule)));
        }
        if (command == kNkMAIDCommand_Async)
            return async(target);

        append_log(command, target, param, dataType, data);
        int32_t result;
        std::vector<Event> enumerated;
        if (object && !target)
            result = MAIDSIM_ERR_GONE;
        else if (Fault* fault = matching_fault(command, fault_type(command, target, param)))
            result = take_fault(fault);
        else
            result = execute(object, target, command, param, dataType, data, &enumerated);

        // A successful ImageAcquire start with a completion goes to the capture part, which gives
        // the answer and later completes the command on its own schedule, outside the deferral
        // below.
        if (result == kNkMAIDResult_NoError && completion && command == kNkMAIDCommand_CapStart &&
            param == kNkMAIDCapability_Acquire) {
            auto item = by_serial(target->parent);
            auto camera = item ? by_serial(item->parent) : nullptr;
            return maidsim::acquire_started(target->serial, camera ? camera->id : 0,
                                            item ? item->id : 0, object, completion, ref);
        }
        // Failed commands are never deferred: their completion runs at once with the error.
        int delay = result == kNkMAIDResult_NoError ? deferral(command, target) : 0;
        if (!completion || delay == 0) {
            // Child-added events from EnumChildren are delivered before the completion, so the
            // client has seen every child when it learns the enumeration is done.
            deliver(enumerated);
            if (completion)
                completion(object, command, param, dataType, data, ref, result);
            return result;
        }
        // An Open of the module has no target, so it is queued with serial 0. No object has serial
        // 0, so abandon_pending never matches it.
        pending_.push_back({target ? target->serial : 0, object, command, param, dataType, data,
                            completion, ref, result, delay, std::move(enumerated)});
        return kNkMAIDResult_Pending;
    }

    // Held commands get countdown 1, so the next async brings them to 0 and completes them.
    void release_held()
    {
        for (auto& p : pending_)
            if (p.countdown < 0)
                p.countdown = 1;
    }

    // Formats the kept calls, each line at most 127 characters, and empties the log, so each call
    // is taken only once.
    std::string take_log()
    {
        std::string text;
        char line[128];
        for (const Call& c : log_) {
            format_call(c, line, sizeof line);
            text += line;
            text += '\n';
        }
        log_.clear();
        return text;
    }

    // Holds every listed object plus the detached objects that are still open. Close and detach
    // erase an entry once both conditions end.
    std::map<uint32_t, std::shared_ptr<Obj>> objects_; // every object the module knows, by serial
    std::shared_ptr<Obj> module_;
    // Deferrals by command. MAIDSIM_ANY_COMMAND is the fallback when a command has no entry of its
    // own.
    std::map<uint32_t, int> defer_;
    std::map<std::pair<uint32_t, uint32_t>, int> deferOn_; // by (camera, command)
    // Completions come due in queue order; async completes those reaching 0 in the same call in
    // that order.
    std::deque<Pending> pending_;
    int asyncCount_ = 0;
    // minGap_ stays -1 until the second MaidAsync call.
    int64_t minGap_ = -1;
    // Commands with a completion answered pending at random (percent, up to randomMax_ calls
    // later), and cameras replaced at random (one MaidAsync in churnOneIn_).
    std::mt19937 random_;
    int randomPercent_ = 0;
    int randomMax_ = 1;
    std::mt19937 churnRandom_;
    int churnOneIn_ = 0;

private:
    std::vector<Fault> faults_;
    std::deque<Event> events_;
    std::vector<Removal> removals_;
    std::deque<Call> log_;
    std::chrono::steady_clock::time_point lastAsync_{};
    // Starts at 1 and is never reset, so serials never repeat and 0 can stand for "no object".
    uint32_t nextSerial_ = 1;

    // Every new object is registered in objects_ at once; this registration is what by_serial and
    // find_path's fallback rely on.
    std::shared_ptr<Obj> make_obj(uint32_t type, uint32_t id, uint32_t parent)
    {
        auto obj = std::make_shared<Obj>();
        obj->serial = nextSerial_++;
        obj->type = type;
        obj->id = id;
        obj->parent = parent;
        objects_[obj->serial] = obj;
        return obj;
    }

    static Cap cap(uint32_t id, uint32_t type, uint32_t ops, uint32_t value,
                   std::string description)
    {
        return maidsim::make_cap(id, type, ops, value, std::move(description));
    }
    // Procedure capabilities allow Set only; cap_set stores the record in procs, not in the
    // capability's value.
    static Cap callback_cap(uint32_t id, const char* description)
    {
        return cap(id, MAIDSIM_CAPTYPE_CALLBACK, kNkMAIDCapOperation_Set, 0, description);
    }
    // Value 0 and no elements of its own: elements_of computes the list from the object's current
    // children.
    static Cap children_cap()
    {
        return cap(kNkMAIDCapability_Children, kNkMAIDCapType_Enum,
                   kNkMAIDCapOperation_Get | kNkMAIDCapOperation_GetArray, 0, "Children");
    }
    static std::vector<Cap> module_caps()
    {
        return {callback_cap(kNkMAIDCapability_ProgressProc, "Progress procedure"),
                callback_cap(kNkMAIDCapability_EventProc, "Event procedure"),
                callback_cap(kNkMAIDCapability_UIRequestProc, "UI request procedure"),
                children_cap(),
                cap(kNkMAIDCapability_ModuleMode, kNkMAIDCapType_Unsigned,
                    kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set, 0, "Module mode")};
    }

    static Cap* find_cap(Obj& obj, uint32_t id) { return maidsim::find_cap(obj.caps, id); }

    std::shared_ptr<Obj> by_serial(uint32_t serial)
    {
        auto it = objects_.find(serial);
        return it == objects_.end() ? nullptr : it->second;
    }

    // The object and its subtree leave the module; those the client holds open stay known, gone.
    void detach(const std::shared_ptr<Obj>& obj)
    {
        obj->gone = true;
        for (auto& child : obj->children)
            detach(child);
        obj->children.clear();
        // An object still open stays in objects_ marked gone; Close erases it later.
        if (!obj->open)
            objects_.erase(obj->serial);
    }

    static void format_call(const Call& c, char* line, size_t size)
    {
        // For example, a CapGet of capability 7 on the module with data type 16 formats as "CapGet
        // 1 0x0 0x7 16".
        std::snprintf(line, size, "%s %u 0x%X 0x%X %u", command_name(c.command), c.type, c.id,
                      c.param, c.dataType);
    }

    // The in-memory log drops its oldest call once it holds kKeptCalls. The calls file still gets
    // every call, with the written value appended for CapSet.
    void append_log(uint32_t command, const std::shared_ptr<Obj>& target, uint32_t param,
                    uint32_t dataType, NKPARAM data)
    {
        Call call = {command, target ? target->type : 0u, target ? target->id : 0u, param,
                     dataType};
        if (log_.size() == kKeptCalls)
            log_.pop_front();
        log_.push_back(call);
        if (std::FILE* file = maidsim::calls_file()) {
            char line[128];
            format_call(call, line, sizeof line);
            std::fprintf(file, "%s%s\n", line,
                         command == kNkMAIDCommand_CapSet ? value_written(dataType, data).c_str()
                                                          : "");
            // Flushing after each line lets another process reading the file see a call as soon as
            // it is made.
            std::fflush(file);
        }
    }

    // What a CapSet writes, as the calls file shows it after the call: " = 5" for a value or a
    // range's value, " = 3,4" for a point, "" for anything else.
    static std::string value_written(uint32_t dataType, NKPARAM data)
    {
        // For Boolean and Unsigned the value travels in data itself. For the record types it is
        // read through the pointer, and a null pointer or any other type gives "".
        char text[64] = "";
        switch (dataType) {
        case kNkMAIDDataType_Boolean:
        case kNkMAIDDataType_Unsigned:
            std::snprintf(text, sizeof text, " = %lu", static_cast<unsigned long>(data));
            break;
        case kNkMAIDDataType_RangePtr:
            if (data)
                std::snprintf(text, sizeof text, " = %g",
                              reinterpret_cast<const tagNkMAIDRange*>(data)->lfValue);
            break;
        case kNkMAIDDataType_PointPtr:
            if (data)
                std::snprintf(text, sizeof text, " = %d,%d",
                              reinterpret_cast<const tagNkMAIDPoint*>(data)->x,
                              reinterpret_cast<const tagNkMAIDPoint*>(data)->y);
            break;
        case kNkMAIDDataType_EnumPtr:
            if (data)
                std::snprintf(text, sizeof text, " = %u",
                              reinterpret_cast<const tagNkMAIDEnum*>(data)->ulValue);
            break;
        default:
            break;
        }
        return text;
    }

    // The object type a fault on this command is matched against.
    uint32_t fault_type(uint32_t command, const std::shared_ptr<Obj>& target, uint32_t)
    {
        // For Open the target is the parent, and the type one level down is the type of the object
        // being opened. Opening a camera under the module (type 1) matches objectType 2, and an
        // item under a camera matches 3. A null record means the module open, which matches 1.
        if (command == kNkMAIDCommand_Open)
            return target ? target->type + 1 : static_cast<uint32_t>(kNkMAIDObjectType_Module);
        return target ? target->type : 0;
    }

    // The first matching fault in insertion order wins; objectType 0 matches objects of any type.
    Fault* matching_fault(uint32_t command, uint32_t type)
    {
        for (auto& f : faults_)
            if ((f.command == command || f.command == MAIDSIM_ANY_COMMAND) &&
                (f.objectType == 0 || f.objectType == type))
                return &f;
        return nullptr;
    }

    int32_t take_fault(Fault* fault)
    {
        int32_t result = fault->result;
        // A fault with times -1 is never decremented and so stays in force.
        if (fault->times > 0 && --fault->times == 0) {
            for (auto it = faults_.begin(); it != faults_.end(); ++it)
                if (&*it == fault) {
                    faults_.erase(it);
                    break;
                }
        }
        return result;
    }

    // The lookup order is: the per-camera entry (only when the target is a source), then the
    // command's own entry, then MAIDSIM_ANY_COMMAND, then the random draw, and otherwise 0,
    // meaning at once.
    int deferral(uint32_t command, const std::shared_ptr<Obj>& target)
    {
        if (target && target->type == kNkMAIDObjectType_Source) {
            auto on = deferOn_.find({target->id, command});
            if (on != deferOn_.end())
                return on->second;
        }
        auto it = defer_.find(command);
        if (it == defer_.end())
            it = defer_.find(MAIDSIM_ANY_COMMAND);
        if (it != defer_.end())
            return it->second;
        // The first draw decides whether to defer, and the second picks the delay. With percent 25
        // and randomMax_ 3, a draw of 0 to 24 defers, by 1 + (draw % 3) calls, so 1 to 3.
        if (randomPercent_ > 0 && static_cast<int>(random_() % 100) < randomPercent_)
            return 1 + static_cast<int>(random_() % static_cast<uint32_t>(randomMax_));
        return 0;
    }

    // A listed camera leaves, and one of the same type, name and shots arrives in its place.
    void replace_a_camera()
    {
        // The new camera arrives before the old one leaves, so an open module gets the child-added
        // event before the child-removed one. The replacement has a fresh, higher id and is listed
        // last.
        if (module_->children.empty())
            return;
        auto old = module_->children[churnRandom_() % module_->children.size()];
        // If the old camera lacks a CameraType capability, the replacement gets type 0.
        Cap* type = maidsim::find_cap(old->caps, MAIDSIM_CAP_CAMERA_TYPE);
        uint32_t fresh = add_camera(type ? type->value : 0, old->name);
        maidsim::copy_shots(old->id, fresh);
        remove_child(module_, old->id);
    }

    int32_t async(const std::shared_ptr<Obj>& target)
    {
        auto now = std::chrono::steady_clock::now();
        // The gap is measured on every call, even one that later fails or has no target.
        if (asyncCount_ > 0) {
            int64_t gap = std::chrono::duration_cast<std::chrono::microseconds>(now - lastAsync_)
                              .count();
            if (minGap_ < 0 || gap < minGap_)
                minGap_ = gap;
        }
        lastAsync_ = now;
        ++asyncCount_;
        // A null target is still counted, but none of the work below runs for it.
        if (!target)
            return MAIDSIM_ERR_GONE;
        if (Fault* fault = matching_fault(kNkMAIDCommand_Async, target->type))
            return take_fault(fault);

        for (auto it = removals_.begin(); it != removals_.end();) {
            // An entry with asyncCalls 1, or 0 or below, removes its camera during the next call.
            if (--it->asyncCalls <= 0) {
                uint32_t source = it->source;
                // The entry is erased before remove_child runs, so the iterator stays valid
                // whatever the removal does.
                it = removals_.erase(it);
                remove_child(module_, source);
            } else {
                ++it;
            }
        }
        if (churnOneIn_ > 0 && churnRandom_() % static_cast<uint32_t>(churnOneIn_) == 0)
            replace_a_camera();
        maidsim::raise_staged();
        // The capture part runs before the queued events are copied, so an event it queues, such
        // as a new item's child-added, goes out in this same call.
        maidsim::on_async(); // shots and transfers first: a new item's event goes out at once
        // The queue is copied and cleared before delivery, so an event raised from inside an event
        // procedure waits for the next MaidAsync.
        std::vector<Event> events(events_.begin(), events_.end());
        events_.clear();
        deliver(events);

        std::vector<Pending> due;
        for (auto it = pending_.begin(); it != pending_.end();) {
            // A held completion (countdown -1) is never decremented here. Due entries are moved
            // out first, so a completion procedure that issues new commands cannot disturb this
            // loop.
            if (it->countdown > 0 && --it->countdown == 0) {
                due.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& p : due) {
            deliver(p.events);
            p.proc(p.object, p.command, p.param, p.dataType, p.data, p.ref, p.result);
        }
        return kNkMAIDResult_NoError;
    }

    // Calls each event's object's event procedure, when the object is open and has one.
    void deliver(const std::vector<Event>& events)
    {
        for (const Event& e : events) {
            // The object is looked up when the event is delivered, so an event whose object has
            // closed, or has no event procedure, is dropped.
            std::shared_ptr<Obj> obj = by_serial(e.serial);
            if (!obj || !obj->open)
                continue;
            auto proc = obj->procs.find(kNkMAIDCapability_EventProc);
            if (proc == obj->procs.end() || !proc->second.pProc)
                continue;
            reinterpret_cast<LPMAIDEventProc>(proc->second.pProc)(proc->second.refProc, e.event,
                                                                  e.datum);
        }
    }

    // Completes the object's outstanding commands with an error: it is being closed.
    void abandon_pending(uint32_t serial)
    {
        // The matching entries are moved out before any procedure is called, so a completion that
        // calls back into the module finds pending_ consistent.
        std::vector<Pending> mine;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->serial == serial) {
                mine.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& p : mine)
            p.proc(p.object, p.command, p.param, p.dataType, p.data, p.ref, MAIDSIM_ERR_GONE);
    }

    int32_t execute(LPNkMAIDObject object, const std::shared_ptr<Obj>& target, uint32_t command,
                    uint32_t param, uint32_t dataType, NKPARAM data, std::vector<Event>* enumerated)
    {
        // Open is handled before the open check because its target is the parent, not the object
        // being opened.
        if (command == kNkMAIDCommand_Open)
            return open(object, target, param, dataType, data);
        if (!target->open)
            return MAIDSIM_ERR_GONE;
        if (command == kNkMAIDCommand_Close) {
            // On Close, the object's pending completions run first with MAIDSIM_ERR_GONE, then the
            // capture part drops its transfers, and only then are the flag and procedures cleared.
            abandon_pending(target->serial);
            maidsim::object_closed(target->serial);
            target->open = false;
            target->procs.clear();
            if (target->gone)
                objects_.erase(target->serial);
            return kNkMAIDResult_NoError;
        }
        // A CapSet with data type Null is how a procedure is removed; it is the only command
        // besides Close that a gone object still accepts.
        bool clearing = command == kNkMAIDCommand_CapSet && dataType == kNkMAIDDataType_Null;
        if (target->gone && !clearing)
            return MAIDSIM_ERR_GONE; // a camera that has left can only be let go of
        switch (command) {
        case kNkMAIDCommand_GetCapCount:
            if (dataType != kNkMAIDDataType_UnsignedPtr || !data)
                return MAIDSIM_ERR_PARAMETER;
            *reinterpret_cast<uint32_t*>(data) = static_cast<uint32_t>(target->caps.size());
            return kNkMAIDResult_NoError;
        case kNkMAIDCommand_GetCapInfo: {
            if (dataType != kNkMAIDDataType_CapInfoPtr || !data)
                return MAIDSIM_ERR_PARAMETER;
            // param is how many entries the client's buffer holds. Fewer than the capability count
            // answers CapCountChanged so the client recounts, while a larger buffer is filled only
            // up to the count.
            if (param < target->caps.size())
                return kNkMAIDResult_CapCountChanged;
            auto* info = reinterpret_cast<tagNkMAIDCapInfo*>(data);
            for (size_t i = 0; i < target->caps.size(); ++i) {
                const Cap& c = target->caps[i];
                // Each entry is zeroed first, so ulVisibility is 0 and the description's unused
                // bytes are NULs.
                info[i] = {};
                info[i].ulID = c.id;
                info[i].ulType = c.type;
                info[i].ulOperations = c.ops;
                // snprintf cuts a description at 255 characters and always ends it with a NUL.
                std::snprintf(info[i].szDescription, sizeof info[i].szDescription, "%s",
                              c.description.c_str());
            }
            return kNkMAIDResult_NoError;
        }
        case kNkMAIDCommand_CapGet:
        case kNkMAIDCommand_CapGetDefault:
            return cap_get(*target, param, dataType, data);
        case kNkMAIDCommand_CapGetArray:
            return cap_get_array(*target, param, dataType, data);
        case kNkMAIDCommand_CapSet:
            return cap_set(*target, param, dataType, data);
        case kNkMAIDCommand_CapStart: {
            Cap* c = find_cap(*target, param);
            if (!c || !(c->ops & kNkMAIDCapOperation_Start))
                return MAIDSIM_ERR_NOT_SUPPORTED;
            // Starting Capture on a camera hands the shot to the capture part; starting any other
            // process just succeeds.
            if (param == kNkMAIDCapability_Capture && target->type == kNkMAIDObjectType_Source)
                maidsim::capture_started(target->id);
            return kNkMAIDResult_NoError;
        }
        case kNkMAIDCommand_Abort:
            return kNkMAIDResult_NoError;
        case kNkMAIDCommand_EnumChildren:
            // One child-added event is queued per listed child, in order; entry delivers them with
            // or before the completion.
            for (auto& child : target->children)
                enumerated->push_back({target->serial, kNkMAIDEvent_AddChild, child->id});
            return kNkMAIDResult_NoError;
        default:
            return MAIDSIM_ERR_NOT_SUPPORTED;
        }
    }

    int32_t open(LPNkMAIDObject object, const std::shared_ptr<Obj>& parent, uint32_t id,
                 uint32_t dataType, NKPARAM data)
    {
        if (dataType != kNkMAIDDataType_ObjectPtr || !data)
            return MAIDSIM_ERR_PARAMETER;
        std::shared_ptr<Obj> child;
        // The module is reached with a null record; any other object is looked up by id among the
        // open parent's listed children. A gone child therefore cannot be opened again.
        if (!object) {
            child = module_;
        } else {
            if (!parent->open || parent->gone)
                return MAIDSIM_ERR_GONE;
            for (auto& c : parent->children)
                if (c->id == id)
                    child = c;
        }
        if (!child)
            return MAIDSIM_ERR_GONE;
        // Each object can be open only once at a time; a second Open answers MAIDSIM_ERR_BUSY.
        if (child->open)
            return MAIDSIM_ERR_BUSY;
        auto* record = reinterpret_cast<LPNkMAIDObject>(data);
        record->ulType = child->type;
        record->ulID = child->id;
        // The serial is stored in the pointer-wide refModule field; entry converts it back to find
        // the object.
        record->refModule = reinterpret_cast<NKREF>(static_cast<uintptr_t>(child->serial));
        child->open = true;
        return kNkMAIDResult_NoError;
    }

    // The elements of an enum or array capability.
    void elements_of(const Obj& obj, const Cap& c, std::vector<uint8_t>* bytes, uint32_t* count,
                     uint16_t* size)
    {
        // Elements set through set_elements, and those of any capability other than Children, come
        // from the capability itself. The module's Children list is built from the live children:
        // two cameras 0x1001 and 0x1002 give count 2, size 4 and 8 bytes of ids in host byte
        // order.
        if (c.ownElements || c.id != kNkMAIDCapability_Children) {
            *bytes = c.elements;
            *count = c.count;
            *size = c.bytes;
            return;
        }
        bytes->clear();
        for (auto& child : obj.children) {
            const auto* p = reinterpret_cast<const uint8_t*>(&child->id);
            bytes->insert(bytes->end(), p, p + 4);
        }
        *count = static_cast<uint32_t>(obj.children.size());
        *size = 4;
    }

    int32_t cap_get(Obj& obj, uint32_t id, uint32_t dataType, NKPARAM data)
    {
        Cap* c = find_cap(obj, id);
        // Requires the Get operation and a non-null data pointer, otherwise
        // MAIDSIM_ERR_NOT_SUPPORTED. An unsigned value is written as 32 bits through either an
        // UnsignedPtr or an IntegerPtr.
        if (!c || !(c->ops & kNkMAIDCapOperation_Get) || !data)
            return MAIDSIM_ERR_NOT_SUPPORTED;
        if ((c->type == kNkMAIDCapType_Unsigned &&
             (dataType == kNkMAIDDataType_UnsignedPtr || dataType == kNkMAIDDataType_IntegerPtr))) {
            *reinterpret_cast<uint32_t*>(data) = c->value;
            return kNkMAIDResult_NoError;
        }
        if (c->type == kNkMAIDCapType_Boolean && dataType == kNkMAIDDataType_BooleanPtr) {
            *reinterpret_cast<uint8_t*>(data) = c->value ? 1 : 0;
            return kNkMAIDResult_NoError;
        }
        // maidsim::get_value is tried before the enum and array forms; only kNotHandled falls
        // through to them.
        if (int32_t result = maidsim::get_value(*c, dataType, data); result != maidsim::kNotHandled)
            return result;
        std::vector<uint8_t> bytes;
        uint32_t count = 0;
        uint16_t size = 0;
        // An enum get fills in the element type, count, element size and current index, leaving
        // pData untouched. The client then allocates the buffer and calls CapGetArray with this
        // record.
        if (c->type == kNkMAIDCapType_Enum && dataType == kNkMAIDDataType_EnumPtr) {
            elements_of(obj, *c, &bytes, &count, &size);
            auto* e = reinterpret_cast<tagNkMAIDEnum*>(data);
            e->ulType = c->arrayType;
            e->ulElements = count;
            e->ulValue = c->value;
            e->ulDefault = 0;
            e->wPhysicalBytes = static_cast<int16_t>(size);
            return kNkMAIDResult_NoError;
        }
        if (c->type == kNkMAIDCapType_Array && dataType == kNkMAIDDataType_ArrayPtr) {
            // take_array runs before the array is described and may change the capability's
            // elements; any result other than NoError ends the get with that result.
            if (int32_t result = maidsim::take_array(obj.caps, *c); result != kNkMAIDResult_NoError)
                return result;
            elements_of(obj, *c, &bytes, &count, &size);
            auto* a = reinterpret_cast<tagNkMAIDArray*>(data);
            a->ulType = c->arrayType;
            a->ulElements = count;
            a->ulDimSize1 = count;
            a->ulDimSize2 = 0;
            a->ulDimSize3 = 0;
            a->wPhysicalBytes = size;
            // For example, 4-byte elements report 32 logical bits.
            a->wLogicalBits = static_cast<uint16_t>(size * 8);
            return kNkMAIDResult_NoError;
        }
        return MAIDSIM_ERR_NOT_SUPPORTED;
    }

    int32_t cap_get_array(Obj& obj, uint32_t id, uint32_t dataType, NKPARAM data)
    {
        Cap* c = find_cap(obj, id);
        if (!c || !(c->ops & kNkMAIDCapOperation_GetArray) || !data)
            return MAIDSIM_ERR_NOT_SUPPORTED;
        std::vector<uint8_t> bytes;
        uint32_t count = 0;
        uint16_t size = 0;
        uint32_t asked = 0;
        uint32_t askedSize = 0;
        void* into = nullptr;
        if (c->type == kNkMAIDCapType_Enum && dataType == kNkMAIDDataType_EnumPtr) {
            auto* e = reinterpret_cast<tagNkMAIDEnum*>(data);
            asked = e->ulElements;
            // The enum record's element size is a signed 16-bit field read through uint16_t, so -1
            // compares as 65535 and never matches.
            askedSize = static_cast<uint16_t>(e->wPhysicalBytes);
            into = e->pData;
        } else if (c->type == kNkMAIDCapType_Array && dataType == kNkMAIDDataType_ArrayPtr) {
            auto* a = reinterpret_cast<tagNkMAIDArray*>(data);
            asked = a->ulElements;
            askedSize = a->wPhysicalBytes;
            into = a->pData;
        } else {
            return MAIDSIM_ERR_NOT_SUPPORTED;
        }
        elements_of(obj, *c, &bytes, &count, &size);
        // The record must describe the list as it is; a list that has changed is never copied
        // into a buffer sized for another.
        if (asked != count || askedSize != size)
            return kNkMAIDResult_CapCountChanged;
        // A null buffer is accepted only for an empty list.
        if (!into && count)
            return MAIDSIM_ERR_PARAMETER;
        if (!bytes.empty())
            std::memcpy(into, bytes.data(), std::min<size_t>(bytes.size(), size_t{count} * size));
        return kNkMAIDResult_NoError;
    }

    int32_t cap_set(Obj& obj, uint32_t id, uint32_t dataType, NKPARAM data)
    {
        Cap* c = find_cap(obj, id);
        if (!c || !(c->ops & kNkMAIDCapOperation_Set))
            return MAIDSIM_ERR_NOT_SUPPORTED;
        // Procedure capabilities accept Null to remove the procedure, or a CallbackPtr whose
        // record is copied into procs; any other form answers MAIDSIM_ERR_PARAMETER.
        if (c->type == MAIDSIM_CAPTYPE_CALLBACK) {
            if (dataType == kNkMAIDDataType_Null) {
                obj.procs.erase(id);
                return kNkMAIDResult_NoError;
            }
            if (dataType != kNkMAIDDataType_CallbackPtr || !data)
                return MAIDSIM_ERR_PARAMETER;
            obj.procs[id] = *reinterpret_cast<const tagNkMAIDCallback*>(data); // a copy of its own
            return kNkMAIDResult_NoError;
        }
        if (c->type == kNkMAIDCapType_Unsigned && dataType == kNkMAIDDataType_Unsigned) {
            c->value = static_cast<uint32_t>(data);
            return kNkMAIDResult_NoError;
        }
        if (c->type == kNkMAIDCapType_Boolean && dataType == kNkMAIDDataType_Boolean) {
            c->value = data ? 1 : 0;
            return kNkMAIDResult_NoError;
        }
        // An enum's index can also be set as a plain Unsigned carried in data, written as given.
        if (c->type == kNkMAIDCapType_Enum && dataType == kNkMAIDDataType_Unsigned) {
            c->value = static_cast<uint32_t>(data);
            return kNkMAIDResult_NoError;
        }
        // Other kinds go to maidsim::set_value; kNotHandled from it becomes
        // MAIDSIM_ERR_NOT_SUPPORTED.
        int32_t result = maidsim::set_value(obj.caps, *c, dataType, data);
        return result == maidsim::kNotHandled ? MAIDSIM_ERR_NOT_SUPPORTED : result;
    }
};

// The simulation is created on first use and never destroyed. MAID_SIM_SCENARIO is read then. Only
// when it is unset, empty or unreadable is the default camera of type 0x10 added, so a readable
// scenario with no camera lines leaves no cameras.
Sim& sim()
{
    // Lives as long as the process: a bundle's code may run during the process's exit.
    static Sim* instance = [] {
        auto* s = new Sim;
        const char* scenario = std::getenv("MAID_SIM_SCENARIO");
        if (!(scenario && *scenario && s->load_scenario(scenario)))
            s->add_camera(0x10, "Nikon D90");
        return s;
    }();
    return *instance;
}

using Lock = std::lock_guard<std::recursive_mutex>;

} // namespace

std::recursive_mutex& maidsim::sim_mutex() { return sim().mutex; }

// The pointer is to the object's own vector. Adding a capability to that object can invalidate it,
// and erasing the object leaves it dangling.
std::vector<Cap>* maidsim::caps_of(uint32_t source, uint32_t item, uint32_t data)
{
    auto obj = sim().find_path(source, item, data);
    return obj ? &obj->caps : nullptr;
}

namespace maidsim {

std::recursive_mutex& module_mutex() { return sim().mutex; }

// Setting ownElements stops the Children list from being computed from live children. A null
// pointer stores no bytes but keeps count and bytes as given.
void set_elements(Cap& c, const void* elements, uint32_t count, uint16_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(elements);
    c.ownElements = true;
    c.elements.assign(p, p + (p ? size_t{count} * bytes : 0));
    c.count = count;
    c.bytes = bytes;
}

// A serial counts as live only while its object is open and has not left the tree.
bool object_live(uint32_t serial)
{
    auto it = sim().objects_.find(serial);
    return it != sim().objects_.end() && it->second->open && !it->second->gone;
}

// Copies the procedure record out, so the caller holds no reference into procs.
bool object_proc(uint32_t serial, uint32_t capability, tagNkMAIDCallback* proc)
{
    if (!object_live(serial))
        return false;
    auto& procs = sim().objects_[serial]->procs;
    auto it = procs.find(capability);
    if (it == procs.end())
        return false;
    *proc = it->second;
    return true;
}

} // namespace maidsim

extern "C" {

void maidsim_reset()
{
    Lock lock(sim().mutex);
    sim().reset();
}

bool maidsim_load_scenario(const char* path)
{
    Lock lock(sim().mutex);
    return sim().load_scenario(path);
}

uint32_t maidsim_add_camera(uint32_t cameraType, const char* name)
{
    Lock lock(sim().mutex);
    return sim().add_camera(cameraType, name ? name : "");
}

void maidsim_remove_camera(uint32_t source)
{
    Lock lock(sim().mutex);
    sim().remove_child(sim().module_, source);
}

void maidsim_remove_camera_later(uint32_t source, int asyncCalls)
{
    Lock lock(sim().mutex);
    sim().remove_later(source, asyncCalls);
}

int maidsim_camera_count()
{
    Lock lock(sim().mutex);
    // Counts listed cameras only; cameras that have left but are still open are not included.
    return static_cast<int>(sim().module_->children.size());
}

uint32_t maidsim_add_item(uint32_t source, int dataObjects)
{
    Lock lock(sim().mutex);
    return sim().add_item(source, dataObjects);
}

void maidsim_remove_item(uint32_t source, uint32_t item)
{
    Lock lock(sim().mutex);
    // An unknown camera gives a null parent, which remove_child ignores.
    sim().remove_child(sim().find_path(source, 0, 0), item);
}

void maidsim_set_capability(uint32_t source, uint32_t item, uint32_t data, uint32_t id,
                            uint32_t type, uint32_t operations, uint32_t value,
                            const char* description)
{
    Lock lock(sim().mutex);
    sim().set_capability(sim().find_path(source, item, data), id, type, operations, value,
                         description);
}

void maidsim_remove_capability(uint32_t source, uint32_t item, uint32_t data, uint32_t id)
{
    Lock lock(sim().mutex);
    // Removes every entry with that id and queues no event.
    if (auto obj = sim().find_path(source, item, data))
        std::erase_if(obj->caps, [id](const Cap& c) { return c.id == id; });
}

void maidsim_set_elements(uint32_t source, uint32_t item, uint32_t data, uint32_t id,
                          const void* elements, uint32_t count, uint16_t bytes)
{
    Lock lock(sim().mutex);
    auto obj = sim().find_path(source, item, data);
    if (!obj)
        return;
    // Every capability with that id gets the elements, not only the first.
    for (auto& c : obj->caps)
        if (c.id == id)
            maidsim::set_elements(c, elements, count, bytes);
}

uint32_t maidsim_capability_value(uint32_t source, uint32_t item, uint32_t data, uint32_t id)
{
    Lock lock(sim().mutex);
    // Missing objects and missing capabilities both answer 0, the same as a real value of 0.
    if (auto obj = sim().find_path(source, item, data))
        for (auto& c : obj->caps)
            if (c.id == id)
                return c.value;
    return 0;
}

void maidsim_raise_event(uint32_t source, uint32_t item, uint32_t data, uint32_t event,
                         uint32_t datum)
{
    Lock lock(sim().mutex);
    // queue_event drops the event unless the object is open.
    sim().queue_event(sim().find_path(source, item, data), event, datum);
}

void maidsim_fail(uint32_t command, uint32_t objectType, int32_t result, int times)
{
    Lock lock(sim().mutex);
    sim().fail(command, objectType, result, times);
}

void maidsim_defer(uint32_t command, int asyncCalls)
{
    Lock lock(sim().mutex);
    // Clearing the entry lets deferral fall back to MAIDSIM_ANY_COMMAND or the random draw.
    if (asyncCalls == 0)
        sim().defer_.erase(command);
    else
        sim().defer_[command] = asyncCalls;
}

void maidsim_defer_on(uint32_t source, uint32_t command, int asyncCalls)
{
    Lock lock(sim().mutex);
    if (asyncCalls == 0)
        sim().deferOn_.erase({source, command});
    else
        sim().deferOn_[{source, command}] = asyncCalls;
}

void maidsim_defer_at_random(uint32_t seed, int percent, int maxAsyncCalls)
{
    Lock lock(sim().mutex);
    sim().defer_at_random(seed, percent, maxAsyncCalls);
}

void maidsim_churn(uint32_t seed, int oneIn)
{
    Lock lock(sim().mutex);
    sim().churn(seed, oneIn);
}

void maidsim_release_held()
{
    Lock lock(sim().mutex);
    sim().release_held();
}

int maidsim_pending_count()
{
    Lock lock(sim().mutex);
    // Adds the capture part's outstanding transfers to the completions held in pending_.
    return static_cast<int>(sim().pending_.size()) + maidsim::outstanding();
}

char* maidsim_take_call_log()
{
    Lock lock(sim().mutex);
    // strdup makes a heap copy that the caller releases with free().
    return strdup(sim().take_log().c_str());
}

int maidsim_async_count()
{
    Lock lock(sim().mutex);
    return sim().asyncCount_;
}

int64_t maidsim_min_async_gap_us()
{
    Lock lock(sim().mutex);
    return sim().minGap_;
}

bool maidsim_is_open(uint32_t source, uint32_t item, uint32_t data)
{
    Lock lock(sim().mutex);
    auto obj = sim().find_path(source, item, data);
    return obj && obj->open;
}

int maidsim_open_count()
{
    Lock lock(sim().mutex);
    int n = 0;
    // Counts every open object in objects_, including ones that have left the tree.
    for (auto& [serial, obj] : sim().objects_)
        n += obj->open ? 1 : 0;
    return n;
}

void* maidsim_event_proc(uint32_t source, uint32_t item, uint32_t data)
{
    Lock lock(sim().mutex);
    auto obj = sim().find_path(source, item, data);
    if (!obj || !obj->open)
        return nullptr;
    auto it = obj->procs.find(kNkMAIDCapability_EventProc);
    return it == obj->procs.end() ? nullptr : reinterpret_cast<void*>(it->second.pProc);
}

int32_t maidsim_entry(void* object, uint32_t command, uint32_t param, uint32_t dataType,
                      uintptr_t data, void* completion, void* refComplete)
{
    // The lock is held for the whole call, including every client procedure it invokes.
    Lock lock(sim().mutex);
    return sim().entry(static_cast<LPNkMAIDObject>(object), command, param, dataType, data,
                       reinterpret_cast<LPMAIDCompletionProc>(completion), refComplete);
}

} // extern "C"
