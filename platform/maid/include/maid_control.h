// Control interface of the simulated MAID module, for tests and examples.
//
// The simulated module lives in the module folder the build produces (build/<preset>/maid/): the
// bundle "Type0001 Module.bundle", whose executable exports MAIDEntryPoint, and the stand-in PTP
// driver "libNkPTPDriver.dylib", which holds the simulated cameras and the module's workings (the
// bundle's executable depends on it, so every bundle and every user of this interface in a process
// share one simulation). A bundle of another name ("D200 Module.bundle") exists only when someone
// makes one in a folder (its executable may be a link to the same shared object).
//
// The object tree: the module, its sources (cameras, ids from 0x1001 up in the order they arrive),
// their items (shots, ids from 0x10001 up) and the items' data objects (image 1, thumbnail 2, ...).
// An object is addressed here by (source, item, data); 0 leaves a level out, so (0, 0, 0) is the
// module and (s, 0, 0) a camera.
//
// Commands given a completion complete at once (before the command returns) unless deferred; a
// deferred command answers 1 (pending) and completes during a later MaidAsync. Events (child added
// or removed, capability list changed, value changed, preview ready) are queued and delivered to
// the object's event procedure during the next MaidAsync; MaidEnumChildren delivers one child-added
// event per child with its completion. Nothing calls a client procedure outside a MAIDEntryPoint
// call.
//
// Other processes set the simulation up through a scenario file named by the environment variable
// MAID_SIM_SCENARIO, read when the module is first used. Its lines:
//
//     # a comment
//     camera <camera type> <name>                 a camera is listed
//     capability <id> <type> <operations> <value> a capability of the last camera (added or replaced)
//     fail <command> <object type> <result> <times>
//     defer <command> <MaidAsync calls>           -1: never completes
//     defer-random <seed> <percent> <max calls>   as maidsim_defer_at_random
//     churn <seed> <one in n>                     as maidsim_churn
//     remove <camera id> <MaidAsync calls>        the camera leaves during the n-th MaidAsync call
//                                                 after the scenario is read
//     shot <file type> <bytes> <pieces> [<bytes per row> [<remove flag>]]
//                                                 an image of the last camera's shots (see below)
//     shot none                                   the last camera's shots deliver nothing
//     elements <id> <value> ...                   the elements of the last camera's enum
//                                                 capability: unsigned values of 4 bytes
//     frame <hex bytes>                           a live-view frame queued on the last camera
//     press                                       the last camera's shutter release is pressed
//                                                 (as maidsim_take_shot) once the client has it
//                                                 open
//     event <source> <item> <data> <event> <datum>
//                                                 raised (as maidsim_raise_event) once the client
//                                                 has the object open
//     calls <file>                                every call the call log records is also added
//                                                 to the file as a line, a CapSet with the value
//                                                 it writes ("CapSet 2 0x1001 0x8249 3 = 1"; a
//                                                 range's value, a point as "x,y", an enum record's
//                                                 index)
//
// Presses and events wait in the order of the file: each waits for those before it. Numbers may be
// decimal or 0x-hexadecimal; <command> is a MAID command number, or -1 for every command. Without a
// scenario file one ordinary camera, "Nikon D90" of camera type 0x10, is listed.
//
// Every simulated camera (of a scenario too) offers live view (see below) and these settings: the
// unsigned enums ExposureMode (choices 0 to 3) and LiveViewImageZoomRate (0 to 5), settable as
// their whole record (a choice beyond the list is refused with MAIDSIM_ERR_PARAMETER), the
// packed-string enum MAIDSIM_CAP_IMAGE_SIZE ("4288x2848", "3216x2136", "2144x1424"),
// BatteryLevel (an integer, 87), EnableBracketing (boolean, off) and BracketingCount (0).
#pragma once

#include <cstdint>

