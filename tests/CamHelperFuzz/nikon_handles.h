// The Nikon handles of one fuzz input, numbered from 1.
//
// The bridge issues module and camera handles in sequence for the life of the process, so an input
// that names handle 1 would find a live camera only when it happens to run first. The harness wraps
// every Nikon native the channel calls (the link's --wrap) and shifts the handles it passes and
// answers by what earlier inputs used up: each input's first module and first camera are 1 on the
// wire, 0 stays none, and every other number finds what it would find in a new process (a handle
// never issued, or an earlier input's, long released). An input thus means the same whenever it
// runs, alone or amid a fuzzing run.
#pragma once

// Before an input: its handles count from 1. The simulated module has two cameras, the second of
// which leaves during the module's fourth turn (MaidAsync).
void nikon_input_begin();
// After an input: releases the cameras and terminates the modules it opened, and when it opened a
// module, brings the simulated module back to its two cameras as they were; the notices it raised
// are taken.
void nikon_input_end();
