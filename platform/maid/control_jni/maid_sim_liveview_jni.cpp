// The simulated module's control of live view and settings as natives of com.brelon.sim.MaidSim.
#include "maid_control.h"

#include <jni.h>

#include <cstdint>
#include <vector>

namespace {
// Java has no unsigned int, so the bits of the jint pass through unchanged: -1 arrives as
// 0xFFFFFFFF, the value of MAIDSIM_ANY_COMMAND.
uint32_t u(jint value) { return static_cast<uint32_t>(value); }
// Only the low 16 bits survive, so values above 65535 wrap instead of being refused: 70000
// (0x11170) arrives as 4464 (0x1170).
uint16_t u16(jint value) { return static_cast<uint16_t>(value); }
} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_setArrayType(JNIEnv*, jclass, jint source,
                                                                jint item, jint data, jint id,
                                                                jint arrayType)
{
    maidsim_set_array_type(u(source), u(item), u(data), u(id), u(arrayType));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_setRange(JNIEnv*, jclass, jint source, jint item,
                                                            jint data, jint id, jdouble value,
                                                            jdouble lower, jdouble upper)
{
    maidsim_set_range(u(source), u(item), u(data), u(id), value, lower, upper);
}

JNIEXPORT jdouble JNICALL Java_com_brelon_sim_MaidSim_rangeValue(JNIEnv*, jclass, jint source,
                                                                 jint item, jint data, jint id)
{
    return maidsim_range_value(u(source), u(item), u(data), u(id));
}

// Answers a two-element int array {x, y}, or null when the point capability is missing. It is also
// null when the JVM cannot allocate the array, and the JVM's pending exception is then left for
// the Java caller.
JNIEXPORT jintArray JNICALL Java_com_brelon_sim_MaidSim_pointValue(JNIEnv* env, jclass, jint source,
                                                                   jint item, jint data, jint id)
{
    int32_t point[2] = {0, 0};
    if (!maidsim_point_value(u(source), u(item), u(data), u(id), &point[0], &point[1]))
        return nullptr;
    jintArray array = env->NewIntArray(2);
    if (array)
        env->SetIntArrayRegion(array, 0, 2, point);
    return array;
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_setLiveView(JNIEnv*, jclass, jint source,
                                                               jint headerBytes, jint width,
                                                               jint height, jint fullWidth,
                                                               jint fullHeight)
{
    // Each dimension goes through u16, so a Java value above 65535 reaches the simulation
    // truncated.
    maidsim_set_live_view(u(source), u16(headerBytes), u16(width), u16(height), u16(fullWidth),
                          u16(fullHeight));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_setLiveViewZoom(JNIEnv*, jclass, jint source,
                                                                   jint width, jint height, jint x,
                                                                   jint y)
{
    // The zoom area's width, height and position are narrowed to 16 bits in the same way.
    maidsim_set_live_view_zoom(u(source), u16(width), u16(height), u16(x), u16(y));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_queueLiveViewFrame(JNIEnv* env, jclass,
                                                                      jint source, jbyteArray frame)
{
    // A null frame gives an empty vector, and an empty frame is then queued with size 0. Otherwise
    // the Java bytes are first copied into a native buffer that lives until the queue call
    // returns.
    std::vector<jbyte> copy(frame ? env->GetArrayLength(frame) : 0);
    if (!copy.empty())
        env->GetByteArrayRegion(frame, 0, static_cast<jsize>(copy.size()), copy.data());
    maidsim_queue_live_view_frame(u(source), copy.data(), static_cast<uint32_t>(copy.size()));
}

} // extern "C"