extern "C" {

// Results of the simulated module beyond those of the MAID interface.
enum : int32_t {
    MAIDSIM_ERR_GONE = -150,          // the object is not (or no longer) in the module
    MAIDSIM_ERR_NOT_SUPPORTED = -151, // no such capability, operation or data type
    MAIDSIM_ERR_BUSY = -152,      // the object is already open (the module: opened once at a time)
    MAIDSIM_ERR_PARAMETER = -153, // a record that does not match the capability
    MAIDSIM_ERR_NOT_READY = -154, // GetLiveViewImage while live view is off
};

// Capability types beyond the MAID interface's: a procedure and a process (start only).
enum : uint32_t { MAIDSIM_CAPTYPE_PROCESS = 0, MAIDSIM_CAPTYPE_CALLBACK = 13 };
// CameraType, LiveViewMode and LiveViewDriveMode, present on every simulated camera.
enum : uint32_t {
    MAIDSIM_CAP_CAMERA_TYPE = 0x81D7,
    MAIDSIM_CAP_LIVE_VIEW_MODE = 0x823C,
    MAIDSIM_CAP_LIVE_VIEW_DRIVE_MODE = 0x823D,
};
// Value kinds of the settings and the focus drive: a signed integer, a point, a range record.
enum : uint32_t {
    MAIDSIM_CAPTYPE_INTEGER = 2,
    MAIDSIM_CAPTYPE_POINT = 5,
    MAIDSIM_CAPTYPE_RANGE = 8,
};
// A packed-string enum every simulated camera offers: its image sizes.
enum : uint32_t { MAIDSIM_CAP_IMAGE_SIZE = 0x8170 };
// Every command, for maidsim_fail and maidsim_defer.
enum : uint32_t { MAIDSIM_ANY_COMMAND = 0xFFFFFFFF };

// Back to no cameras, no faults, no deferral, no queued events, an empty call log. Objects the
// client still has open stay open (cameras among them are no longer listed).
void maidsim_reset();
// Loads a scenario file as above, after a reset; false when the file cannot be read.
bool maidsim_load_scenario(const char* path);

// A camera arrives (child-added event to the module when it is open); answers its source id.
uint32_t maidsim_add_camera(uint32_t cameraType, const char* name);
// The camera leaves: no longer listed, child-removed event to the module. The client may still
// clear its procedures and close it; every other command on it answers MAIDSIM_ERR_GONE.
void maidsim_remove_camera(uint32_t source);
// The camera leaves during the `asyncCalls`-th MaidAsync from now (as the scenario's "remove").
void maidsim_remove_camera_later(uint32_t source, int asyncCalls);
int maidsim_camera_count();
// A shot arrives on the camera with `dataObjects` data objects (ids 1, 2, ...): child-added event to
// the source; answers the item id. Its removal sends the child-removed event.
uint32_t maidsim_add_item(uint32_t source, int dataObjects);
void maidsim_remove_item(uint32_t source, uint32_t item);

// Shots. Starting the Capture process on a camera makes one shot: an item per image of the camera's
// shots, the first during the 2nd MaidAsync call after the start, each further one 3 calls later,
// each with data object 1 (the image), whose RawJpegImageStatus (0x81B5) is 1 in a shot of two
// images, else 0. ImageAcquire on a data object answers 1, then delivers the image to the object's
// data procedure, one piece per MaidAsync call, with progress (bytes delivered, total) before the
// first piece and after each, and completes in the call of the last piece; with the remove-object
// flag the item then leaves the camera (child-removed event). A transfer whose object is closed,
// has left the module or has no data procedure completes with an error. Items made otherwise
// deliver the default image.
//
// An image: `fileType` is the file form's type (1 JPEG, 2 TIFF, 4 NEF, 0x101 NDF, any other), or
// MAIDSIM_IMAGE_FORM for the image form (rows of `rowBytes` bytes); `size` bytes, 0 with type 1
// for the camera's own 320 x 240 JPEG picture; byte i of any other is (i * 7 + fileType) & 0xFF.
// The default shot is one JPEG picture in 4 pieces with the remove-object flag.
enum : uint32_t { MAIDSIM_IMAGE_FORM = 0xFFFFFFFF };
struct maidsim_image {
    uint32_t fileType;
    uint32_t size;
    uint32_t pieces; // at least 1
    uint32_t rowBytes;
    uint32_t removeObject;
};
// The images of the camera's shots; count 0: shots deliver nothing; count < 0: the default shot.
void maidsim_set_shot_images(uint32_t source, const maidsim_image* images, int count);
// A shot taken on the camera itself (its shutter release pressed): items as the Capture process
// makes them.
void maidsim_take_shot(uint32_t source);

// Adds or replaces a capability of an object (its list keeps its order; a new one goes last).
// For an enum or array capability `value` is the current index; its elements are set apart.
void maidsim_set_capability(uint32_t source, uint32_t item, uint32_t data, uint32_t id,
                            uint32_t type, uint32_t operations, uint32_t value,
                            const char* description);
void maidsim_remove_capability(uint32_t source, uint32_t item, uint32_t data, uint32_t id);
// The elements of an enum or array capability: `count` elements of `bytes` bytes each.
void maidsim_set_elements(uint32_t source, uint32_t item, uint32_t data, uint32_t id,
                          const void* elements, uint32_t count, uint16_t bytes);
// The element type an enum or array record reports (kNkMAIDArrayType_Unsigned unless set): with
// kNkMAIDArrayType_PackedString the elements are NUL-terminated strings, one byte per element.
void maidsim_set_array_type(uint32_t source, uint32_t item, uint32_t data, uint32_t id,
                            uint32_t arrayType);
// A range capability's current value and bounds; a write outside the bounds is refused
// (MAIDSIM_ERR_PARAMETER). The value is NaN when the capability is missing.
void maidsim_set_range(uint32_t source, uint32_t item, uint32_t data, uint32_t id, double value,
                       double lower, double upper);
double maidsim_range_value(uint32_t source, uint32_t item, uint32_t data, uint32_t id);
// A point capability's value; false when the capability is missing.
bool maidsim_point_value(uint32_t source, uint32_t item, uint32_t data, uint32_t id, int32_t* x,
                         int32_t* y);

// Live view. Every camera offers LiveViewStatus (off at first), GetLiveViewImage (refused with
// MAIDSIM_ERR_NOT_READY while live view is off), MFDriveStep, MFDrive and ContrastAFArea. Each
// read of GetLiveViewImage takes a frame: `headerBytes` (64 or 128) header bytes, then a JPEG
// picture of the live-view size. The header's first 24 bytes are twelve big-endian 16-bit words:
// live-view width and height, full-image width and height, four words 0, then the zoom area's
// width, height, x and y in full-image pixels; the rest is 0. A camera starts at 64 header bytes,
// 640 x 424 live view, 4288 x 2848 full image, a zoom area of 1072 x 712 in the middle; writing
// ContrastAFArea centres the zoom area on the point, inside the full image.
void maidsim_set_live_view(uint32_t source, uint16_t headerBytes, uint16_t width, uint16_t height,
                           uint16_t fullWidth, uint16_t fullHeight);
void maidsim_set_live_view_zoom(uint32_t source, uint16_t width, uint16_t height, uint16_t x,
                                uint16_t y);
// A frame given whole, header and all, for a coming read of GetLiveViewImage (in the order
// queued, before the camera's own frames again).
void maidsim_queue_live_view_frame(uint32_t source, const void* bytes, uint32_t size);

// The current value of an unsigned or boolean capability (index of an enum); 0 when missing.
uint32_t maidsim_capability_value(uint32_t source, uint32_t item, uint32_t data, uint32_t id);
// Queues an event for the object's event procedure (delivered during the next MaidAsync).
void maidsim_raise_event(uint32_t source, uint32_t item, uint32_t data, uint32_t event,
                         uint32_t datum);

// The next `times` calls of `command` (times -1: every call, 0: clears the fault) on objects of
// `objectType` (0: any; for MaidOpen the type of the object being opened) answer `result`. A
// command with a completion also completes with that result.
void maidsim_fail(uint32_t command, uint32_t objectType, int32_t result, int times);
// Commands with a completion answer 1 and complete during the `asyncCalls`-th MaidAsync after
// (0: at once, the default; -1: never, until maidsim_release_held).
void maidsim_defer(uint32_t command, int asyncCalls);
// As maidsim_defer, for the commands addressed to one camera's source only (before maidsim_defer's
// setting); asyncCalls 0 clears it.
void maidsim_defer_on(uint32_t source, uint32_t command, int asyncCalls);
// Commands with a completion that no deferral above names answer 1 (pending) at random, `percent`
// of them, and complete 1 to `maxAsyncCalls` MaidAsync calls later, drawn from a generator seeded
// with `seed`; percent 0 ends it.
void maidsim_defer_at_random(uint32_t seed, int percent, int maxAsyncCalls);
// During each MaidAsync, one time in `oneIn` (0 ends it, drawn from a generator seeded with `seed`),
// a listed camera chosen at random leaves and a camera of the same type, name and shots arrives
// (listed last).
void maidsim_churn(uint32_t seed, int oneIn);
// Commands held back (deferred with -1) complete during the next MaidAsync.
void maidsim_release_held();
// Completions still outstanding (deferred or held).
int maidsim_pending_count();

// The commands the client sent since the last take, one line each: the command's name, the
// addressed object's type and id, the parameter and the data type ("CapGet 1 0x0 0x7 16"; the
// module's own open reads "Open 0 0x0 0x0 17"), as a heap text the caller frees with free().
// MaidAsync calls are counted, not logged. Only the latest 10,000 calls are kept.
char* maidsim_take_call_log();
// MaidAsync calls since the last reset, and the shortest gap between two of them in microseconds
// (-1 with fewer than two).
int maidsim_async_count();
int64_t maidsim_min_async_gap_us();
// Whether the client has the object open now; and how many objects it has open.
bool maidsim_is_open(uint32_t source, uint32_t item, uint32_t data);
int maidsim_open_count();
// The event procedure the client installed on an open object, or null.
void* maidsim_event_proc(uint32_t source, uint32_t item, uint32_t data);

// The MAID entry point of the simulated module (what every bundle's MAIDEntryPoint calls).
int32_t maidsim_entry(void* object, uint32_t command, uint32_t param, uint32_t dataType,
                      uintptr_t data, void* completion, void* refComplete);

} // extern "C"
