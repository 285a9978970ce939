/*
 * Wraps the video capture natives so that camera handles count from 1 in each fuzz input. Only
 * DoSelectCamera issues handles, which are recorded and shifted to the wire. Natives that take a
 * camera map it back, while those taking an index or nothing pass through. video_input_end
 * releases every camera this input selected.
 */
#include "CamHelper.h"
#include "input_handles.h"
#include "input_numbering.h"

namespace {

InputNumbering<jlong> gCameras; // from DoSelectCamera

} // namespace

#define QTKIT Java_com_brelon_camera_qtkit_QTKitCapture_
#define CAMERA(R, name, params, args)                                                              \
    FUZZ_HANDLE_NATIVE(QTKIT, gCameras, R, name, jlong, params, args)

extern "C" {

jlong FUZZ_REAL(QTKIT, DoSelectCamera)(JNIEnv*, jobject, jint);
jlong FUZZ_WRAP(QTKIT, DoSelectCamera)(JNIEnv* e, jobject o, jint index)
{
    return gCameras.to_wire(FUZZ_REAL(QTKIT, DoSelectCamera)(e, o, index));
}

FUZZ_NATIVE(QTKIT, jint, Initialize, (JNIEnv * e, jobject o), (e, o))
FUZZ_NATIVE(QTKIT, void, Terminate, (JNIEnv * e, jobject o), (e, o))
FUZZ_NATIVE(QTKIT, jint, GetCameraCount, (JNIEnv * e, jobject o), (e, o))
FUZZ_NATIVE(QTKIT, jstring, GetCameraName, (JNIEnv * e, jobject o, jint index), (e, o, index))
CAMERA(void, ReleaseCamera, (), ())
CAMERA(void, SetImageDimensions, (, jint a, jint b), (, a, b))
CAMERA(jint, GetImageWidth, (), ())
CAMERA(jint, GetImageHeight, (), ())
CAMERA(jintArray, GetImageData, (), ())
CAMERA(jintArray, CaptureImage, (, jint a, jint b, jint c), (, a, b, c))
CAMERA(void, SetNoiseReduction, (, jboolean a), (, a))

} // extern "C"

// Only the numbering starts anew here.
void video_input_begin() { gCameras.begin(); }

void video_input_end()
{
    JNIEnv* env = GetGlobalEnv();
    // The real native gets the recorded bridge handle, since the wrapper would add the base again.
    for (jlong camera : gCameras.take_opened())
        FUZZ_REAL(QTKIT, ReleaseCamera)(env, env, camera);
}
