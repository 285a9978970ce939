/*
 * Keeps the process-wide state of the simulated EDSDK: the cameras, the set of live handles that
 * calls check pointers against, a bounded call log, injected faults, and camera removals that fire
 * on a counted call. A scenario file or a single default camera fills it once, on the first call
 * that runs ensure_loaded, and reset empties it again. Events reach the application's handlers as
 * work posted to the event queue captured at initialization; each handler is read when the work
 * runs, and the camera is retained until then. All of this state is guarded by one recursive
 * mutex, so releases, removals and raised events can nest inside SDK calls that already hold it.
 */
#include "sim.h"
#include "edsdk_control.h"

#include "carbon.h"
#include "test_card.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <unistd.h>
#include <utility>
#include <set>
#include <sstream>

namespace sim {

// The simulation lives as long as the process: its containers are never destroyed, so objects the
// system still holds at exit stay reachable and the SDK stays usable from other static destructors.
std::recursive_mutex& mutex = *new std::recursive_mutex;
// Connected cameras in the order added; remove_camera and reset give back the list's reference to
// each.
std::vector<SimCamera*>& cameras = *new std::vector<SimCamera*>;

namespace {

// Every tracked handle: membership is what makes a pointer valid, so pointers are looked up here
// before they are used.
std::set<EdsObject*>& live = *new std::set<EdsObject*>;
// The calls since the last take. A process nobody takes it from (the helper process, fetching
// live view for hours) keeps only the latest.
const size_t kKeptCalls = 10000;
std::deque<std::string>& call_log = *new std::deque<std::string>;

// Camera 0 matches any camera, and calls without one; times counts matches left, and a negative
// count never runs out.
struct Fault {
    std::string call;
    int camera;
    EdsError error;
    int times;
};
std::vector<Fault>& faults = *new std::vector<Fault>;

// A removal that waits for a call: the camera is unplugged as its `calls`-th such call comes.
struct PendingRemoval {
    std::string call;
    int camera;
    int calls;
};
std::vector<PendingRemoval>& removals = *new std::vector<PendingRemoval>;
std::once_flag loaded;
int next_number = 1; // numbers start again at 1 after a reset

} // namespace

// Set by EdsInitializeSDK (edsdk.cpp).
EventQueueRef sdk_queue = nullptr;

std::string hex(EdsUInt32 value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", value);
    return buf;
}

bool is_live(EdsObject* obj) { return obj && live.count(obj) != 0; }
void track(EdsObject* obj) { live.insert(obj); }
void untrack(EdsObject* obj) { live.erase(obj); }

SimCamera* as_camera(EdsBaseRef ref)
{
    if (!is_live(ref) || ref->kind != Kind::Camera)
        return nullptr;
    return static_cast<SimCamera*>(ref);
}

SimCamera* camera_by_number(int number)
{
    for (SimCamera* c : cameras)
        if (c->number == number)
            return c;
    return nullptr;
}

void log_call(const std::string& line)
{
    // At 10000 lines the oldest is dropped, so the log keeps the latest.
    if (call_log.size() == kKeptCalls)
        call_log.pop_front();
    call_log.push_back(line);
}

EdsError take_fault(const char* call, const SimCamera* camera)
{
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        // Only the first matching fault answers a call, and others armed for the same call wait
        // behind it.
        if (it->call != call || (it->camera != 0 && (!camera || camera->number != it->camera)))
            continue;
        EdsError error = it->error;
        if (it->times > 0 && --it->times == 0)
            faults.erase(it);
        return error;
    }
    return EDS_ERR_OK;
}

void remove_camera(SimCamera* cam)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // A camera already removed is ignored, so the list's reference is released only once.
    auto it = std::find(cameras.begin(), cameras.end(), cam);
    if (it == cameras.end())
        return;
    // As the SDK reports a camera that goes away: its state handler hears it shut down.
    cam->connected = false;
    // Queued while the list still holds its reference; deliver_to_handler retains the camera, so
    // the handler gets a live handle.
    raise_state_event(cam, kEdsStateEvent_Shutdown, 0);
    cameras.erase(it);
    EdsRelease(cam);
}

void count_for_removal(const char* call, SimCamera* cam)
{
    // Only the first pending removal for this call and camera is counted; at zero it is dropped
    // and the camera removed.
    for (auto it = removals.begin(); it != removals.end(); ++it) {
        if (it->call != call || it->camera != cam->number)
            continue;
        if (--it->calls == 0) {
            removals.erase(it);
            remove_camera(cam);
        }
        return;
    }
}

