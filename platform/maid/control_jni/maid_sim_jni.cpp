// The simulated MAID module's control interface as the natives of com.brelon.sim.MaidSim.
#include "maid_control.h"

#include <jni.h>

#include <cstdlib>
#include <vector>

namespace {
// Reinterprets a Java int's bits as unsigned, so -1 becomes 0xFFFFFFFF; the ids and codes below
// pass through it.
uint32_t u(jint value) { return static_cast<uint32_t>(value); }
} // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_brelon_sim_MaidSim_moduleFolder(JNIEnv* env, jclass)
{
    // The folder comes from the MAID_MODULE_DIR macro, which is fixed at build time.
    return env->NewStringUTF(MAID_MODULE_DIR);
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_reset(JNIEnv*, jclass) { maidsim_reset(); }

JNIEXPORT jboolean JNICALL Java_com_brelon_sim_MaidSim_loadScenario(JNIEnv* env, jclass,
                                                                    jstring path)
{
    // A null path, or a failure to get its characters, returns false without calling the module.
    const char* text = path ? env->GetStringUTFChars(path, nullptr) : nullptr;
    if (!text)
        return JNI_FALSE;
    bool loaded = maidsim_load_scenario(text);
    // The characters are released only after the load returns, since the module reads them during
    // the call.
    env->ReleaseStringUTFChars(path, text);
    return loaded ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_brelon_sim_MaidSim_addCamera(JNIEnv* env, jclass, jint type,
                                                             jstring name)
{
    const char* text = name ? env->GetStringUTFChars(name, nullptr) : nullptr;
    // A null name reaches the module as an empty string; the id comes back unsigned and is
    // returned with its bits unchanged.
    jint id = static_cast<jint>(maidsim_add_camera(u(type), text ? text : ""));
    if (text)
        env->ReleaseStringUTFChars(name, text);
    return id;
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_removeCamera(JNIEnv*, jclass, jint source)
{
    maidsim_remove_camera(u(source));
}

JNIEXPORT jint JNICALL Java_com_brelon_sim_MaidSim_cameraCount(JNIEnv*, jclass)
{
    return maidsim_camera_count();
}

JNIEXPORT jint JNICALL Java_com_brelon_sim_MaidSim_addItem(JNIEnv*, jclass, jint source,
                                                           jint dataObjects)
{
    // dataObjects is passed signed, and the returned item id is handed back with its bits
    // unchanged.
    return static_cast<jint>(maidsim_add_item(u(source), dataObjects));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_removeItem(JNIEnv*, jclass, jint source,
                                                              jint item)
{
    maidsim_remove_item(u(source), u(item));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_setCapability(JNIEnv* env, jclass, jint source,
                                                                 jint item, jint data, jint id,
                                                                 jint type, jint operations,
                                                                 jint value, jstring description)
{
    // As with names, a null description becomes an empty string, and the characters are released
    // after the call.
    const char* text = description ? env->GetStringUTFChars(description, nullptr) : nullptr;
    maidsim_set_capability(u(source), u(item), u(data), u(id), u(type), u(operations), u(value),
                           text ? text : "");
    if (text)
        env->ReleaseStringUTFChars(description, text);
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_removeCapability(JNIEnv*, jclass, jint source,
                                                                    jint item, jint data, jint id)
{
    maidsim_remove_capability(u(source), u(item), u(data), u(id));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_setElements(JNIEnv* env, jclass, jint source,
                                                               jint item, jint data, jint id,
                                                               jbyteArray elements, jint count,
                                                               jint bytes)
{
    // A null array is treated as empty, and the bytes are copied so the module receives plain
    // memory rather than a Java array.
    std::vector<jbyte> copy(elements ? env->GetArrayLength(elements) : 0);
    if (!copy.empty())
        env->GetByteArrayRegion(elements, 0, static_cast<jsize>(copy.size()), copy.data());
    // Never more elements than the bytes given hold.
    if (count < 0 || bytes <= 0 || static_cast<size_t>(count) * bytes > copy.size())
        count = bytes > 0 ? static_cast<jint>(copy.size() / bytes) : 0;
    // By now count has been clamped to what the given bytes hold: with count 10, element size 4
    // and 16 bytes given, it becomes 4, and a size of 0 or less gives 0 elements. The size then
    // goes on as a 16-bit value.
    maidsim_set_elements(u(source), u(item), u(data), u(id), copy.data(), u(count),
                         static_cast<uint16_t>(bytes));
}

JNIEXPORT jint JNICALL Java_com_brelon_sim_MaidSim_capabilityValue(JNIEnv*, jclass, jint source,
                                                                   jint item, jint data, jint id)
{
    // The capability's value is returned bit for bit, so values above INT32_MAX read as negative
    // in Java.
    return static_cast<jint>(maidsim_capability_value(u(source), u(item), u(data), u(id)));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_raiseEvent(JNIEnv*, jclass, jint source,
                                                              jint item, jint data, jint event,
                                                              jint datum)
{
    // Each argument, the datum included, is reinterpreted as unsigned before the event is raised.
    maidsim_raise_event(u(source), u(item), u(data), u(event), u(datum));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_fail(JNIEnv*, jclass, jint command,
                                                        jint objectType, jint result, jint times)
{
    // The result code and the repeat count pass through signed, unlike the command and the object
    // type.
    maidsim_fail(u(command), u(objectType), result, times);
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_defer(JNIEnv*, jclass, jint command,
                                                         jint asyncCalls)
{
    maidsim_defer(u(command), asyncCalls);
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_deferAtRandom(JNIEnv*, jclass, jint seed,
                                                                 jint percent, jint asyncCalls)
{
    // The percent and the call count stay signed; only the seed is reinterpreted.
    maidsim_defer_at_random(u(seed), percent, asyncCalls);
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_churn(JNIEnv*, jclass, jint seed, jint oneIn)
{
    maidsim_churn(u(seed), oneIn);
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_deferOn(JNIEnv*, jclass, jint source,
                                                           jint command, jint asyncCalls)
{
    maidsim_defer_on(u(source), u(command), asyncCalls);
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_releaseHeld(JNIEnv*, jclass)
{
    maidsim_release_held();
}

JNIEXPORT jint JNICALL Java_com_brelon_sim_MaidSim_pendingCount(JNIEnv*, jclass)
{
    return maidsim_pending_count();
}

JNIEXPORT jstring JNICALL Java_com_brelon_sim_MaidSim_takeCallLog(JNIEnv* env, jclass)
{
    // The module hands over a string that is released here with free once it has been copied into
    // a Java string; a null log reads as empty.
    char* log = maidsim_take_call_log();
    jstring text = env->NewStringUTF(log ? log : "");
    std::free(log);
    return text;
}

JNIEXPORT jint JNICALL Java_com_brelon_sim_MaidSim_asyncCount(JNIEnv*, jclass)
{
    return maidsim_async_count();
}

JNIEXPORT jlong JNICALL Java_com_brelon_sim_MaidSim_minAsyncGapMicros(JNIEnv*, jclass)
{
    // The gap in microseconds is widened to a Java long as it is returned.
    return maidsim_min_async_gap_us();
}

JNIEXPORT jboolean JNICALL Java_com_brelon_sim_MaidSim_isOpen(JNIEnv*, jclass, jint source,
                                                              jint item, jint data)
{
    // The C++ answer maps to JNI_TRUE or JNI_FALSE explicitly.
    return maidsim_is_open(u(source), u(item), u(data)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_brelon_sim_MaidSim_openCount(JNIEnv*, jclass)
{
    return maidsim_open_count();
}

JNIEXPORT jboolean JNICALL Java_com_brelon_sim_MaidSim_hasEventProc(JNIEnv*, jclass, jint source,
                                                                    jint item, jint data)
{
    // True when the module's answer for that source, item and data object tests true in C++.
    return maidsim_event_proc(u(source), u(item), u(data)) ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
