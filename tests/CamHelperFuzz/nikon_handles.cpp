#include "nikon_handles.h"

#include "CamHelper.h"
#include "NikonMaidNatives.h"
#include "NikonRemote.h"
#include "maid_control.h"

#include <cstdint>
#include <vector>

namespace {

enum Kind { Module, Camera };

struct Numbering {
    jlong last = 0; // the newest handle the bridge has issued
    jlong base = 0; // what the wire's 1 follows in this input
    std::vector<jlong> opened;
};
Numbering gNumbering[2];

// Wire and bridge numbers differ by the input's base, modulo 2^64; 0 is none on both sides.
jlong to_bridge(Kind kind, jlong wire)
{
    return wire == 0 ? 0
                     : static_cast<jlong>(static_cast<uint64_t>(wire) +
                                          static_cast<uint64_t>(gNumbering[kind].base));
}

jlong to_wire(Kind kind, jlong issued)
{
    if (issued == 0)
        return 0;
    gNumbering[kind].last = issued;
    gNumbering[kind].opened.push_back(issued);
    return static_cast<jlong>(static_cast<uint64_t>(issued) -
                              static_cast<uint64_t>(gNumbering[kind].base));
}

// The simulated module as each input finds it: two cameras, the second of which leaves during the
// module's fourth turn (MaidAsync), in the middle of a shot or a download of either camera.
void reset_simulation()
{
    maidsim_reset();
    maidsim_add_camera(0x10, "Nikon D90");
    maidsim_remove_camera_later(maidsim_add_camera(0x22, "Nikon D300"), 4);
}

} // namespace

#define REAL(name) __real_Java_com_brelon_camera_nikon_NikonMaid_##name
#define WRAP(name) __wrap_Java_com_brelon_camera_nikon_NikonMaid_##name

// A native whose first argument after the environment and the object is a handle of `kind`; the
// arguments after it (none, one or two) pass unchanged.
#define SHIFT0(kind, R, name)                                                                      \
    R REAL(name)(JNIEnv*, jobject, jlong);                                                         \
    R WRAP(name)(JNIEnv * e, jobject o, jlong h) { return REAL(name)(e, o, to_bridge(kind, h)); }
#define SHIFT1(kind, R, name, A)                                                                   \
    R REAL(name)(JNIEnv*, jobject, jlong, A);                                                      \
    R WRAP(name)(JNIEnv * e, jobject o, jlong h, A a)                                              \
    {                                                                                              \
        return REAL(name)(e, o, to_bridge(kind, h), a);                                            \
    }
#define SHIFT2(kind, R, name, A, B)                                                                \
    R REAL(name)(JNIEnv*, jobject, jlong, A, B);                                                   \
    R WRAP(name)(JNIEnv * e, jobject o, jlong h, A a, B b)                                         \
    {                                                                                              \
        return REAL(name)(e, o, to_bridge(kind, h), a, b);                                         \
    }

extern "C" {

jlong REAL(InitializeSDK)(JNIEnv*, jobject, jstring, jint);
jlong WRAP(InitializeSDK)(JNIEnv* e, jobject o, jstring dir, jint moduleType)
{
    return to_wire(Module, REAL(InitializeSDK)(e, o, dir, moduleType));
}

jlong REAL(selectCameraAtIndex)(JNIEnv*, jobject, jlong, jint);
jlong WRAP(selectCameraAtIndex)(JNIEnv* e, jobject o, jlong module, jint index)
{
    return to_wire(Camera, REAL(selectCameraAtIndex)(e, o, to_bridge(Module, module), index));
}

SHIFT0(Module, jint, TerminateSDK)
SHIFT0(Module, jint, getCameraCount)
SHIFT1(Module, jint, getCameraTypeAtIndex, jint)
SHIFT1(Camera, jobjectArray, GetSettingOptions, jint)
SHIFT1(Camera, jint, GetSetting, jint)
SHIFT2(Camera, void, SetSetting, jint, jint)
SHIFT0(Camera, jint, getBatteryLevel)
SHIFT0(Camera, jboolean, getBracketing)
SHIFT1(Camera, jboolean, SetLiveView, jboolean)
SHIFT0(Camera, jboolean, IsLiveView)
SHIFT0(Camera, jbyteArray, getLiveViewImage)
SHIFT1(Camera, void, driveFocus, jint)
SHIFT2(Camera, void, SetLiveViewZoomPosition, jint, jint)
SHIFT0(Camera, jint, GetLiveViewZoomPositionX)
SHIFT0(Camera, jint, GetLiveViewZoomPositionY)
SHIFT0(Camera, jint, GetLiveViewZoomWidth)
SHIFT0(Camera, jint, GetLiveViewZoomHeight)
SHIFT1(Camera, jint, CaptureImage, jstring)
SHIFT0(Camera, void, releaseCamera)
SHIFT1(Camera, jint, preCaptureImage, jstring)
SHIFT0(Camera, jint, checkForImages)

} // extern "C"

void nikon_input_begin()
{
    static const bool ready = (reset_simulation(), true);
    (void)ready;
    for (Numbering& n : gNumbering)
        n.base = n.last;
}

void nikon_input_end()
{
    JNIEnv* env = GetGlobalEnv();
    for (jlong camera : gNumbering[Camera].opened)
        REAL(releaseCamera)(env, env, camera);
    bool used = !gNumbering[Module].opened.empty();
    for (jlong module : gNumbering[Module].opened)
        REAL(TerminateSDK)(env, env, module);
    for (Numbering& n : gNumbering)
        n.opened.clear();
    // Only an open module reaches the simulation, so an input without one changed nothing.
    if (used)
        reset_simulation();
    NikonRemote_takeCameraRemovedCount();
    NikonRemote_takeProgress(nullptr, 0);
}
