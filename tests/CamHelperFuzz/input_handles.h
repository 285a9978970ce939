// Each fuzz input's bridge handles, numbered from 1 (input_numbering.h), and what is left of an
// input cleared before the next.
//
// The bridges issue handles in sequence for the life of the process, so an input that names
// handle 1 would find a live session or camera only when it happens to run first. The harness
// wraps every native the channels call and shifts the handles they pass and answer by what
// earlier inputs used up: Nikon modules and cameras, Canon listed cameras and sessions, video
// cameras. An input thus means the same whenever it runs, alone or amid a fuzzing run. Each
// input_end lets go only of what that input opened, so an input that opens nothing costs nothing.
#pragma once

// The simulated MAID module has two cameras, the second of which leaves during the module's fourth
// turn (MaidAsync). After an input: the cameras it selected are released and the modules it
// opened terminated; when it opened a module, the simulated module is brought back to its two
// cameras as they were. The notices it raised are taken.
void nikon_input_begin();
void nikon_input_end();

// The simulated EDSDK has one camera, a "Canon EOS 50D" that describes its settings; the SDK is
// started before the first input. After an input: the sessions it opened are closed, and when it
// opened one, the camera is brought back as it was; an SDK the input stopped is started again.
void canon_input_begin();
void canon_input_end();

// After an input: the video cameras it selected are released.
void video_input_begin();
void video_input_end();
