package com.brelon.camhelper;

/**
 * The Canon bridge's methods, as both roads offer them: the natives of CanonEdsWrapper and the
 * requests of CanonWireClient have the same names and signatures.
 */
interface CanonApi {
    int InitializeSDK();
    int[] GetCameraList();
    String GetCameraName(int camera);
    void Idle();
    int DoOpenSession(int camera);
    int CloseSession(int session);
    int PreCaptureImage(int session, String path);
    int DoCaptureImage(int session, String path);
    int DoStartLiveView(int session);
    int DoStopLiveView(int session);
    byte[] DoGetLiveViewImageData(int session);
    void SetLiveViewZoom(int session, boolean on);
    boolean IsLiveViewZoom(int session);
    void SetLiveViewZoomPosition(int session, float x, float y);
    float GetLiveViewZoomPositionX(int session);
    float GetLiveViewZoomPositionY(int session);
    void DriveFocus(int session, int step);
    int GetSetting(int session, int propertyId);
    boolean SetSetting(int session, int propertyId, int value);
    int[] GetSettingOptions(int session, int propertyId);
    String GetFirmwareVersion(int session);
}
