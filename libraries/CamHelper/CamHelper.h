// The helper process's protocol basics: module ids, the callback message, its log lines and the wire
// primitives every channel reads and writes with.
#pragma once

#include "jni.h"

#include <sys/uio.h>

#include <cstddef>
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

// Waits until `when` (microseconds since 1970) at raised priority, at most 5 s ahead.
void sleepUntil(int64_t when);
}

// A request connection's input, read ahead: each receive takes as much as has arrived, never
// waiting for more than the value being read needs, and what it took beyond that value stays here
// for the next reads on the connection. The values, and what a stream that ends early reads as, are
// those of the primitives above; a connection read through a WireInput is read through it only.
struct WireInput {
    explicit WireInput(int s) : socket(s) {}
    const int socket;
    size_t start = 0; // the bytes received and not yet read: buffer[start, end)
    size_t end = 0;
    uint8_t buffer[4096];
};

int readByte(WireInput& input);
int32_t readInt(WireInput& input);
int64_t readLong(WireInput& input);
float readFloat(WireInput& input);
char* readString(WireInput& input);
// Reads up to and including the next byte equal to `marker`: true when it came, false when the
// stream ended or failed first (*result is then that receive's result, 0 or -1).
bool skipPast(WireInput& input, uint8_t marker, long* result);

// A frame (an acknowledgement, a reply, a callback message) written whole with one system call:
// its values are gathered, the small ones copied, long texts and array bodies referred to where they
// lie, and sendFrame writes them together, so that the frame leaves in full segments and its end
// never waits. What a frame refers to must stay as it is until it has been sent. The bytes are
// those the primitives above send for the same values, in the same order.
class WireFrame {
public:
    explicit WireFrame(int socket) : socket_(socket) {}
    WireFrame(const WireFrame&) = delete;
    WireFrame& operator=(const WireFrame&) = delete;

    void copy(const void* bytes, size_t size);
    void refer(const void* bytes, size_t size);
    // Writes what is gathered; `more`: the frame goes on, its tail may wait for what follows.
    void flush(bool more);

private:
    static constexpr size_t kPieces = 64;
    static constexpr size_t kSmall = 512;
    int socket_;
    iovec pieces_[kPieces];
    size_t count_ = 0;
    uint8_t small_[kSmall];
    size_t used_ = 0;
    bool lastCopied_ = false; // the last piece is copied bytes, which the next copy extends
};

void writeByte(WireFrame& frame, int value);
void writeInt(WireFrame& frame, int32_t value);
void writeLong(WireFrame& frame, int64_t value);
void writeFloat(WireFrame& frame, float value);
void writeString(WireFrame& frame, const char* text);
void writeByteArray(WireFrame& frame, const RemoteArray* array);
void writeIntArray(WireFrame& frame, const RemoteArray* array);
void writeStringArray(WireFrame& frame, const RemoteArray* array);
// Sends the frame. Like every write, it never fails: a peer that has gone loses it.
void sendFrame(WireFrame& frame);
