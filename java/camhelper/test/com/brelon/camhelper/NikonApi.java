package com.brelon.camhelper;

/**
 * The Nikon bridge's methods, as both roads offer them: the natives of NikonMaid and the requests
 * of NikonWireClient have the same names and signatures.
 */
interface NikonApi {
    long InitializeSDK(String dir, int moduleType);
    int TerminateSDK(long module);
    int getCameraCount(long module);
    int getCameraTypeAtIndex(long module, int index);
    long selectCameraAtIndex(long module, int index);
    void releaseCamera(long camera);
    boolean SetLiveView(long camera, boolean on);
    boolean IsLiveView(long camera);
    byte[] getLiveViewImage(long camera);
    void driveFocus(long camera, int step);
    void SetLiveViewZoomPosition(long camera, int x, int y);
    int GetLiveViewZoomPositionX(long camera);
    int GetLiveViewZoomPositionY(long camera);
    int GetLiveViewZoomWidth(long camera);
    int GetLiveViewZoomHeight(long camera);
    int GetSetting(long camera, int capabilityId);
    void SetSetting(long camera, int capabilityId, int value);
    String[] GetSettingOptions(long camera, int capabilityId);
    int getBatteryLevel(long camera);
    boolean getBracketing(long camera);
    int CaptureImage(long camera, String path);
    int preCaptureImage(long camera, String path);
    int checkForImages(long camera);
}
