// The simulated cameras behind the EDSDK stand-in: objects, cameras and their properties, faults,
// the call log and event delivery. Shared by the SDK calls (edsdk.cpp) and the control interface
// (control.cpp).
#pragma once

#include "edsdk.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class Kind { Camera, CameraList, DirItem, FileStream, MemoryStream, EvfImage };

struct EdsObject {
    explicit EdsObject(Kind k) : kind(k) {}
    virtual ~EdsObject() = default;
    const Kind kind;
    std::atomic<int> refs{1};
};

struct SimProperty {
    EdsDataType type = kEdsDataType_UInt32;
    std::vector<uint8_t> data = std::vector<uint8_t>(4, 0);
    std::vector<EdsInt32> desc;
};

// A file the camera holds for the host: what a take-picture command announces.
struct CaptureFile {
    std::string name;
    std::vector<uint8_t> data;
};

// A live-view frame as the camera delivers it: never changed once made, so a memory stream that
// receives it shares it instead of copying it.
using SimFrame = std::shared_ptr<const std::vector<uint8_t>>;

struct SimCamera : EdsObject {
    SimCamera() : EdsObject(Kind::Camera) {}
    int number = 0;
    std::string port;
    std::string description;
    EdsUInt32 subtype = 1;
    bool connected = true;
    bool sessionOpen = false;
    std::map<EdsPropertyID, SimProperty> properties;
    EdsObjectEventHandler objectHandler = nullptr;
    void* objectContext = nullptr;
    EdsPropertyEventHandler propertyHandler = nullptr;
    void* propertyContext = nullptr;
    EdsStateEventHandler stateHandler = nullptr;
    void* stateContext = nullptr;
    std::vector<CaptureFile> queuedFiles; // what the next take-picture delivers, when given
    int imageNumber = 0;                  // names the generated files IMG_0001 ...
    unsigned downloadStepMicros = 0;      // pause between the steps of a download
    std::vector<std::vector<uint8_t>> queuedFrames; // live-view frames to deliver first
    std::vector<SimFrame> frames;                   // generated JPEG frames, delivered in turn
    int frameWidth = 320;
    int frameHeight = 240;
    size_t nextFrame = 0;
    std::map<EdsPropertyID, int> staleReads; // reads that still show the old value
    std::map<EdsPropertyID, std::vector<uint8_t>> oldValues;
};

struct SimEvfImage : EdsObject {
    SimEvfImage() : EdsObject(Kind::EvfImage) {}
    ~SimEvfImage() override;
    EdsObject* stream = nullptr; // retained
    EdsUInt32 zoom = 0;
    EdsPoint zoomPosition = {0, 0};
};

struct SimDirItem : EdsObject {
    SimDirItem() : EdsObject(Kind::DirItem) {}
    ~SimDirItem() override;
    SimCamera* camera = nullptr; // retained
    CaptureFile file;
};

struct SimStream : EdsObject {
    explicit SimStream(Kind k) : EdsObject(k) {}
    ~SimStream() override;
    int fd = -1; // file streams
    // Memory streams: their bytes are `frame` while the stream holds a live-view frame as it was
    // delivered (read only: the camera delivers it again later), else `memory`. A write first
    // takes a copy of the frame into `memory`.
    std::vector<uint8_t> memory;
    SimFrame frame;
    size_t capacity = 0; // reserved at the first write
    const uint8_t* bytes() const { return frame ? frame->data() : memory.data(); }
    size_t size() const { return frame ? frame->size() : memory.size(); }
    EdsProgressCallback progress = nullptr;
    void* progressContext = nullptr;
};

struct SimCameraList : EdsObject {
    SimCameraList() : EdsObject(Kind::CameraList) {}
    ~SimCameraList() override;
    std::vector<SimCamera*> cameras; // each retained by the list
};

namespace sim {

// Guards everything below. Never held while a handler or a progress routine of the system runs.
extern std::recursive_mutex& mutex;
extern std::vector<SimCamera*>& cameras; // every camera that ever arrived, retained by the sim

void ensure_loaded(); // scenario or the default camera, once
bool is_live(EdsObject* obj);
void track(EdsObject* obj);
void untrack(EdsObject* obj);
SimCamera* camera_by_number(int number);
SimCamera* as_camera(EdsBaseRef ref); // null unless ref is a live camera

void log_call(const std::string& line);
// A pending fault for this call and camera: its error, consuming one count; 0 when none.
EdsError take_fault(const char* call, const SimCamera* camera);
// The camera is unplugged: unlisted, disconnected, and its state handler hears it shut down.
void remove_camera(SimCamera* cam);
// Counts this call on the camera against a pending removal; unplugs the camera when the call is
// the one the removal waits for.
void count_for_removal(const char* call, SimCamera* cam);

// Runs `work` on the SDK's event thread; false, and dropped, when the SDK is not started.
bool deliver(std::function<void()> work);
void raise_state_event(SimCamera* cam, EdsStateEvent event, EdsUInt32 param);
void raise_property_event(SimCamera* cam, EdsPropertyEvent event, EdsPropertyID id,
                          EdsUInt32 param);

void set_default_properties(SimCamera* cam);
// Current values and option lists of the settings, as the default camera describes them.
void describe_settings(SimCamera* cam);
std::vector<CaptureFile> files_for_shot(SimCamera* cam);
// The camera's next live-view frame: a queued one, else the next of its generated JPEG frames.
SimFrame next_frame(SimCamera* cam);
EdsUInt32 property_u32(SimCamera* cam, EdsPropertyID id);
// One transfer request per file, delivered on the event thread; the handler owns the item.
void announce_files(SimCamera* cam, std::vector<CaptureFile> files);
void reset();
std::string hex(EdsUInt32 value);

} // namespace sim
