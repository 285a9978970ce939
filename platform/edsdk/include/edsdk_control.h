// Control interface of the EDSDK stand-in, for tests and examples.
//
// Cameras are numbered by the simulation (1, 2, ... again after each reset) in the order they arrive; the camera list
// lists the connected ones in that order. Other processes (the helper process, the examples) set
// the simulation up through a scenario file named by the environment variable EDSDK_SIM_SCENARIO,
// read when the library is first used. Its lines:
//
//     # a comment
//     camera <device subtype> <model description>     a camera arrives (subtype 0: legacy)
//     settings                                        the last camera describes its settings as
//                                                     the default camera does (see below)
//     property <id> <value>                           a 32-bit property of the last camera
//     options <id> [<value> ...]                      the option list of a property of the last
//                                                     camera; no values: no list
//     text <id> <text>                                a text property of the last camera
//     evfsize <width> <height>                        the live-view frame size of the last camera
//
// Ids and values may be decimal or 0x-hexadecimal; later lines override earlier ones. Without a
// scenario file one ordinary camera, "Canon EOS 50D", is connected, and it describes its settings
// as that camera does: image quality (0x100), white balance (0x106), drive mode (0x401), ISO
// (0x402), metering mode (0x403), Av (0x405) and Tv (0x406), each with its current value and its
// option list. Other cameras have no option lists unless they ask for them.
//
// A camera takes a write only of a property it has (else EDS_ERR_PROPERTIES_UNAVAILABLE) and, when
// the property has an option list, only of a value in that list (else EDS_ERR_INVALID_PARAMETER).
#pragma once

#include "edsdk.h"

extern "C" {

// Back to no cameras, no faults, an empty call log. The SDK's started state is kept. The cameras
// are disconnected without a shutdown event: a reset is the test's, not the camera's.
void edssim_reset();
// Loads a scenario file as above, after a reset; false when the file cannot be read.
bool edssim_load_scenario(const char* path);
// After a reset, what is connected without a scenario file: the described "Canon EOS 50D".
void edssim_load_default();

// A camera arrives; answers its number.
int edssim_add_camera(const char* description, EdsUInt32 subtype);
// The camera is disconnected, as when its cable is pulled: it is no longer listed, its state
// handler gets the shutdown event (kEdsStateEvent_Shutdown, parameter 0) on the SDK's event thread,
// and from then on every call on it or on its files answers EDS_ERR_COMM_DISCONNECTED; a download
// in progress stops at its next step with that error, leaving what it wrote.
void edssim_remove_camera(int camera);
// The camera is unplugged as it receives the `calls`-th call of the named EDSDK function from now
// (for example "EdsGetPropertyData"), which then answers EDS_ERR_COMM_DISCONNECTED: a removal at a
// known moment of a native's work.
void edssim_remove_camera_at(int camera, const char* call, int calls);
int edssim_camera_count();

// Properties of a camera. Setting one declares its data type; a 32-bit value has size 4.
void edssim_set_property(int camera, EdsPropertyID id, EdsDataType type, EdsUInt32 value);
void edssim_set_property_text(int camera, EdsPropertyID id, const char* text);
// Declares a property of any size (for properties wider than four bytes); the value is zero-filled.
void edssim_set_property_size(int camera, EdsPropertyID id, EdsDataType type, EdsUInt32 size);
EdsUInt32 edssim_property(int camera, EdsPropertyID id);
// The option list of a property (declared as a zero 32-bit value when the camera lacks it);
// count 0: no list, so any value is taken.
void edssim_set_property_desc(int camera, EdsPropertyID id, const EdsInt32* values, int count);
// The camera describes its settings as the default camera does: current values and option lists.
void edssim_describe_settings(int camera);

// Fault injection: the next `times` calls of the named EDSDK function (for example
// "EdsOpenSession", "EdsGetDeviceInfo", "EdsSendCommand") on the camera answer `error` without doing
// their work; camera 0 means any camera, times -1 means always, times 0 removes the fault.
void edssim_fail(const char* call, int camera, EdsError error, int times);

// Shooting. A take-picture command announces one transfer request (object event 0x208) per file:
// the queued files when any were queued, else one file per image of the current image quality
// (a RAW "IMG_nnnn.CR2" first when bits 4 to 7 of property 0x100 are set, then a JPEG
// "IMG_nnnn.JPG", a real 320 x 240 picture that differs from shot to shot; RAW alone, a RAW main
// image with no second one, gives the RAW file only).
// Downloads write the file's bytes in four steps, reporting progress after each.
void edssim_queue_capture_file(int camera, const char* name, const void* data, EdsUInt32 size);
// Pause between the steps of every download of this camera, to make downloads slow.
void edssim_set_download_step_delay(int camera, unsigned micros);
// The shutter is pressed on the camera itself: the files of a shot are announced without a command.
void edssim_press_shutter(int camera);
// A fault on "EdsDownload" writes the first half of the file, then answers its error.

// Live view. While the evf mode is non-zero and the output device has bit value 2 (the host),
// EdsDownloadEvfImage delivers the camera's next frame with the evf zoom and zoom position of that
// moment: first any queued frames, each once, then real JPEG frames of the frame size, whose
// lengths differ from frame to frame. Otherwise it answers EDS_ERR_OBJECT_NOTREADY.
void edssim_queue_evf_frame(int camera, const void* data, EdsUInt32 size);
void edssim_set_evf_frame_size(int camera, int width, int height);

// Writes are accepted, but the next `reads` reads of the property still show its old value (-1:
// every read).
void edssim_set_stale_reads(int camera, EdsPropertyID id, int reads);

// Events the camera raises, delivered on the SDK's event thread.
void edssim_raise_state_event(int camera, EdsStateEvent event, EdsUInt32 param);
void edssim_raise_property_event(int camera, EdsPropertyEvent event, EdsPropertyID id,
                                 EdsUInt32 param);

// The calls the system made since the last take, one line each ("EdsSendCommand 1 0x1 0"), as a
// heap text the caller frees with free(). Only the latest 10,000 calls are kept.
char* edssim_take_call_log();
// How many EdsInitializeSDK calls have been made, and whether the SDK is started.
int edssim_initialize_count();
bool edssim_sdk_started();
// Live SDK objects (cameras, lists, items, streams, images) that the system still holds.
int edssim_live_object_count();

} // extern "C"
