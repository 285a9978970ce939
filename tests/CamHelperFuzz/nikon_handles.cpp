/*
 * Wraps the Nikon MAID natives so that module and camera handles are numbered per fuzz input.
 * InitializeSDK and selectCameraAtIndex record each handle they issue and answer it shifted to the
 * wire, and the other natives map their wire handle back before the real call. nikon_input_begin
 * starts a new numbering and sets up the simulated module once per process. nikon_input_end
 * releases this input's cameras, terminates its modules, restores the simulation and takes pending
 * notices.
 */
#include "CamHelper.h"
#include "NikonMaidNatives.h"
#include "NikonRemote.h"
#include "input_handles.h"
#include "input_numbering.h"
#include "maid_control.h"

namespace {

InputNumbering<jlong> gModules;
InputNumbering<jlong> gCameras;

// The simulated module as each input finds it: two cameras, the second of which leaves during the
// module's fourth turn (MaidAsync), in the middle of a shot or a download of either camera.
void reset_simulation()
{
    maidsim_reset();
    maidsim_add_camera(0x10, "Nikon D90");
    // The removal is scheduled on the handle that maidsim_add_camera returns for the second
    // camera.
    maidsim_remove_camera_later(maidsim_add_camera(0x22, "Nikon D300"), 4);
}

} // namespace

#define NIKON Java_com_brelon_camera_nikon_NikonMaid_
#define MODULE(R, name, params, args)                                                              \
    FUZZ_HANDLE_NATIVE(NIKON, gModules, R, name, jlong, params, args)
#define CAMERA(R, name, params, args)                                                              \
    FUZZ_HANDLE_NATIVE(NIKON, gCameras, R, name, jlong, params, args)

extern "C" {

jlong FUZZ_REAL(NIKON, InitializeSDK)(JNIEnv*, jobject, jstring, jint);
jlong FUZZ_WRAP(NIKON, InitializeSDK)(JNIEnv* e, jobject o, jstring dir, jint moduleType)
{
    return gModules.to_wire(FUZZ_REAL(NIKON, InitializeSDK)(e, o, dir, moduleType));
}

jlong FUZZ_REAL(NIKON, selectCameraAtIndex)(JNIEnv*, jobject, jlong, jint);
jlong FUZZ_WRAP(NIKON, selectCameraAtIndex)(JNIEnv* e, jobject o, jlong module, jint index)
{
    // Only the module argument is mapped back to the bridge's handle; the camera index passes
    // unchanged.
    return gCameras.to_wire(
        FUZZ_REAL(NIKON, selectCameraAtIndex)(e, o, gModules.to_bridge(module), index));
}

MODULE(jint, TerminateSDK, (), ())
MODULE(jint, getCameraCount, (), ())
MODULE(jint, getCameraTypeAtIndex, (, jint a), (, a))
CAMERA(jobjectArray, GetSettingOptions, (, jint a), (, a))
CAMERA(jint, GetSetting, (, jint a), (, a))
CAMERA(void, SetSetting, (, jint a, jint b), (, a, b))
CAMERA(jint, getBatteryLevel, (), ())
CAMERA(jboolean, getBracketing, (), ())
CAMERA(jboolean, SetLiveView, (, jboolean a), (, a))
CAMERA(jboolean, IsLiveView, (), ())
CAMERA(jbyteArray, getLiveViewImage, (), ())
CAMERA(void, driveFocus, (, jint a), (, a))
CAMERA(void, SetLiveViewZoomPosition, (, jint a, jint b), (, a, b))
CAMERA(jint, GetLiveViewZoomPositionX, (), ())
CAMERA(jint, GetLiveViewZoomPositionY, (), ())
CAMERA(jint, GetLiveViewZoomWidth, (), ())
CAMERA(jint, GetLiveViewZoomHeight, (), ())
CAMERA(jint, CaptureImage, (, jstring a), (, a))
CAMERA(void, releaseCamera, (), ())
CAMERA(jint, preCaptureImage, (, jstring a), (, a))
CAMERA(jint, checkForImages, (), ())

} // extern "C"

void nikon_input_begin()
{
    // The function-local static runs reset_simulation only on the first call, so each later input
    // finds the state that the previous nikon_input_end left.
    static const bool ready = (reset_simulation(), true);
    (void)ready;
    gModules.begin();
    gCameras.begin();
}

void nikon_input_end()
{
    JNIEnv* env = GetGlobalEnv();
    // Cameras are released before their modules terminate. The real natives take the recorded
    // bridge handles directly, because the wrappers would shift them a second time.
    for (jlong camera : gCameras.take_opened())
        FUZZ_REAL(NIKON, releaseCamera)(env, env, camera);
    std::vector<jlong> modules = gModules.take_opened();
    for (jlong module : modules)
        FUZZ_REAL(NIKON, TerminateSDK)(env, env, module);
    // Only an open module reaches the simulation, so an input without one changed nothing.
    if (!modules.empty())
        reset_simulation();
    // Taking the removed-camera count and the progress keeps this input's notices from reaching
    // the next input.
    NikonRemote_takeCameraRemovedCount();
    NikonRemote_takeProgress(nullptr, 0);
}