bool deliver(std::function<void()> work)
{
    EventQueueRef queue;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // The queue is read under the lock, but the work is posted without holding it.
        queue = sdk_queue;
    }
    return PostWorkToQueue(queue, std::move(work));
}

// Runs `call` on the SDK's event thread with the camera's handler and context of that moment;
// nothing when no handler is registered then.
template <class Handler>
void deliver_to_handler(SimCamera* cam, Handler SimCamera::*handler_field,
                        void* SimCamera::*context_field, std::function<void(Handler, void*)> call)
{
    // This reference belongs to the work, which releases it after running; when posting fails it
    // is released at once.
    EdsRetain(cam);
    bool delivered = deliver([cam, handler_field, context_field, call] {
        Handler handler;
        void* context;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            // The handler and context are read when the work runs, not when the event is raised.
            handler = cam->*handler_field;
            context = cam->*context_field;
        }
        if (handler)
            call(handler, context);
        EdsRelease(cam);
    });
    if (!delivered)
        EdsRelease(cam);
}

void raise_state_event(SimCamera* cam, EdsStateEvent event, EdsUInt32 param)
{
    deliver_to_handler<EdsStateEventHandler>(
        cam, &SimCamera::stateHandler, &SimCamera::stateContext,
        [event, param](EdsStateEventHandler h, void* context) { h(event, param, context); });
}

void raise_property_event(SimCamera* cam, EdsPropertyEvent event, EdsPropertyID id, EdsUInt32 param)
{
    deliver_to_handler<EdsPropertyEventHandler>(
        cam, &SimCamera::propertyHandler, &SimCamera::propertyContext,
        [event, id, param](EdsPropertyEventHandler h, void* context) {
            h(event, id, param, context);
        });
}

EdsUInt32 property_u32(SimCamera* cam, EdsPropertyID id)
{
    // A missing property reads as 0, and data shorter than 4 bytes fills only the first bytes.
    EdsUInt32 v = 0;
    auto it = cam->properties.find(id);
    if (it != cam->properties.end())
        std::memcpy(&v, it->second.data.data(), std::min<size_t>(4, it->second.data.size()));
    return v;
}

void set_default_properties(SimCamera* cam)
{
    auto u32 = [cam](EdsPropertyID id, EdsDataType type, EdsUInt32 v) {
        SimProperty p;
        p.type = type;
        std::memcpy(p.data.data(), &v, 4);
        cam->properties[id] = p;
    };
    // The firmware version is a 32-byte zero-padded string.
    SimProperty fw;
    fw.type = kEdsDataType_String;
    const char version[] = "1.0.9";
    fw.data.assign(32, 0);
    std::memcpy(fw.data.data(), version, sizeof version);
    cam->properties[kEdsPropID_FirmwareVersion] = fw;
    u32(kEdsPropID_SaveTo, kEdsDataType_UInt32, 1);
    u32(kEdsPropID_ImageQuality, kEdsDataType_UInt32, 0x0013FF0F); // one large fine JPEG
    u32(kEdsPropID_AEMode, kEdsDataType_UInt32, 1);
    u32(kEdsPropID_DriveMode, kEdsDataType_UInt32, 0);
    u32(kEdsPropID_Tv, kEdsDataType_UInt32, 0x60);
    u32(kEdsPropID_Evf_OutputDevice, kEdsDataType_UInt32, 1); // the camera's own screen
    u32(kEdsPropID_Evf_Mode, kEdsDataType_UInt32, 0);
    u32(kEdsPropID_Evf_DepthOfFieldPreview, kEdsDataType_UInt32, 0);
    u32(kEdsPropID_Evf_Zoom, kEdsDataType_UInt32, 1);
    // The zoom position is an 8-byte point, all zeros.
    SimProperty pos;
    pos.type = kEdsDataType_Point;
    pos.data.assign(8, 0);
    cam->properties[kEdsPropID_Evf_ZoomPosition] = pos;
}

void reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (SimCamera* c : cameras) {
        // Marked disconnected before the list's reference goes, so a camera the application still
        // holds fails calls with EDS_ERR_COMM_DISCONNECTED; no shutdown event is raised, and other
        // live objects stay tracked.
        c->connected = false;
        EdsRelease(c);
    }
    cameras.clear();
    next_number = 1;
    faults.clear();
    removals.clear();
    call_log.clear();
}

