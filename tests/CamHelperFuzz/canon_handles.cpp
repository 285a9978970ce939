#include "CamHelper.h"
#include "CanonEdsjnilib.h"
#include "edsdk_control.h"
#include "input_handles.h"
#include "input_numbering.h"

#include <memory>

namespace {

InputNumbering<jint> gCameras;  // from the camera list
InputNumbering<jint> gSessions; // from DoOpenSession
bool gTerminated = false;       // the input stopped the SDK

// The simulated SDK as each input finds it: one camera, a "Canon EOS 50D" that describes its
// settings (not legacy, so that closing its session lets go of it).
void reset_simulation()
{
    edssim_reset();
    edssim_describe_settings(edssim_add_camera("Canon EOS 50D", 1));
}

} // namespace

#define CANON Java_com_brelon_camera_canon_CanonEdsWrapper_
#define SESSION(R, name, params, args)                                                             \
    FUZZ_HANDLE_NATIVE(CANON, gSessions, R, name, jint, params, args)

extern "C" {

jintArray FUZZ_REAL(CANON, GetCameraList)(JNIEnv*, jobject);
jintArray FUZZ_WRAP(CANON, GetCameraList)(JNIEnv* e, jobject o)
{
    jintArray cameras = FUZZ_REAL(CANON, GetCameraList)(e, o);
    for (jsize i = 0; cameras && i < cameras->length; ++i) {
        jint& camera = static_cast<jint*>(cameras->data)[i];
        camera = gCameras.to_wire(camera);
    }
    return cameras;
}

jint FUZZ_REAL(CANON, DoOpenSession)(JNIEnv*, jobject, jint);
jint FUZZ_WRAP(CANON, DoOpenSession)(JNIEnv* e, jobject o, jint camera)
{
    return gSessions.to_wire(FUZZ_REAL(CANON, DoOpenSession)(e, o, gCameras.to_bridge(camera)));
}

jint FUZZ_REAL(CANON, TerminateSDK)(JNIEnv*, jobject);
jint FUZZ_WRAP(CANON, TerminateSDK)(JNIEnv* e, jobject o)
{
    gTerminated = true;
    return FUZZ_REAL(CANON, TerminateSDK)(e, o);
}

FUZZ_NATIVE(CANON, jint, InitializeSDK, (JNIEnv * e, jobject o), (e, o))
FUZZ_NATIVE(CANON, void, Idle, (JNIEnv * e, jobject o), (e, o))
FUZZ_HANDLE_NATIVE(CANON, gCameras, jstring, GetCameraName, jint, (), ())
SESSION(jint, CloseSession, (), ())
SESSION(jint, DoStartLiveView, (), ())
SESSION(jint, DoStopLiveView, (), ())
SESSION(void, DriveFocus, (, jint a), (, a))
SESSION(jstring, GetFirmwareVersion, (), ())
SESSION(jbyteArray, DoGetLiveViewImageData, (), ())
SESSION(jfloat, GetLiveViewZoomPositionX, (), ())
SESSION(jfloat, GetLiveViewZoomPositionY, (), ())
SESSION(jint, GetSetting, (, jint a), (, a))
SESSION(jintArray, GetSettingOptions, (, jint a), (, a))
SESSION(jboolean, IsLiveViewZoom, (), ())
SESSION(void, SetLiveViewZoom, (, jboolean a), (, a))
SESSION(void, SetLiveViewZoomPosition, (, jfloat a, jfloat b), (, a, b))
SESSION(jboolean, SetSetting, (, jint a, jint b), (, a, b))
SESSION(jint, DoCaptureImage, (, jstring a), (, a))
SESSION(jint, PreCaptureImage, (, jstring a), (, a))

} // extern "C"

// The channel holds a session by its handle while it sends the session's live-view frame.
std::shared_ptr<CanonCameraData> real_canon_session(jint,
                                                    bool) __asm__("__real__Z13canon_sessionib");
std::shared_ptr<CanonCameraData> wrap_canon_session(jint,
                                                    bool) __asm__("__wrap__Z13canon_sessionib");
std::shared_ptr<CanonCameraData> wrap_canon_session(jint session, bool open_only)
{
    return real_canon_session(gSessions.to_bridge(session), open_only);
}

void canon_input_begin()
{
    static const bool ready = [] {
        JNIEnv* env = GetGlobalEnv();
        FUZZ_REAL(CANON, InitializeSDK)(env, env);
        reset_simulation();
        return true;
    }();
    (void)ready;
    gCameras.begin();
    gSessions.begin();
}

void canon_input_end()
{
    JNIEnv* env = GetGlobalEnv();
    gCameras.take_opened(); // the bridge has no call that lets go of a listed camera
    std::vector<jint> sessions = gSessions.take_opened();
    for (jint session : sessions)
        FUZZ_REAL(CANON, CloseSession)(env, env, session);
    // Only a session reaches a camera's state, so an input without one changed nothing there.
    if (!sessions.empty())
        reset_simulation();
    if (gTerminated) {
        FUZZ_REAL(CANON, InitializeSDK)(env, env); // started again, as the next input finds it
        gTerminated = false;
    }
}
