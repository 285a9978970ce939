package com.brelon.camera.canon;

/**
 * The Java side of the Canon camera bridge (libEosLink): the natives and the upcalls the bridge makes
 * on the object a session was opened with. The application's own class lives outside this
 * repository; this one serves the tests and the examples. Camera references and session handles
 * are opaque non-zero ints, 0 meaning none.
 */
public class CanonEdsWrapper {
    static {
        System.loadLibrary("EosLink");
    }

    // Start-up and cameras
    public native int InitializeSDK();
    public native int[] GetCameraList();
    public native String GetCameraName(int camera);
    public native void Idle();
    public native int TerminateSDK();

    // Sessions
    public native int DoOpenSession(int camera);
    public native int CloseSession(int session);
    public native void ExtendShutdownTimer(int session);

    // Shooting
    public native int PreCaptureImage(int session, String path);
    public native int DoCaptureImage(int session, String path);

    // Live view, zoom and focus
    public native int DoStartLiveView(int session);
    public native int DoStopLiveView(int session);
    public native byte[] DoGetLiveViewImageData(int session);
    public native void SetLiveViewZoom(int session, boolean on);
    public native boolean IsLiveViewZoom(int session);
    public native void SetLiveViewZoomPosition(int session, float x, float y);
    public native float GetLiveViewZoomPositionX(int session);
    public native float GetLiveViewZoomPositionY(int session);
    public native void DriveFocus(int session, int step);

    // Settings
    public native int GetSetting(int session, int propertyId);
    public native boolean SetSetting(int session, int propertyId, int value);
    public native int[] GetSettingOptions(int session, int propertyId);
    public native String GetFirmwareVersion(int session);

    // Upcalls from the EDSDK thread. The results go back to EDSDK; true from progressCallback asks
    // it to cancel the download.
    public int handleObjectEvent(int session, int event, int objectRef) {
        return 0;
    }

    public int handlePropertyEvent(int session, int event, int propertyId, int param) {
        return 0;
    }

    public int handleStateEvent(int session, int event, int param) {
        return 0;
    }

    public boolean progressCallback(int session, int percent) {
        return false;
    }
}