namespace {

bool parse_number(const std::string& text, EdsUInt32* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // Base 0 takes decimal, "0x" hex and leading-zero octal; trailing text fails.
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    *out = static_cast<EdsUInt32>(v);
    return true;
}

// Whitespace-separated numbers, none at all included.
bool parse_numbers(const std::string& text, std::vector<EdsInt32>* out)
{
    std::istringstream words(text);
    std::string word;
    EdsUInt32 v = 0;
    while (words >> word) {
        if (!parse_number(word, &v))
            return false;
        // Numbers already read stay in out when a later word fails.
        out->push_back(static_cast<EdsInt32>(v));
    }
    return true;
}

// The type a new value of a camera's property takes: a 32-bit property keeps its own (a signed
// white balance stays signed), any other becomes unsigned.
EdsDataType word_type(int number, EdsPropertyID id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    SimCamera* cam = camera_by_number(number);
    if (!cam || !cam->properties.count(id))
        return kEdsDataType_UInt32;
    const SimProperty& p = cam->properties[id];
    // A 4-byte Int32 or Bool keeps its type; strings, other sizes and unknown ids become UInt32.
    bool word = p.data.size() == 4 && (p.type == kEdsDataType_Int32 || p.type == kEdsDataType_Bool);
    return word ? p.type : kEdsDataType_UInt32;
}

// What is connected without a scenario.
void load_default()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reset();
    // One camera with subtype 1 and the full settings.
    edssim_describe_settings(edssim_add_camera("Canon EOS 50D", 1));
}

bool load_scenario_file(const char* path)
{
    std::ifstream in(path);
    // Fails before reset, so an unopenable file leaves the current state alone.
    if (!in)
        return false;
    reset();
    // Number of the latest camera; every verb but camera needs one, so lines before the first
    // camera are reported.
    int last = 0;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        std::istringstream words(line);
        std::string verb, first;
        words >> verb;
        if (verb.empty() || verb[0] == '#')
            continue;
        words >> first;
        std::string rest;
        std::getline(words >> std::ws, rest);
        EdsUInt32 a = 0, b = 0;
        std::vector<EdsInt32> options;
        // A camera line takes the subtype, then the whole description.
        if (verb == "camera" && parse_number(first, &a) && !rest.empty()) {
            last = edssim_add_camera(rest.c_str(), a);
        } else if (verb == "settings" && last && first.empty()) {
            edssim_describe_settings(last);
        } else if (verb == "options" && last && parse_number(first, &a) &&
                   parse_numbers(rest, &options)) {
            edssim_set_property_desc(last, a, options.data(), static_cast<int>(options.size()));
        } else if (verb == "property" && last && parse_number(first, &a) &&
                   parse_number(rest, &b)) {
            // The value takes the type the property already has on that camera.
            edssim_set_property(last, a, word_type(last, a), b);
        } else if (verb == "evfsize" && last && parse_number(first, &a) && parse_number(rest, &b)) {
            edssim_set_evf_frame_size(last, static_cast<int>(a), static_cast<int>(b));
        } else if (verb == "text" && last && parse_number(first, &a)) {
            edssim_set_property_text(last, a, rest.c_str());
        } else {
            // An unreadable line is reported and skipped, and loading goes on.
            std::fprintf(stderr, "EDSDK simulation: %s:%d: cannot read \"%s\"\n", path, lineno,
                         line.c_str());
        }
    }
    return true;
}

} // namespace

void ensure_loaded()
{
    std::call_once(loaded, [] {
        // A set, nonempty EDSDK_SIM_SCENARIO names the file; an unopenable one leaves no cameras,
        // since nothing was loaded before.
        const char* scenario = std::getenv("EDSDK_SIM_SCENARIO");
        if (scenario && *scenario) {
            if (!load_scenario_file(scenario))
                std::fprintf(stderr, "EDSDK simulation: cannot open scenario %s\n", scenario);
        } else {
            load_default();
        }
    });
}

} // namespace sim

SimCameraList::~SimCameraList()
{
    // Gives back the references EdsGetCameraList took.
    for (SimCamera* c : cameras)
        EdsRelease(c);
}

using namespace sim;

