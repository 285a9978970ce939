// The simulated cameras' shots, between the module (sim.cpp) and the capture simulation
// (sim_capture.cpp). Everything here runs with the module's lock held, inside a MAIDEntryPoint call
// or a control call.
#pragma once

#include "maid.h"

#include <cstdint>
#include <istream>
#include <mutex>
#include <string>

namespace maidsim {

// The module's side.
std::recursive_mutex& module_mutex();
// The procedure an open object that is still in the module has installed for the capability;
// false when there is none.
bool object_proc(uint32_t serial, uint32_t capability, tagNkMAIDCallback* proc);
// Whether the object is open and still in the module.
bool object_live(uint32_t serial);

// The capture simulation's side.
// The Capture process was started on the camera: its shot's items follow during later MaidAsync
// calls.
void capture_started(uint32_t source);
// ImageAcquire was started on a data object (serial) of the item (source, item): its image is
// delivered in pieces during later MaidAsync calls, then `proc` completes the command. Answers 1.
int32_t acquire_started(uint32_t serial, uint32_t source, uint32_t item, LPNkMAIDObject object,
                        LPMAIDCompletionProc proc, NKREF ref);
// Each MaidAsync: shots and transfers that are due go on.
void on_async();
// The client closed the object: its transfer completes with an error now.
void object_closed(uint32_t serial);
// Back to the default shots; transfers under way keep their completions.
void on_reset();
// A scenario line of the capture simulation ("shot ..."); false for any other verb.
bool scenario_line(const std::string& verb, std::istream& words, uint32_t camera);
// A camera that arrives in another's place takes its shots.
void copy_shots(uint32_t from, uint32_t to);
// Transfers whose completion is still owed.
int outstanding();

} // namespace maidsim
