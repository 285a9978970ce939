package com.brelon.camhelper;

/**
 * The video capture bridge's methods, as both roads offer them: the natives of QTKitCapture and the
 * requests of QTKitWireClient have the same names and signatures.
 */
interface QTKitApi {
    int Initialize();
    void Terminate();
    int GetCameraCount();
    String GetCameraName(int index);
    long DoSelectCamera(int index);
    void ReleaseCamera(long camera);
    void SetImageDimensions(long camera, int width, int height);
    int GetImageWidth(long camera);
    int GetImageHeight(long camera);
    void SetNoiseReduction(long camera, boolean on);
    int[] GetImageData(long camera);
    int[] CaptureImage(long camera, int frames, int width, int height);
}
