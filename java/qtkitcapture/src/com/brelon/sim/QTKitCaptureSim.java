package com.brelon.sim;

/**
 * Control of the QTKit capture stand-in's simulated devices, for tests and examples (see
 * platform/qtkitcapture/include/qtkitcapture/capture_control.h).
 */
public final class QTKitCaptureSim {
    static {
        System.loadLibrary("QTKitCaptureSimJni");
    }

    private QTKitCaptureSim() {}

    /** No devices, no faults, an empty system log. */
    public static native void reset();
    /** A scenario's lines, separated by newlines or ';'; false when a line is not understood. */
    public static native boolean loadScenarioText(String text);
    /** Kind: video, muxed, sound or none. Answers the device's number. */
    public static native int addDevice(String kind, String name, int width, int height, double fps);
    public static native void setRowPadding(int device, int bytes);
    public static native void setAlpha(int device, int alpha);
    /** A frame comes only once the one before has been read. */
    public static native void setPaced(int device, boolean paced);
    /** 0 opens, 1 refuses, 2 opens handing back an error object. */
    public static native void setOpenResult(int device, int result);
    /** The session refuses "addInput" or "addOutput". */
    public static native void failSession(int device, String call);
    public static native void failLocks(int device, int times);
    public static native void postRuntimeError(int device, String reason);
    /** "640 480 BGRA", "- - BGRA": what the device's output was last asked for. */
    public static native String outputAttributes(int device);
    /** "vide=1", "muxx=1 soun=0": the connections of the device's latest input. */
    public static native String inputConnections(int device);
    public static native int framesDelivered(int device);
    public static native int runningSessions();
    public static native int liveBuffers();
    public static native int observerCount();
    /** The system log's messages since the last take, one per line. */
    public static native String takeSystemLog();
    /** The pixel of frame n at (x, y) for a device of that alpha. */
    public static native int patternPixel(int frame, int x, int y, int alpha);
}
