// The helper process's log lines, its wire primitives and the remote JNI environment.
#include "CamHelper.h"
#include "jni.h"
#include "log_prefix.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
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
    char prefix[128];
    format_log_prefix(prefix, sizeof prefix, getModuleName(moduleId));
    std::fputs(prefix, stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

namespace {

const unsigned kLogId =
    0; // the primitives' and the environment's lines carry the label "CamHelper"

// One receive of the whole value; what did not arrive stays zero.
void receive_all(int socket, void* buf, size_t size)
{
    std::memset(buf, 0, size);
    recv(socket, buf, size, MSG_WAITALL);
}

// One send of the value's bytes. MSG_NOSIGNAL: a peer that has gone must not end the process.
void send_all(int socket, const void* buf, size_t size) { send(socket, buf, size, MSG_NOSIGNAL); }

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

} // namespace

extern "C" void holdFrame(int socket, bool hold)
{
    int on = hold ? 1 : 0;
    setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

extern "C" int readByte(int socket)
{
    uint8_t b;
    receive_all(socket, &b, 1);
    return b;
}

extern "C" void writeByte(int socket, int value)
{
    uint8_t b = static_cast<uint8_t>(value);
    send_all(socket, &b, 1);
}

extern "C" int32_t readInt(int socket)
{
    uint8_t b[4];
    receive_all(socket, b, 4);
    return static_cast<int32_t>(static_cast<uint32_t>(from_little_endian(b, 4)));
}

extern "C" void writeInt(int socket, int32_t value)
{
    uint8_t b[4];
    to_little_endian(static_cast<uint32_t>(value), b, 4);
    send_all(socket, b, 4);
}

extern "C" int64_t readLong(int socket)
{
    uint8_t b[8];
    receive_all(socket, b, 8);
    return static_cast<int64_t>(from_little_endian(b, 8));
}

extern "C" void writeLong(int socket, int64_t value)
{
    uint8_t b[8];
    to_little_endian(static_cast<uint64_t>(value), b, 8);
    send_all(socket, b, 8);
}

extern "C" float readFloat(int socket) { return static_cast<float>(readLong(socket)) / 1000.0f; }

extern "C" void writeFloat(int socket, float value)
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
    writeLong(socket, wire);
}

extern "C" char* readString(int socket)
{
    int32_t n = readInt(socket);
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
        recv(socket, text, static_cast<size_t>(n), MSG_WAITALL);
    return text;
}

extern "C" void writeString(int socket, const char* text)
{
    size_t n = text ? std::strlen(text) : 0;
    writeInt(socket, static_cast<int32_t>(n));
    if (n > 0)
        send_all(socket, text, n);
}

namespace {

// The count, then the elements' bytes in one send. A negative length counts as none.
void write_array(int socket, const RemoteArray* array, size_t element)
{
    int32_t n = array && array->data && array->length > 0 ? array->length : 0;
    writeInt(socket, n);
    if (n > 0)
        send_all(socket, array->data, static_cast<size_t>(n) * element);
}

} // namespace

extern "C" void writeByteArray(int socket, const RemoteArray* array)
{
    write_array(socket, array, 1);
}

extern "C" void writeIntArray(int socket, const RemoteArray* array)
{
    // The elements are host int32s; on this little-endian host they are the wire's bytes already.
    static_assert(std::endian::native == std::endian::little);
    write_array(socket, array, sizeof(int32_t));
}

extern "C" void writeStringArray(int socket, const RemoteArray* array)
{
    int32_t n = array && array->data && array->length > 0 ? array->length : 0;
    writeInt(socket, n);
    auto* strings = n > 0 ? static_cast<char* const*>(array->data) : nullptr;
    for (int32_t i = 0; i < n; ++i)
        writeString(socket, strings[i]);
}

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
