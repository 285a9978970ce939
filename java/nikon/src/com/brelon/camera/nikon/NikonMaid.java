package com.brelon.camera.nikon;

/**
 * The Java side of the Nikon camera bridge (libMaidLink): the natives and the upcalls the bridge
 * makes on the object a module was started with. The application's own class lives outside this
 * repository; this one serves the tests and the examples. Module and camera handles are opaque
 * non-zero longs, 0 meaning none.
 */
public class NikonMaid {
    static {
        System.loadLibrary("MaidLink");
    }

    // Start-up, camera list and selection
    public native long InitializeSDK(String dir, int moduleType);
    public native int TerminateSDK(long module);
    public native int getCameraCount(long module);
    public native int getCameraTypeAtIndex(long module, int index);
    public native long selectCameraAtIndex(long module, int index);
    public native void releaseCamera(long camera);

    // Shooting and image download
    public native int CaptureImage(long camera, String path);
    public native int preCaptureImage(long camera, String path);
    public native int checkForImages(long camera);

    /** The module removed the selected camera; called inside this object's monitor. */
    public void cameraRemovedCallback() {}

    /** Progress of an image transfer in percent; the answer is ignored. */
    public boolean progressCallback(int percent) {
        return false;
    }
}
