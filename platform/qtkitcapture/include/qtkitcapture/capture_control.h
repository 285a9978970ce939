// Control interface of the QTKit capture stand-in, for tests and examples.
//
// Devices are numbered by the simulation (1, 2, ... again after each reset) in the order they are
// added; the platform's input-device list holds them in that order. Other processes (the helper
// process, the examples) set the devices up through a scenario file named by the environment
// variable QTKIT_CAPTURE_SIM_SCENARIO, read when the stand-in is first used. Its lines:
//
//     # a comment
//     device <kind> <width> <height> <fps> <display name>    a device; kind: video, muxed, sound
//                                                            or none (no media type at all)
//     missing                                                an entry that is missing in the list
//     nolist                                                 the platform gives no list at all
//     padding <bytes>          the last device's rows carry that many bytes beyond 4 x width
//     alpha <0..255>           the alpha byte of the last device's pixels (255 unless set)
//     paced                    the last device delivers a frame only once the one before was read
//     open refuse|error        the last device refuses to open, or opens handing back an error
//     fail addInput|addOutput  the session refuses the last device's input or the output
//
// Sizes and the frame rate may be 0 for a sound-only device; a frame rate of 0 or below delivers
// frames without pause. Without a scenario file there is one video device, "Built-in iSight",
// 1280 x 720 at 30 frames per second.
//
// Frames: frame n (counted from 0 for each session) holds at (x, y) the pixel 0xAARRGGBB with blue
// 2 x (x mod 128) + (n mod 2), green y mod 256, red n mod 256 and alpha the device's alpha (see
// qtcapsim_pattern_pixel). Padding bytes hold 0xEE.
#pragma once

#include <cstdint>

extern "C" {

// No devices, no faults, an empty system log.
void qtcapsim_reset();
// A scenario as above from a file, or from text whose lines end in '\n' or ';', after a reset.
// False when the file cannot be read or a line is not understood.
bool qtcapsim_load_scenario(const char* path);
bool qtcapsim_load_scenario_text(const char* text);

// Adds a device (kind as in the scenario) and answers its number; 0 for an unknown kind.
int qtcapsim_add_device(const char* kind, const char* name, int width, int height, double fps);
void qtcapsim_set_row_padding(int device, int bytes);
void qtcapsim_set_alpha(int device, int alpha);
void qtcapsim_set_paced(int device, bool paced);
// 0 opens, 1 refuses, 2 opens handing back an error object.
void qtcapsim_set_open_result(int device, int result);
// The session refuses "addInput" or "addOutput" of this device.
void qtcapsim_fail_session(int device, const char* call);
// The next `times` base-address locks of this device's frames fail.
void qtcapsim_fail_locks(int device, int times);
// A runtime error of the device's running session, posted as a notification on this thread.
void qtcapsim_post_runtime_error(int device, const char* reason);

// What a device's latest output was last asked for, as "<width> <height> <format>" with '-' for
// an absent key and the format as four characters ("640 480 BGRA", "- - BGRA"); "" for none.
// A heap text the caller frees with free().
char* qtcapsim_output_attributes(int device);
// The connections of the device's latest input with their state, "vide=1 soun=0"; heap text.
char* qtcapsim_input_connections(int device);
// Frames delivered by the device's sessions so far.
int qtcapsim_frames_delivered(int device);
// Sessions running, pixel buffers alive and notification registrations, over all devices.
int qtcapsim_running_sessions();
int qtcapsim_live_buffers();
int qtcapsim_observer_count();
// The system log's messages since the last take, one line each; heap text.
char* qtcapsim_take_system_log();

// The pixel of frame n at (x, y) for a device of that alpha.
uint32_t qtcapsim_pattern_pixel(int frame, int x, int y, int alpha);

} // extern "C"
