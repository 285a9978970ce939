// The helper process's log lines and its labels by module id.
#pragma once

#include <cstdint>

extern "C" {
// The log label of a module id: "Canon" (10), "CanonCallback" (11), "Nikon" (20),
// "NikonCallback" (21), "QuickTime" (30), "CamHelper" for every other id.
const char* getModuleName(unsigned moduleId);
// One log fragment on standard error: "HH:MM:SS.000  <label>: " then the formatted message (which
// carries its own line end).
__attribute__((format(printf, 2, 3))) void rdebug(unsigned moduleId, const char* format, ...);
// Wire primitives: little-endian values on a connection. Reads never fail: missing bytes read as
// zero (so the end of the stream reads as 0). Writes never fail either: a write to a peer that has
// gone is ignored and never ends the process.
int readByte(int socket);
void writeByte(int socket, int value);
int32_t readInt(int socket);
void writeInt(int socket, int32_t value);
// Waits until `when` (microseconds since 1970) at raised priority, at most 5 s ahead.
void sleepUntil(int64_t when);
}
