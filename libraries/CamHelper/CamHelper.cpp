// The remote JNI environment and the helper process's log lines.
#include "CamHelper.h"
#include "jni.h"
#include "log_prefix.h"

#include <sys/socket.h>

#include <algorithm>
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

// One receive of the whole value; what did not arrive stays zero.
void receive_all(int socket, void* buf, size_t size)
{
    std::memset(buf, 0, size);
    recv(socket, buf, size, MSG_WAITALL);
}

// One send of the value's bytes. MSG_NOSIGNAL: a peer that has gone must not end the process.
void send_all(int socket, const void* buf, size_t size) { send(socket, buf, size, MSG_NOSIGNAL); }

} // namespace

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
    return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                (static_cast<uint32_t>(b[3]) << 24));
}

extern "C" void writeInt(int socket, int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    send_all(socket, b, 4);
}

namespace {

const unsigned kLogId = 0; // the environment's lines carry the label "CamHelper"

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
