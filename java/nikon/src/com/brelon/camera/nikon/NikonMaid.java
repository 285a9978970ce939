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

    // Live view, zoom and focus drive. Positions and sizes are in live-view pixels.
    public native boolean SetLiveView(long camera, boolean on);
    public native boolean IsLiveView(long camera);
    /** One live-view frame from its JPEG data on; null when none could be had. */
    public native byte[] getLiveViewImage(long camera);
    /** Drives the focus by a step of 1 to 3 (5, 50, 500), nearer when negative. */
    public native void driveFocus(long camera, int step);
    public native void SetLiveViewZoomPosition(long camera, int x, int y);
    public native int GetLiveViewZoomPositionX(long camera);
    public native int GetLiveViewZoomPositionY(long camera);
    public native int GetLiveViewZoomWidth(long camera);
    public native int GetLiveViewZoomHeight(long camera);

    // Settings: an enum capability's current choice is an index into its option texts.
    public native int GetSetting(long camera, int capabilityId);
    public native void SetSetting(long camera, int capabilityId, int value);
    public native String[] GetSettingOptions(long camera, int capabilityId);
    public native int getBatteryLevel(long camera);
    /** Switches bracketing off, then tells whether a bracketing count is set. */
    public native boolean getBracketing(long camera);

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
