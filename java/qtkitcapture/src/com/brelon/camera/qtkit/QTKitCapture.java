package com.brelon.camera.qtkit;

/**
 * The Java side of the video capture bridge (libFrameGrab): the natives and the upcalls the bridge
 * makes on the object a native is called on. The application's own class lives outside this
 * repository; this one serves the tests and the examples. Camera handles are opaque non-zero
 * longs, 0 meaning none. Pixels are 0xAARRGGBB ints, rows from top to bottom.
 */
public class QTKitCapture {
    static {
        System.loadLibrary("FrameGrab");
    }

    public native int Initialize();
    public native void Terminate();

    // Devices
    public native int GetCameraCount();
    public native String GetCameraName(int index);
    public native long DoSelectCamera(int index);
    public native void ReleaseCamera(long camera);

    // Frame size
    public native void SetImageDimensions(long camera, int width, int height);
    public native int GetImageWidth(long camera);
    public native int GetImageHeight(long camera);
    public native void SetNoiseReduction(long camera, boolean on);

    // Frames: the latest frame in the camera's own array, and a still of one or more frames
    // averaged in a new array.
    public native int[] GetImageData(long camera);
    public native int[] CaptureImage(long camera, int frames, int width, int height);

    /** Upcall: a status of the bridge. */
    public int StatusCallback(int status) {
        return 0;
    }

    /** Upcall: the percentage of an averaged capture done, after each frame. */
    public int ProgressCallback(int percent) {
        return 0;
    }
}
