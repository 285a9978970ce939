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
#include "KeptArray.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>
#include <type_traits>

// One request being served. Its connection is read through `input` only: what the channel has
// received beyond the request stays there for the next one.
struct Request {
    int socket;
    RemoteJNIEnv env;
    uint8_t marker;
    uint8_t methodId;
    WireInput* input = nullptr;
};

// The acknowledgement (marker, method id), sent as soon as the arguments are in.
void sendAck(const Request& request);

// A reply: the marker and the method id, then the payload written into it with the WireFrame
// writers; sendFrame sends it whole, in one system call however many values it holds.
struct Reply : WireFrame {
    explicit Reply(const Request& request);
};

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
// native made are the channel's and are freed. A kept array is the bridge's: it is sent from where
// it lies, with no lock held, and once the reply is out the connection lets go of it (KeptArray.h).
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
template <typename T> T readArgument(WireInput& input)
{
    if constexpr (std::is_same_v<T, jint>)
        return readInt(input);
    else if constexpr (std::is_same_v<T, jlong>)
        return readLong(input);
    else if constexpr (std::is_same_v<T, jfloat>)
        return readFloat(input);
    else if constexpr (std::is_same_v<T, jboolean>)
        return static_cast<jboolean>(readByte(input) != 0);
    else if constexpr (std::is_same_v<T, jstring>)
        return readString(input);
    else
        static_assert(sizeof(T) == 0, "no wire form for this argument type");
}

template <typename T> void freeArgument(T value)
{
    if constexpr (std::is_same_v<T, jstring>)
        std::free(value);
}

// Writes the result into the reply in the form P.
template <Payload P, typename R> void writePayload(Reply& reply, R result)
{
    if constexpr (P == Payload::Int)
        writeInt(reply, result);
    else if constexpr (P == Payload::Long)
        writeLong(reply, result);
    else if constexpr (P == Payload::Float)
        writeFloat(reply, result);
    else if constexpr (P == Payload::Boolean)
        writeByte(reply, result ? 1 : 0);
    else if constexpr (P == Payload::String)
        writeString(reply, result);
    else if constexpr (P == Payload::IntArray || P == Payload::KeptIntArray)
        writeIntArray(reply, result);
    else if constexpr (P == Payload::ByteArray || P == Payload::KeptByteArray)
        writeByteArray(reply, result);
    else if constexpr (P == Payload::StringArray)
        writeStringArray(reply, result);
    else
        static_assert(P == Payload::None, "a payload without a wire form");
}

// After the reply has been sent (it may refer to the result until then): frees what the native
// made.
template <Payload P, typename R> void freeResult(R result)
{
    if constexpr (P == Payload::String)
        std::free(result);
    else if constexpr (P == Payload::IntArray)
        freeIntArray(result);
    else if constexpr (P == Payload::ByteArray)
        freeByteArray(result);
    else if constexpr (P == Payload::StringArray)
        freeStringArray(result);
    else if constexpr (P == Payload::KeptIntArray || P == Payload::KeptByteArray)
        keptArraySent();
}

template <auto Native, Payload P, bool Timed, typename R, typename... Args>
void relayRequest(const Request& request, R (*)(JNIEnv*, jobject, Args...))
{
    // A braced list reads the arguments in order.
    std::tuple<Args...> args{readArgument<Args>(*request.input)...};
    int64_t when = 0;
    if constexpr (Timed)
        when = readLong(*request.input);
    sendAck(request);
    if constexpr (Timed)
        sleepUntil(when);
    auto call = [&] {
        return std::apply([&](Args... a) { return Native(request.env, request.env, a...); }, args);
    };
    Reply reply(request);
    if constexpr (std::is_void_v<R>) {
        static_assert(P == Payload::None, "a void native has no payload");
        call();
        sendFrame(reply);
    } else {
        R result = call();
        writePayload<P>(reply, result);
        sendFrame(reply);
        freeResult<P>(result);
    }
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
