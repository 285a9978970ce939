// JNI face of the capture stand-in's control interface (com.brelon.sim.QTKitCaptureSim), for Java
// tests and examples. Loaded into the same process as libFrameGrab, it drives the same devices.
#include <jni.h>

#include "qtkitcapture/capture_control.h"

#include <cstdlib>
#include <string>

namespace {

// The string's modified UTF-8 bytes.
std::string text_of(JNIEnv* env, jstring s)
{
    std::string text;
    if (s) {
        // GetStringUTFLength counts the modified UTF-8 bytes without a terminator, so one byte
        // more is reserved for the NUL that GetStringUTFRegion writes; the region's length is
        // given in UTF-16 units from GetStringLength. A null jstring gives an empty text.
        text.resize(static_cast<size_t>(env->GetStringUTFLength(s)) + 1);
        env->GetStringUTFRegion(s, 0, env->GetStringLength(s), text.data());
        // Drops that NUL, so the text's size is exactly the string's byte count.
        text.pop_back();
    }
    return text;
}

// A heap text of the control interface as a Java string; the heap text is freed.
jstring take_text(JNIEnv* env, char* text)
{
    // A null text from the control interface becomes an empty Java string; the text is freed only
    // after NewStringUTF has made the Java string from it, and free of null does nothing.
    jstring s = env->NewStringUTF(text ? text : "");
    std::free(text);
    return s;
}

} // namespace

// SIM(reset) becomes Java_com_brelon_sim_QTKitCaptureSim_reset, the name the JVM binds to the
// static native method reset of that class; every entry below must keep this prefix.
#define SIM(name) Java_com_brelon_sim_QTKitCaptureSim_##name

extern "C" {

JNIEXPORT void JNICALL SIM(reset)(JNIEnv*, jclass) { qtcapsim_reset(); }

JNIEXPORT jboolean JNICALL SIM(loadScenarioText)(JNIEnv* env, jclass, jstring text)
{
    // The temporary std::string lives to the end of the full expression, so its c_str stays valid
    // for the whole call.
    return qtcapsim_load_scenario_text(text_of(env, text).c_str()) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL SIM(addDevice)(JNIEnv* env, jclass, jstring kind, jstring name, jint width,
                                      jint height, jdouble fps)
{
    return qtcapsim_add_device(text_of(env, kind).c_str(), text_of(env, name).c_str(), width,
                               height, fps);
}

JNIEXPORT void JNICALL SIM(setRowPadding)(JNIEnv*, jclass, jint device, jint bytes)
{
    qtcapsim_set_row_padding(device, bytes);
}

JNIEXPORT void JNICALL SIM(setAlpha)(JNIEnv*, jclass, jint device, jint alpha)
{
    qtcapsim_set_alpha(device, alpha);
}

JNIEXPORT void JNICALL SIM(setPaced)(JNIEnv*, jclass, jint device, jboolean paced)
{
    // Only JNI_TRUE (1) counts as paced; any other jboolean value turns pacing off.
    qtcapsim_set_paced(device, paced == JNI_TRUE);
}

JNIEXPORT void JNICALL SIM(setOpenResult)(JNIEnv*, jclass, jint device, jint result)
{
    qtcapsim_set_open_result(device, result);
}

JNIEXPORT void JNICALL SIM(failSession)(JNIEnv* env, jclass, jint device, jstring call)
{
    qtcapsim_fail_session(device, text_of(env, call).c_str());
}

JNIEXPORT void JNICALL SIM(failLocks)(JNIEnv*, jclass, jint device, jint times)
{
    qtcapsim_fail_locks(device, times);
}

JNIEXPORT void JNICALL SIM(postRuntimeError)(JNIEnv* env, jclass, jint device, jstring reason)
{
    qtcapsim_post_runtime_error(device, text_of(env, reason).c_str());
}

JNIEXPORT jstring JNICALL SIM(outputAttributes)(JNIEnv* env, jclass, jint device)
{
    // The heap text is freed inside take_text, so no free is needed here.
    return take_text(env, qtcapsim_output_attributes(device));
}

JNIEXPORT jstring JNICALL SIM(inputConnections)(JNIEnv* env, jclass, jint device)
{
    return take_text(env, qtcapsim_input_connections(device));
}

JNIEXPORT jint JNICALL SIM(framesDelivered)(JNIEnv*, jclass, jint device)
{
    return qtcapsim_frames_delivered(device);
}

JNIEXPORT jint JNICALL SIM(runningSessions)(JNIEnv*, jclass) { return qtcapsim_running_sessions(); }
JNIEXPORT jint JNICALL SIM(liveBuffers)(JNIEnv*, jclass) { return qtcapsim_live_buffers(); }
JNIEXPORT jint JNICALL SIM(observerCount)(JNIEnv*, jclass) { return qtcapsim_observer_count(); }

JNIEXPORT jstring JNICALL SIM(takeSystemLog)(JNIEnv* env, jclass)
{
    return take_text(env, qtcapsim_take_system_log());
}

JNIEXPORT jint JNICALL SIM(patternPixel)(JNIEnv*, jclass, jint frame, jint x, jint y, jint alpha)
{
    // The 0xAARRGGBB value keeps its 32 bits in the Java int, so an alpha of 128 or more reads as
    // a negative number in Java.
    return static_cast<jint>(qtcapsim_pattern_pixel(frame, x, y, alpha));
}

} // extern "C"
