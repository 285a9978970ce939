package com.brelon.sim;

/** Control of the EDSDK stand-in's simulated cameras, for tests and examples. */
public final class EdsdkSim {
    static {
        System.loadLibrary("EdsdkSimJni");
    }

    private EdsdkSim() {}

    public static final int TYPE_STRING = 2;
    public static final int TYPE_INT32 = 8;
    public static final int TYPE_UINT32 = 9;
    public static final int TYPE_BOOL = 1;
    public static final int TYPE_POINT = 31;

    /** No cameras, no faults, an empty call log. */
    public static native void reset();
    public static native int addCamera(String description, int subtype);
    /**
     * The camera is unplugged: no longer listed, its state handler hears the shutdown event 0x301,
     * and its calls (a download in progress among them) answer 0xC1, disconnected.
     */
    public static native void removeCamera(int camera);
    /** The camera is unplugged as the {@code calls}-th call of {@code call} on it comes. */
    public static native void removeCameraAt(int camera, String call, int calls);
    public static native void setProperty(int camera, int id, int type, int value);
    public static native void setPropertyText(int camera, int id, String text);
    public static native int property(int camera, int id);
    public static native void setPropertyDesc(int camera, int id, int[] values);
    /** The next {@code times} calls of {@code call} answer {@code error}; -1 always, 0 clears. */
    public static native void fail(String call, int camera, int error, int times);
    public static native void raiseStateEvent(int camera, int event, int param);
    public static native void raisePropertyEvent(int camera, int event, int id, int param);
    /** The next take-picture command delivers this file (in the order queued). */
    public static native void queueCaptureFile(int camera, String name, byte[] data);
    /** A pause between the four steps of every download of this camera. */
    public static native void setDownloadStepDelay(int camera, int micros);
    /** The shutter pressed on the camera: the files of a shot are announced without a command. */
    public static native void pressShutter(int camera);
    /** The next live-view download delivers exactly these bytes (in the order queued). */
    public static native void queueEvfFrame(int camera, byte[] data);
    /** Size of the generated JPEG live-view frames. */
    public static native void setEvfFrameSize(int camera, int width, int height);
    /** Writes are accepted but the next {@code reads} reads show the old value (-1: always). */
    public static native void setStaleReads(int camera, int id, int reads);
    /** Declares a property of any size (a wider one than four bytes, say), zero-filled. */
    public static native void setPropertySize(int camera, int id, int type, int size);
    /** The SDK calls made since the last take, one per line. */
    public static native String takeCallLog();
    public static native int liveObjectCount();
    /** Whether the SDK is started (EdsInitializeSDK made, no EdsTerminateSDK since). */
    public static native boolean sdkStarted();
    /** How many EdsInitializeSDK calls have been made. */
    public static native int initializeCount();
    /** The next {@code count} thread creations of the platform's task service fail. */
    public static native void failTaskCreation(int count);
}
