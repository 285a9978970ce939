// The helper process's protocol basics: module ids, the callback message, its log lines and the wire
// primitives every channel reads and writes with.
#pragma once

#include "jni.h"

#include <cstdint>

// The TCP port of the listener, on the loopback interface only.
constexpr int SERVER_PORT = 54839;
// The longest string accepted in a request, in bytes.
constexpr int32_t MAX_STRING = 2048;
// The first four bytes of every callback message (33 22 11 00 on the wire).
constexpr int32_t CALLBACK_MAGIC = 0x112233;

// The first byte of a connection names its channel. The request channels' marker byte is their id.
enum ModuleId : uint8_t {
    Canon = 10,
    CanonCallback = 11,
    Nikon = 20,
    NikonCallback = 21,
    QuickTime = 30,
    VideoCapture = 40,
    VideoCaptureCallback = 41,
    Shutdown = 66,
};

// The type byte of a callback message; the int32 values that follow depend on the type and channel.
enum CallbackMessageType : uint8_t {
    ObjectEvent = 1,   // Canon: context, event, objectRef
    PropertyEvent = 2, // Canon: context, event, propertyId, param
    StateEvent = 3,    // Canon: context, event, param; video capture: status
    Progress = 4,      // Canon: context, percent; Nikon, video capture: percent
    CameraRemoved = 5, // Nikon: no values
};

extern "C" {
// The log label of a module id: "Canon" (10), "CanonCallback" (11), "Nikon" (20),
// "NikonCallback" (21), "QuickTime" (30), "CamHelper" for every other id.
const char* getModuleName(unsigned moduleId);
// One log fragment on standard error: "HH:MM:SS.000  <label>: " then the formatted message (which
// carries its own line end).
__attribute__((format(printf, 2, 3))) void rdebug(unsigned moduleId, const char* format, ...);

// Wire primitives: little-endian values on a connection, each value one send (a string or an array
// two: the count and the body). Reads never fail: missing bytes read as zero, so the end of the
// stream reads as 0 and a string whose text never arrives as empty. Writes never fail either: a
// write to a peer that has gone is ignored and never ends the process.
int readByte(int socket);
void writeByte(int socket, int value);
int32_t readInt(int socket);
void writeInt(int socket, int32_t value);
int64_t readLong(int socket);
void writeLong(int socket, int64_t value);
// A float travels as an int64 of the value times 1000, cut toward zero: three decimals survive.
float readFloat(int socket);
void writeFloat(int socket, float value);
// An int32 length, then that many bytes of UTF-8 with no terminator. readString answers a new
// NUL-terminated string the caller frees with free(), or NULL (logged) for a length above
// MAX_STRING, a negative length or no memory; then the text is left in the stream.
char* readString(int socket);
// NULL travels as an empty string.
void writeString(int socket, const char* text);
// An int32 count, then the elements; NULL travels as an empty array.
void writeByteArray(int socket, const RemoteArray* array);
void writeIntArray(int socket, const RemoteArray* array);
// Each element as a string; an absent element as an empty one.
void writeStringArray(int socket, const RemoteArray* array);

// While held, the connection's sends are kept back and leave in full segments; letting go sends
// what is left at once (TCP_CORK; nothing on other kinds of sockets). Connections are served with
// Nagle's algorithm off, so that a frame's last bytes never wait for the peer's acknowledgement.
void holdFrame(int socket, bool hold);

// Waits until `when` (microseconds since 1970) at raised priority, at most 5 s ahead.
void sleepUntil(int64_t when);
}
