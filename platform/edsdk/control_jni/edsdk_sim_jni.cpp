// JNI face of the EDSDK stand-in's control interface (com.brelon.sim.EdsdkSim), for Java tests and
// examples. Loaded into the same process as libEosLink, it drives the same simulated cameras.
#include <jni.h>

#include "carbon_control.h"
#include "edsdk_control.h"

#include <cstdlib>
#include <string>

namespace {

// Copies the Java string's modified UTF-8 and releases the JNI characters before returning. The
// caller's c_str() of the temporary stays valid until its full expression ends, which covers the
// control call. A null string or a failed fetch gives an empty string.
std::string text_of(JNIEnv* env, jstring s)
{
    if (!s)
        return {};
    const char* chars = env->GetStringUTFChars(s, nullptr);
    std::string text = chars ? chars : "";
    if (chars)
        env->ReleaseStringUTFChars(s, chars);
    return text;
}

} // namespace

// Pastes a method name onto the JNI prefix for class com.brelon.sim.EdsdkSim, so each function
// binds to the static native method of that name.
#define SIM(name) Java_com_brelon_sim_EdsdkSim_##name

extern "C" {

JNIEXPORT void JNICALL SIM(reset)(JNIEnv*, jclass) { edssim_reset(); }

JNIEXPORT jint JNICALL SIM(addCamera)(JNIEnv* env, jclass, jstring description, jint subtype)
{
    // The jint's bits are reinterpreted as unsigned, so a subtype of -1 arrives as 0xFFFFFFFF.
    return edssim_add_camera(text_of(env, description).c_str(), static_cast<EdsUInt32>(subtype));
}

JNIEXPORT void JNICALL SIM(removeCamera)(JNIEnv*, jclass, jint camera)
{
    edssim_remove_camera(camera);
}

JNIEXPORT void JNICALL SIM(removeCameraAt)(JNIEnv* env, jclass, jint camera, jstring call,
                                          jint calls)
{
    edssim_remove_camera_at(camera, text_of(env, call).c_str(), calls);
}

JNIEXPORT void JNICALL SIM(setProperty)(JNIEnv*, jclass, jint camera, jint id, jint type,
                                        jint value)
{
    edssim_set_property(camera, static_cast<EdsPropertyID>(id), static_cast<EdsDataType>(type),
                        static_cast<EdsUInt32>(value));
}

JNIEXPORT void JNICALL SIM(setPropertyText)(JNIEnv* env, jclass, jint camera, jint id, jstring text)
{
    edssim_set_property_text(camera, static_cast<EdsPropertyID>(id), text_of(env, text).c_str());
}

JNIEXPORT jint JNICALL SIM(property)(JNIEnv*, jclass, jint camera, jint id)
{
    // Values of 0x80000000 and above come back to Java as negative ints.
    return static_cast<jint>(edssim_property(camera, static_cast<EdsPropertyID>(id)));
}

JNIEXPORT void JNICALL SIM(setPropertyDesc)(JNIEnv* env, jclass, jint camera, jint id,
                                            jintArray values)
{
    // A null or empty array passes a null pointer with count 0, which the control interface takes
    // as no option list.
    jsize n = values ? env->GetArrayLength(values) : 0;
    jint* elements = n ? env->GetIntArrayElements(values, nullptr) : nullptr;
    edssim_set_property_desc(camera, static_cast<EdsPropertyID>(id), elements, n);
    if (elements)
        env->ReleaseIntArrayElements(values, elements, JNI_ABORT);
}

JNIEXPORT void JNICALL SIM(fail)(JNIEnv* env, jclass, jstring call, jint camera, jint error,
                                 jint times)
{
    edssim_fail(text_of(env, call).c_str(), camera, static_cast<EdsError>(error), times);
}

JNIEXPORT void JNICALL SIM(raiseStateEvent)(JNIEnv*, jclass, jint camera, jint event, jint param)
{
    edssim_raise_state_event(camera, static_cast<EdsStateEvent>(event),
                             static_cast<EdsUInt32>(param));
}

JNIEXPORT void JNICALL SIM(raisePropertyEvent)(JNIEnv*, jclass, jint camera, jint event, jint id,
                                               jint param)
{
    edssim_raise_property_event(camera, static_cast<EdsPropertyEvent>(event),
                                static_cast<EdsPropertyID>(id), static_cast<EdsUInt32>(param));
}

JNIEXPORT jstring JNICALL SIM(takeCallLog)(JNIEnv* env, jclass)
{
    char* log = edssim_take_call_log();
    // NewStringUTF copies the text before it is freed; a null log becomes "", and freeing null
    // does nothing.
    jstring text = env->NewStringUTF(log ? log : "");
    std::free(log);
    return text;
}

JNIEXPORT void JNICALL SIM(queueCaptureFile)(JNIEnv* env, jclass, jint camera, jstring name,
                                             jbyteArray data)
{
    jsize n = data ? env->GetArrayLength(data) : 0;
    // Same pattern as setPropertyDesc: an empty or null array passes a null pointer with size 0.
    jbyte* bytes = n ? env->GetByteArrayElements(data, nullptr) : nullptr;
    edssim_queue_capture_file(camera, text_of(env, name).c_str(), bytes, static_cast<EdsUInt32>(n));
    if (bytes)
        env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
}

JNIEXPORT void JNICALL SIM(setDownloadStepDelay)(JNIEnv*, jclass, jint camera, jint micros)
{
    // A negative delay wraps to a very large unsigned pause.
    edssim_set_download_step_delay(camera, static_cast<unsigned>(micros));
}

JNIEXPORT void JNICALL SIM(pressShutter)(JNIEnv*, jclass, jint camera)
{
    edssim_press_shutter(camera);
}

JNIEXPORT void JNICALL SIM(queueEvfFrame)(JNIEnv* env, jclass, jint camera, jbyteArray data)
{
    jsize n = data ? env->GetArrayLength(data) : 0;
    jbyte* bytes = n ? env->GetByteArrayElements(data, nullptr) : nullptr;
    edssim_queue_evf_frame(camera, bytes, static_cast<EdsUInt32>(n));
    if (bytes)
        env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
}

JNIEXPORT void JNICALL SIM(setEvfFrameSize)(JNIEnv*, jclass, jint camera, jint width, jint height)
{
    edssim_set_evf_frame_size(camera, width, height);
}

JNIEXPORT void JNICALL SIM(setStaleReads)(JNIEnv*, jclass, jint camera, jint id, jint reads)
{
    edssim_set_stale_reads(camera, static_cast<EdsPropertyID>(id), reads);
}

JNIEXPORT void JNICALL SIM(setPropertySize)(JNIEnv*, jclass, jint camera, jint id, jint type,
                                            jint size)
{
    edssim_set_property_size(camera, static_cast<EdsPropertyID>(id), static_cast<EdsDataType>(type),
                             static_cast<EdsUInt32>(size));
}

JNIEXPORT jint JNICALL SIM(liveObjectCount)(JNIEnv*, jclass) { return edssim_live_object_count(); }

JNIEXPORT jboolean JNICALL SIM(sdkStarted)(JNIEnv*, jclass)
{
    return edssim_sdk_started() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL SIM(initializeCount)(JNIEnv*, jclass) { return edssim_initialize_count(); }

JNIEXPORT void JNICALL SIM(failTaskCreation)(JNIEnv*, jclass, jint count)
{
    // This goes to the Carbon control interface rather than the EDSDK simulation.
    carbon_control_fail_task_creation(count);
}

} // extern "C"
