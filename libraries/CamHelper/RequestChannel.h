// The request loop the three request channels share, and the pieces their method tables are made of.
//
// A request channel relays the natives of one bridge: it reads a method id, the method's arguments,
// acknowledges (marker, id), calls the native with the remote environment as its JNI environment and
// its object, replies (marker, id, payload), frees what the table says, then skips input up to and
// including the next marker byte. A method table lists, per id, one function that does all of this
// for one request; most are made by `relay` from the native's own signature and the reply's wire
// form.
#pragma once

#include "CamHelper.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>
#include <type_traits>

// One request being served.
struct Request {
    int socket;
    RemoteJNIEnv env;
    uint8_t marker;
    uint8_t methodId;
};

// The acknowledgement (marker, method id), sent as soon as the arguments are in.
void sendAck(const Request& request);
// The start of the reply (marker, method id); the payload follows, then sendReplyEnd. The reply's
// sends are held back until its end and leave together: a reply of several small sends is never
// split into a first segment and a tail that waits for the client's acknowledgement.
void sendReplyHeader(const Request& request);
void sendReplyEnd(const Request& request);

typedef void (*MethodFunction)(const Request& request);

struct MethodEntry {
    uint8_t id;
    MethodFunction run;
};

// What a request channel is: its marker (also its module id), the label its lines carry, the
// function name its lines begin with, and its method table.
struct RequestChannel {
    uint8_t marker;
    unsigned logId;
    const char* name; // "handleCanonMessage" ...
    std::span<const MethodEntry> methods;
};

// Serves requests until the connection ends, then closes the socket.
void runRequestLoop(const RequestChannel& channel, int socket);

// How a native's result travels and what becomes of it after the reply. Arrays and strings the
// native made are the channel's and are freed; a kept array is the bridge's and is left alone.
enum class Payload {
    None,
    Int,
    Long,
    Float,
    Boolean,
    String,
    IntArray,
    ByteArray,
    StringArray,
    KeptIntArray,
    KeptByteArray,
};

namespace request_detail {

// Reads one argument in the wire form of the native's parameter type.
template <typename T> T readArgument(int socket)
{
    if constexpr (std::is_same_v<T, jint>)
        return readInt(socket);
    else if constexpr (std::is_same_v<T, jlong>)
        return readLong(socket);
    else if constexpr (std::is_same_v<T, jfloat>)
        return readFloat(socket);
    else if constexpr (std::is_same_v<T, jboolean>)
        return static_cast<jboolean>(readByte(socket) != 0);
    else if constexpr (std::is_same_v<T, jstring>)
        return readString(socket);
    else
        static_assert(sizeof(T) == 0, "no wire form for this argument type");
}

template <typename T> void freeArgument(T value)
{
    if constexpr (std::is_same_v<T, jstring>)
        std::free(value);
}

template <Payload P, typename R> void sendPayload(int socket, R result)
{
    if constexpr (P == Payload::None) {
    } else if constexpr (P == Payload::Int) {
        writeInt(socket, result);
    } else if constexpr (P == Payload::Long) {
        writeLong(socket, result);
    } else if constexpr (P == Payload::Float) {
        writeFloat(socket, result);
    } else if constexpr (P == Payload::Boolean) {
        writeByte(socket, result ? 1 : 0);
    } else if constexpr (P == Payload::String) {
        writeString(socket, result);
        std::free(result);
    } else if constexpr (P == Payload::IntArray || P == Payload::KeptIntArray) {
        writeIntArray(socket, result);
        if constexpr (P == Payload::IntArray)
            freeIntArray(result);
    } else if constexpr (P == Payload::ByteArray || P == Payload::KeptByteArray) {
        writeByteArray(socket, result);
        if constexpr (P == Payload::ByteArray)
            freeByteArray(result);
    } else if constexpr (P == Payload::StringArray) {
        writeStringArray(socket, result);
        freeStringArray(result);
    }
}

template <auto Native, Payload P, bool Timed, typename R, typename... Args>
void relayRequest(const Request& request, R (*)(JNIEnv*, jobject, Args...))
{
    // A braced list reads the arguments in order.
    std::tuple<Args...> args{readArgument<Args>(request.socket)...};
    int64_t when = 0;
    if constexpr (Timed)
        when = readLong(request.socket);
    sendAck(request);
    if constexpr (Timed)
        sleepUntil(when);
    auto call = [&] {
        return std::apply([&](Args... a) { return Native(request.env, request.env, a...); }, args);
    };
    if constexpr (std::is_void_v<R>) {
        static_assert(P == Payload::None, "a void native has no payload");
        call();
        sendReplyHeader(request);
    } else {
        R result = call();
        sendReplyHeader(request);
        sendPayload<P>(request.socket, result);
    }
    sendReplyEnd(request);
    std::apply([](Args... a) { (freeArgument(a), ...); }, args);
}

} // namespace request_detail

// One request of a native: its arguments read in the order of its parameters, the acknowledgement,
// the call, the reply in the form P, the strings read and the result freed.
template <auto Native, Payload P> void relay(const Request& request)
{
    request_detail::relayRequest<Native, P, false>(request, Native);
}

// A timed shot: the native's arguments and then the moment of the shot (int64 microseconds since
// 1970); after the acknowledgement the channel waits until that moment, then calls the native.
template <auto Native, Payload P> void relayTimed(const Request& request)
{
    request_detail::relayRequest<Native, P, true>(request, Native);
}