extern "C" {

void edssim_reset()
{
    // Loading first keeps a later first SDK call from loading the scenario over the reset.
    ensure_loaded();
    reset();
}

bool edssim_load_scenario(const char* path)
{
    ensure_loaded();
    return load_scenario_file(path);
}

void edssim_load_default()
{
    ensure_loaded();
    load_default();
}

int edssim_add_camera(const char* description, EdsUInt32 subtype)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto* cam = new SimCamera;
    // Numbers count up from 1 after each reset, and the port follows, as "usb:1".
    cam->number = next_number++;
    cam->port = "usb:" + std::to_string(cam->number);
    cam->description = description ? description : "";
    cam->subtype = subtype;
    set_default_properties(cam);
    track(cam);
    cameras.push_back(cam);
    return cam->number;
}

void edssim_remove_camera(int number)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (SimCamera* cam = camera_by_number(number))
        remove_camera(cam);
}

int edssim_camera_count()
{
    ensure_loaded();
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return static_cast<int>(cameras.size());
}

void edssim_set_property(int number, EdsPropertyID id, EdsDataType type, EdsUInt32 value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (SimCamera* cam = camera_by_number(number)) {
        // Always 4 bytes; the value list is kept.
        SimProperty& p = cam->properties[id];
        p.type = type;
        p.data.assign(4, 0);
        std::memcpy(p.data.data(), &value, 4);
    }
}

void edssim_set_property_text(int number, EdsPropertyID id, const char* text)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (SimCamera* cam = camera_by_number(number)) {
        SimProperty& p = cam->properties[id];
        p.type = kEdsDataType_String;
        std::string t = text ? text : "";
        // At least 32 bytes, and always one zero byte past the text.
        p.data.assign(std::max<size_t>(32, t.size() + 1), 0);
        std::memcpy(p.data.data(), t.data(), t.size());
    }
}

void edssim_set_property_size(int number, EdsPropertyID id, EdsDataType type, EdsUInt32 size)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (SimCamera* cam = camera_by_number(number)) {
        SimProperty& p = cam->properties[id];
        p.type = type;
        // All zeros of the given size.
        p.data.assign(size, 0);
    }
}

EdsUInt32 edssim_property(int number, EdsPropertyID id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    SimCamera* cam = camera_by_number(number);
    if (!cam || !cam->properties.count(id))
        return 0;
    EdsUInt32 v = 0;
    const auto& data = cam->properties[id].data;
    std::memcpy(&v, data.data(), std::min<size_t>(4, data.size()));
    return v;
}

void edssim_set_property_desc(int number, EdsPropertyID id, const EdsInt32* values, int count)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (SimCamera* cam = camera_by_number(number)) {
        auto& desc = cam->properties[id].desc;
        // A count of zero or below empties the list, so the property then takes any value.
        desc.assign(values, values + std::max(0, count));
    }
}

void edssim_describe_settings(int number)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (SimCamera* cam = camera_by_number(number))
        describe_settings(cam);
}

void edssim_fail(const char* call, int camera, EdsError error, int times)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Replaces any fault for the same call and camera; times 0 only clears it.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->call == call && it->camera == camera) {
            faults.erase(it);
            break;
        }
    }
    if (times != 0)
        faults.push_back({call, camera, error, times});
}

void edssim_remove_camera_at(int camera, const char* call, int calls)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Ignored when calls is zero or below or the call name is null.
    if (calls > 0 && call)
        removals.push_back({call, camera, calls});
}

void edssim_raise_state_event(int number, EdsStateEvent event, EdsUInt32 param)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (SimCamera* cam = camera_by_number(number))
        raise_state_event(cam, event, param);
}

void edssim_raise_property_event(int number, EdsPropertyEvent event, EdsPropertyID id,
                                 EdsUInt32 param)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (SimCamera* cam = camera_by_number(number))
        raise_property_event(cam, event, id, param);
}

char* edssim_take_call_log()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::string text;
    for (const auto& line : call_log)
        text += line + "\n";
    call_log.clear();
    // The caller frees the text with free.
    return strdup(text.c_str());
}

int edssim_live_object_count()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    int n = 0;
    for (EdsObject* o : live)
        if (o->kind != Kind::Camera)
            ++n;
    return n;
}

} // extern "C"

SimDirItem::~SimDirItem()
{
    // Gives back the camera reference announce_files took for the item.
    if (camera)
        EdsRelease(camera);
}

