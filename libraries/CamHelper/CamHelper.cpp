// The helper process's log lines, its wire primitives and the remote JNI environment.
#include "CamHelper.h"
#include "jni.h"
#include "log_prefix.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" const char* getModuleName(unsigned moduleId)
{
    switch (moduleId) {
    case 10:
        return "Canon";
    case 11:
        return "CanonCallback";
    case 20:
        return "Nikon";
    case 21:
        return "NikonCallback";
    case 30:
        return "QuickTime";
    default:
        return "CamHelper";
    }
}

extern "C" void rdebug(unsigned moduleId, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_log_line(stderr, getModuleName(moduleId), format, args, false);
    va_end(args);
}

namespace {

const unsigned kLogId =
    0; // the primitives' and the environment's lines carry the label "CamHelper"

// Values longer than this travel by reference in a WireFrame; shorter ones are copied into it.
const size_t kReferFrom = 64;

// One receive of the whole value; what did not arrive stays zero.
void receive_all(int socket, void* buf, size_t size)
{
    std::memset(buf, 0, size);
    recv(socket, buf, size, MSG_WAITALL);
}

// Makes at least `need` bytes (at most the buffer's size) readable in the input, receiving as
// much as has arrived each time. Answers 1, or the result of the receive that found the stream
// ended or failed.
long fill(WireInput& input, size_t need)
{
    if (input.end - input.start >= need)
        return 1;
    if (input.start == input.end)
        input.start = input.end = 0;
    if (input.start + need > sizeof input.buffer) {
        std::memmove(input.buffer, input.buffer + input.start, input.end - input.start);
        input.end -= input.start;
        input.start = 0;
    }
    while (input.end - input.start < need) {
        ssize_t n = recv(input.socket, input.buffer + input.end, sizeof input.buffer - input.end,
                         0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return static_cast<long>(n);
        input.end += static_cast<size_t>(n);
    }
    return 1;
}

// The whole value from the input; what did not arrive stays zero.
void receive_all(WireInput& input, void* buf, size_t size)
{
    std::memset(buf, 0, size);
    auto* out = static_cast<uint8_t*>(buf);
    if (size > sizeof input.buffer) {
        // Longer than the buffer: what is there, then the rest straight into place.
        size_t there = input.end - input.start;
        std::memcpy(out, input.buffer + input.start, there);
        input.start = input.end = 0;
        recv(input.socket, out + there, size - there, MSG_WAITALL);
        return;
    }
    fill(input, size);
    size_t there = std::min(size, input.end - input.start);
    std::memcpy(out, input.buffer + input.start, there);
    input.start += there;
}

// One send of the value's bytes. MSG_NOSIGNAL: a peer that has gone must not end the process.
void send_all(int socket, const void* buf, size_t size) { send(socket, buf, size, MSG_NOSIGNAL); }

void send_all(WireFrame& frame, const void* buf, size_t size) { frame.copy(buf, size); }

// A text's or an array's bytes: sent as they are, or referred to by the frame.
void send_body(int socket, const void* buf, size_t size) { send_all(socket, buf, size); }

void send_body(WireFrame& frame, const void* buf, size_t size)
{
    if (size >= kReferFrom)
        frame.refer(buf, size);
    else
        frame.copy(buf, size);
}

uint64_t from_little_endian(const uint8_t* b, int size)
{
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

void to_little_endian(uint64_t v, uint8_t* b, int size)
{
    for (int i = 0; i < size; ++i, v >>= 8)
        b[i] = static_cast<uint8_t>(v);
}

// The readers and writers, the same for a socket and for a WireInput or WireFrame.

template <class In> int read_byte(In& in)
{
    uint8_t b;
    receive_all(in, &b, 1);
    return b;
}

template <class In> int32_t read_int(In& in)
{
    uint8_t b[4];
    receive_all(in, b, 4);
    return static_cast<int32_t>(static_cast<uint32_t>(from_little_endian(b, 4)));
}

template <class In> int64_t read_long(In& in)
{
    uint8_t b[8];
    receive_all(in, b, 8);
    return static_cast<int64_t>(from_little_endian(b, 8));
}

template <class In> float read_float(In& in) { return static_cast<float>(read_long(in)) / 1000.0f; }

template <class In> char* read_string(In& in)
{
    int32_t n = read_int(in);
    if (n > MAX_STRING || n < 0) {
        rdebug(kLogId, "readString %d > MAX_STRING\n", n);
        return nullptr;
    }
    auto* text = static_cast<char*>(std::calloc(static_cast<size_t>(n) + 1, 1));
    if (!text) {
        rdebug(kLogId, "readString malloc(%d) failed\n", n + 1);
        return nullptr;
    }
    if (n > 0)
        receive_all(in, text, static_cast<size_t>(n));
    return text;
}

template <class Out> void write_byte(Out& out, int value)
{
    uint8_t b = static_cast<uint8_t>(value);
    send_all(out, &b, 1);
}

template <class Out> void write_int(Out& out, int32_t value)
{
    uint8_t b[4];
    to_little_endian(static_cast<uint32_t>(value), b, 4);
    send_all(out, b, 4);
}

template <class Out> void write_long(Out& out, int64_t value)
{
    uint8_t b[8];
    to_little_endian(static_cast<uint64_t>(value), b, 8);
    send_all(out, b, 8);
}

template <class Out> void write_float(Out& out, float value)
{
    float product = value * 1000.0f;
    // Values beyond the int64 range (and NaN) have no truncation; they travel as the nearest end
    // of the range (NaN as 0) rather than as whatever the conversion happens to give.
    int64_t wire;
    if (std::isnan(product))
        wire = 0;
    else if (product >= 9223372036854775807.0f)
        wire = INT64_MAX;
    else if (product <= -9223372036854775808.0f)
        wire = INT64_MIN;
    else
        wire = static_cast<int64_t>(product);
    write_long(out, wire);
}

template <class Out> void write_string(Out& out, const char* text)
{
    size_t n = text ? std::strlen(text) : 0;
    write_int(out, static_cast<int32_t>(n));
    if (n > 0)
        send_body(out, text, n);
}

// The count, then the elements' bytes in one piece. A negative length counts as none.
template <class Out> void write_array(Out& out, const RemoteArray* array, size_t element)
{
    int32_t n = array && array->data && array->length > 0 ? array->length : 0;
    write_int(out, n);
    if (n > 0)
        send_body(out, array->data, static_cast<size_t>(n) * element);
}

// The elements are host int32s; on this little-endian host they are the wire's bytes already.
static_assert(std::endian::native == std::endian::little);

template <class Out> void write_string_array(Out& out, const RemoteArray* array)
{
    int32_t n = array && array->data && array->length > 0 ? array->length : 0;
    write_int(out, n);
    auto* strings = n > 0 ? static_cast<char* const*>(array->data) : nullptr;
    for (int32_t i = 0; i < n; ++i)
        write_string(out, strings[i]);
}

} // namespace

extern "C" int readByte(int socket) { return read_byte(socket); }
extern "C" void writeByte(int socket, int value) { write_byte(socket, value); }
extern "C" int32_t readInt(int socket) { return read_int(socket); }
extern "C" void writeInt(int socket, int32_t value) { write_int(socket, value); }
extern "C" int64_t readLong(int socket) { return read_long(socket); }
extern "C" void writeLong(int socket, int64_t value) { write_long(socket, value); }
extern "C" float readFloat(int socket) { return read_float(socket); }
extern "C" void writeFloat(int socket, float value) { write_float(socket, value); }
extern "C" char* readString(int socket) { return read_string(socket); }
extern "C" void writeString(int socket, const char* text) { write_string(socket, text); }

extern "C" void writeByteArray(int socket, const RemoteArray* array)
{
    write_array(socket, array, 1);
}

extern "C" void writeIntArray(int socket, const RemoteArray* array)
{
    write_array(socket, array, sizeof(int32_t));
}

extern "C" void writeStringArray(int socket, const RemoteArray* array)
{
    write_string_array(socket, array);
}

int readByte(WireInput& input) { return read_byte(input); }
int32_t readInt(WireInput& input) { return read_int(input); }
int64_t readLong(WireInput& input) { return read_long(input); }
float readFloat(WireInput& input) { return read_float(input); }
char* readString(WireInput& input) { return read_string(input); }

bool skipPast(WireInput& input, uint8_t marker, long* result)
{
    for (;;) {
        const uint8_t* begin = input.buffer + input.start;
        const void* found = std::memchr(begin, marker, input.end - input.start);
        if (found) {
            input.start += static_cast<size_t>(static_cast<const uint8_t*>(found) - begin) + 1;
            return true;
        }
        input.start = input.end = 0;
        long got = fill(input, 1);
        if (got <= 0) {
            *result = got;
            return false;
        }
    }
}

void WireFrame::copy(const void* bytes, size_t size)
{
    const auto* from = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        if (used_ == kSmall || count_ == kPieces)
            flush(true);
        size_t part = std::min(size, kSmall - used_);
        std::memcpy(small_ + used_, from, part);
        // Bytes copied right after other copied bytes extend their piece.
        if (lastCopied_)
            pieces_[count_ - 1].iov_len += part;
        else
            pieces_[count_++] = iovec{small_ + used_, part};
        lastCopied_ = true;
        used_ += part;
        from += part;
        size -= part;
    }
}

void WireFrame::refer(const void* bytes, size_t size)
{
    if (size == 0)
        return;
    if (count_ == kPieces)
        flush(true);
    pieces_[count_++] = iovec{const_cast<void*>(bytes), size};
    lastCopied_ = false;
}

void WireFrame::flush(bool more)
{
    // MSG_NOSIGNAL: a peer that has gone must not end the process. A send cut short by a signal
    // goes on from where it stopped; a failed one drops the rest.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    iovec* next = pieces_;
    size_t left = count_;
    while (left > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = left;
        ssize_t sent = sendmsg(socket_, &message, flags);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            break;
        auto done = static_cast<size_t>(sent);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    count_ = 0;
    used_ = 0;
    lastCopied_ = false;
}

void writeByte(WireFrame& frame, int value) { write_byte(frame, value); }
void writeInt(WireFrame& frame, int32_t value) { write_int(frame, value); }
void writeLong(WireFrame& frame, int64_t value) { write_long(frame, value); }
void writeFloat(WireFrame& frame, float value) { write_float(frame, value); }
void writeString(WireFrame& frame, const char* text) { write_string(frame, text); }
void writeByteArray(WireFrame& frame, const RemoteArray* array) { write_array(frame, array, 1); }

void writeIntArray(WireFrame& frame, const RemoteArray* array)
{
    write_array(frame, array, sizeof(int32_t));
}

void writeStringArray(WireFrame& frame, const RemoteArray* array)
{
    write_string_array(frame, array);
}

void sendFrame(WireFrame& frame) { frame.flush(false); }

namespace {

jobject NewGlobalRef(JNIEnv*, jobject o) { return o; }

void DeleteGlobalRef(JNIEnv*, jobject o) { std::free(o); }

jstring NewStringUTF(JNIEnv*, const char* bytes)
{
    if (!bytes)
        return nullptr;
    size_t size = std::strlen(bytes) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (!copy) {
        rdebug(kLogId, "NewStringUTF malloc(%d) failed\n", static_cast<int>(size));
        return nullptr;
    }
    std::memcpy(copy, bytes, size);
    return copy;
}

jsize GetStringLength(JNIEnv*, jstring s) { return s ? static_cast<jsize>(std::strlen(s)) : 0; }

void GetStringUTFRegion(JNIEnv*, jstring s, jsize start, jsize len, char* buf)
{
    if (!buf || len < 0)
        return;
    std::memset(buf, 0, static_cast<size_t>(len) + 1);
    if (!s || start < 0)
        return;
    size_t length = std::strlen(s);
    if (static_cast<size_t>(start) >= length)
        return;
    std::memcpy(buf, s + start, std::min(static_cast<size_t>(len), length - start));
}

// One array record with a zero-filled block of n elements of `element` bytes; logs as `name`.
RemoteArray* new_array(const char* name, jsize n, size_t element)
{
    auto* array = static_cast<RemoteArray*>(std::malloc(sizeof(RemoteArray)));
    if (!array) {
        rdebug(kLogId, "%s malloc(%d) failed\n", name, static_cast<int>(sizeof(RemoteArray)));
        return nullptr;
    }
    array->length = n;
    long long bytes = static_cast<long long>(n) * static_cast<long long>(element);
    // calloc(0) may answer null; a zero-length array still gets a block of its own.
    void* block = n < 0 ? nullptr : std::calloc(bytes > 0 ? static_cast<size_t>(bytes) : 1, 1);
    if (!block) {
        rdebug(kLogId, "%s malloc(%d) failed\n", name, static_cast<int>(bytes));
        std::free(array);
        return nullptr;
    }
    array->data = block;
    return array;
}

// A region lies within the array: anything else changes nothing.
bool region_fits(const RemoteArray* a, jsize start, jsize len)
{
    return a && a->data && start >= 0 && len >= 0 &&
        static_cast<long long>(start) + len <= a->length;
}

jbyteArray NewByteArray(JNIEnv*, jsize n) { return new_array("NewByteArray", n, 1); }

void SetByteArrayRegion(JNIEnv*, jbyteArray a, jsize start, jsize len, const jbyte* buf)
{
    if (region_fits(a, start, len) && buf)
        std::memcpy(static_cast<jbyte*>(a->data) + start, buf, static_cast<size_t>(len));
}

jintArray NewIntArray(JNIEnv*, jsize n) { return new_array("NewIntArray", n, sizeof(jint)); }

void SetIntArrayRegion(JNIEnv*, jintArray a, jsize start, jsize len, const jint* buf)
{
    if (region_fits(a, start, len) && buf)
        std::memcpy(static_cast<jint*>(a->data) + start, buf,
                    static_cast<size_t>(len) * sizeof(jint));
}

jclass FindClass(JNIEnv*, const char*) { return nullptr; }

jobjectArray NewObjectArray(JNIEnv*, jsize n, jclass, jobject)
{
    return new_array("NewObjectArray", n, sizeof(char*));
}

void SetObjectArrayElement(JNIEnv*, jobjectArray a, jsize index, jobject value)
{
    if (!a || !a->data || index < 0 || index >= a->length)
        return;
    static_cast<char**>(a->data)[index] = static_cast<char*>(value);
}

jboolean ExceptionCheck(JNIEnv*) { return JNI_FALSE; }

RemoteNativeInterface globalJavaNativeInterface;
JNIEnv_ global_env;

} // namespace

extern "C" RemoteJNIEnv GetGlobalEnv()
{
    // Filled once, on the first call; the environment is handed out only after the table is
    // complete, whichever connection thread asks first.
    static RemoteJNIEnv env = [] {
        globalJavaNativeInterface = RemoteNativeInterface{
            NewGlobalRef,          DeleteGlobalRef,    NewStringUTF, GetStringLength,
            GetStringLength,       GetStringUTFRegion, NewByteArray, SetByteArrayRegion,
            NewIntArray,           SetIntArrayRegion,  FindClass,    NewObjectArray,
            SetObjectArrayElement, ExceptionCheck};
        global_env.functions = &globalJavaNativeInterface;
        return &global_env;
    }();
    return env;
}

extern "C" void freeByteArray(RemoteArray* array)
{
    if (!array)
        return;
    std::free(array->data);
    std::free(array);
}

extern "C" void freeIntArray(RemoteArray* array) { freeByteArray(array); }

extern "C" void freeStringArray(RemoteArray* array)
{
    if (!array)
        return;
    if (array->data) {
        char** strings = static_cast<char**>(array->data);
        for (int32_t i = 0; i < array->length; ++i)
            std::free(strings[i]);
    }
    freeByteArray(array);
}
