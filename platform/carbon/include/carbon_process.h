// Carbon stand-in, Process Manager: the current process and bringing it to the front.
//
// There is no process switcher here. SetFrontProcess marks the process as wanting the front; the
// windows and dialogs it shows next are raised above other windows (they ask ProcessIsFront).
#pragma once

#include <cstdint>

// Self-contained, so that it goes with the QuickTime stand-in's headers, whose status names
// (noErr, paramErr) are its own.
typedef int32_t OSStatus;

struct ProcessSerialNumber {
    uint32_t highLongOfPSN;
    uint32_t lowLongOfPSN;
};

constexpr OSStatus procNotFound = -600;

OSStatus GetCurrentProcess(ProcessSerialNumber* psn);
// Only the current process can be brought to the front: procNotFound for any other.
OSStatus SetFrontProcess(const ProcessSerialNumber* psn);
// Whether SetFrontProcess has brought this process to the front.
bool ProcessIsFront();