SimEvfImage::~SimEvfImage()
{
    // Gives back the stream reference EdsCreateEvfImageRef took.
    if (stream)
        EdsRelease(stream);
}

SimStream::~SimStream()
{
    if (fd >= 0)
        close(fd);
}

namespace sim {

// A shot's JPEG picture: the size of the simulated Nikon camera's, so that the shots of both kinds
// make one sequence.
constexpr int kShotWidth = 320;
constexpr int kShotHeight = 240;

// The files one take-picture command delivers: the queued ones, else generated from the quality.
std::vector<CaptureFile> files_for_shot(SimCamera* cam)
{
    // All queued files go to one shot and the queue is emptied.
    if (!cam->queuedFiles.empty())
        return std::exchange(cam->queuedFiles, {});
    EdsUInt32 quality = 0;
    const auto& q = cam->properties[kEdsPropID_ImageQuality].data;
    std::memcpy(&quality, q.data(), std::min<size_t>(4, q.size()));
    std::vector<CaptureFile> files;
    // Numbers go up per shot and the name keeps four digits: shot 10001 is IMG_0001.
    int number = ++cam->imageNumber;
    char base[16];
    std::snprintf(base, sizeof base, "IMG_%04d", number % 10000);
    // RAW alone: a RAW main image (format 6) and no second image.
    bool raw_only = ((quality >> 20) & 0xF) == 6 && ((quality >> 8) & 0xFF) == 0xFF;
    if (((quality >> 4) & 0xF) || raw_only) {
        // Nothing reads a RAW file: its bytes are a pattern that differs from shot to shot.
        CaptureFile raw{std::string(base) + ".CR2", std::vector<uint8_t>(48 * 1024)};
        for (size_t i = 0; i < raw.data.size(); ++i)
            raw.data[i] = static_cast<uint8_t>((i * 131 + number * 7 + 'C') & 0xFF);
        files.push_back(std::move(raw));
    }
    // The JPEG image is a real picture, so that what the application makes of its shots (a movie
    // of them, for one) can be read back; each shot's picture differs.
    if (!raw_only)
        files.push_back(
            {std::string(base) + ".JPG", encode_test_card(kShotWidth, kShotHeight, number)});
    return files;
}

void announce_files(SimCamera* cam, std::vector<CaptureFile> files)
{
    for (CaptureFile& f : files) {
        auto* item = new SimDirItem;
        item->camera = cam;
        // The item's own camera reference, given back by its destructor.
        ++cam->refs;
        item->file = std::move(f);
        track(item);
        // A second reference for the posted work, released when it ends.
        EdsRetain(cam);
        bool delivered = deliver([cam, item] {
            EdsObjectEventHandler handler;
            void* context;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex);
                handler = cam->objectHandler;
                context = cam->objectContext;
            }
            // The handler owns the item reference and releases it.
            if (handler)
                handler(kEdsObjectEvent_DirItemRequestTransfer, item, context);
            else
                EdsRelease(item);
            EdsRelease(cam);
        });
        if (!delivered) {
            // No SDK to announce it to: the item goes at once.
            EdsRelease(item);
            EdsRelease(cam);
        }
    }
}

} // namespace sim

extern "C" void edssim_queue_capture_file(int number, const char* name, const void* data,
                                          EdsUInt32 size)
{
    std::lock_guard<std::recursive_mutex> lock(sim::mutex);
    if (SimCamera* cam = sim::camera_by_number(number)) {
        CaptureFile f;
        f.name = name ? name : "";
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Null data queues an empty file, and a null name an empty name.
        f.data.assign(bytes, bytes + (bytes ? size : 0));
        cam->queuedFiles.push_back(std::move(f));
    }
}

extern "C" void edssim_set_download_step_delay(int number, unsigned micros)
{
    std::lock_guard<std::recursive_mutex> lock(sim::mutex);
    if (SimCamera* cam = sim::camera_by_number(number))
        cam->downloadStepMicros = micros;
}

extern "C" void edssim_press_shutter(int number)
{
    std::lock_guard<std::recursive_mutex> lock(sim::mutex);
    // As a take-picture command, but with no checks, fault, removal count or log entry.
    if (SimCamera* cam = sim::camera_by_number(number))
        sim::announce_files(cam, sim::files_for_shot(cam));
}
