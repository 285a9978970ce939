// The helper process's own jni.h: the remote JNI environment.
//
// The camera bridges are compiled a second time against this header for the helper process, which
// has no Java virtual machine. The environment is a table of exactly the fourteen JNI functions the
// bridges call, implemented on plain memory: a Java string is a NUL-terminated byte string, a Java
// array a RemoteArray, a global reference the thing itself, and the Java object of every native
// method is the environment pointer. Bridge code calls these functions as JNI C++ code does,
// env->NewStringUTF(...), so one source serves both builds.
#pragma once

#include <cstdint>

typedef uint8_t jboolean;
typedef int8_t jbyte;
typedef uint16_t jchar;
typedef int16_t jshort;
typedef int32_t jint;
typedef int64_t jlong;
typedef float jfloat;
typedef double jdouble;
typedef jint jsize;

// Every array: `length` elements in the separate heap block `data` (bytes, int32 or string pointers).
struct RemoteArray {
    int32_t length;
    void* data;
};

typedef void* jobject;
typedef void* jclass;
typedef char* jstring;
typedef RemoteArray* jarray;
typedef RemoteArray* jbyteArray;
typedef RemoteArray* jintArray;
typedef RemoteArray* jobjectArray;

#define JNIEXPORT __attribute__((visibility("default")))
#define JNICALL
#define JNI_FALSE 0
#define JNI_TRUE 1

struct JNIEnv_;
typedef JNIEnv_ JNIEnv;

// The function table, in slot order.
struct RemoteNativeInterface {
    jobject (*NewGlobalRef)(JNIEnv*, jobject);
    void (*DeleteGlobalRef)(JNIEnv*, jobject);
    jstring (*NewStringUTF)(JNIEnv*, const char*);
    jsize (*GetStringLength)(JNIEnv*, jstring);
    jsize (*GetStringUTFLength)(JNIEnv*, jstring);
    void (*GetStringUTFRegion)(JNIEnv*, jstring, jsize, jsize, char*);
    jbyteArray (*NewByteArray)(JNIEnv*, jsize);
    void (*SetByteArrayRegion)(JNIEnv*, jbyteArray, jsize, jsize, const jbyte*);
    jintArray (*NewIntArray)(JNIEnv*, jsize);
    void (*SetIntArrayRegion)(JNIEnv*, jintArray, jsize, jsize, const jint*);
    jclass (*FindClass)(JNIEnv*, const char*);
    jobjectArray (*NewObjectArray)(JNIEnv*, jsize, jclass, jobject);
    void (*SetObjectArrayElement)(JNIEnv*, jobjectArray, jsize, jobject);
    jboolean (*ExceptionCheck)(JNIEnv*);
};

struct JNIEnv_ {
    const RemoteNativeInterface* functions;

    jobject NewGlobalRef(jobject o) { return functions->NewGlobalRef(this, o); }
    void DeleteGlobalRef(jobject o) { functions->DeleteGlobalRef(this, o); }
    jstring NewStringUTF(const char* s) { return functions->NewStringUTF(this, s); }
    jsize GetStringLength(jstring s) { return functions->GetStringLength(this, s); }
    jsize GetStringUTFLength(jstring s) { return functions->GetStringUTFLength(this, s); }
    void GetStringUTFRegion(jstring s, jsize start, jsize len, char* buf)
    {
        functions->GetStringUTFRegion(this, s, start, len, buf);
    }
    jbyteArray NewByteArray(jsize n) { return functions->NewByteArray(this, n); }
    void SetByteArrayRegion(jbyteArray a, jsize start, jsize len, const jbyte* buf)
    {
        functions->SetByteArrayRegion(this, a, start, len, buf);
    }
    jintArray NewIntArray(jsize n) { return functions->NewIntArray(this, n); }
    void SetIntArrayRegion(jintArray a, jsize start, jsize len, const jint* buf)
    {
        functions->SetIntArrayRegion(this, a, start, len, buf);
    }
    jclass FindClass(const char* name) { return functions->FindClass(this, name); }
    jobjectArray NewObjectArray(jsize n, jclass cls, jobject init)
    {
        return functions->NewObjectArray(this, n, cls, init);
    }
    void SetObjectArrayElement(jobjectArray a, jsize index, jobject value)
    {
        functions->SetObjectArrayElement(this, a, index, value);
    }
    jboolean ExceptionCheck() { return functions->ExceptionCheck(this); }
};

// The remote JNI environment: the address of the process-wide `global_env`.
typedef JNIEnv* RemoteJNIEnv;

extern "C" {
// The environment; the first call fills the function table. Every call returns the same pointer.
RemoteJNIEnv GetGlobalEnv();
// Free an array record and its element block (for string arrays, each present string too).
// NULL is ignored.
void freeByteArray(RemoteArray* array);
void freeIntArray(RemoteArray* array);
void freeStringArray(RemoteArray* array);
}
