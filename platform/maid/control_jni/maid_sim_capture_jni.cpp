// The simulated module's shots as natives of com.brelon.sim.MaidSim.
#include "maid_control.h"

#include <jni.h>

#include <vector>

extern "C" {

// A null array passes a count of -1, which is kept apart from an empty array: that one passes an
// empty list with a count of 0.
JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_setShotImages(JNIEnv* env, jclass, jint source,
                                                                 jintArray images)
{
    if (!images) {
        maidsim_set_shot_images(static_cast<uint32_t>(source), nullptr, -1);
        return;
    }
    // The whole array is copied out first, so the loop reads plain memory.
    std::vector<jint> numbers(static_cast<size_t>(env->GetArrayLength(images)));
    if (!numbers.empty())
        env->GetIntArrayRegion(images, 0, static_cast<jsize>(numbers.size()), numbers.data());
    std::vector<maidsim_image> list;
    // The ints come in groups of five, one image per group in order, and a trailing partial group
    // is dropped, so 12 ints give two images.
    for (size_t i = 0; i + 5 <= numbers.size(); i += 5) {
        const jint* n = &numbers[i];
        list.push_back({static_cast<uint32_t>(n[0]), static_cast<uint32_t>(n[1]),
                        static_cast<uint32_t>(n[2]), static_cast<uint32_t>(n[3]),
                        static_cast<uint32_t>(n[4])});
    }
    maidsim_set_shot_images(static_cast<uint32_t>(source), list.data(),
                            static_cast<int>(list.size()));
}

JNIEXPORT void JNICALL Java_com_brelon_sim_MaidSim_takeShot(JNIEnv*, jclass, jint source)
{
    maidsim_take_shot(static_cast<uint32_t>(source));
}

} // extern "C"
