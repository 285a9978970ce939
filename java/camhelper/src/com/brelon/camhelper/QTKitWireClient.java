package com.brelon.camhelper;

import com.brelon.camhelper.WireChannel.Reply;
import com.brelon.camhelper.WireChannel.Request;
import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * The video capture bridge over CamHelper's wire protocol: the same methods as
 * {@code com.brelon.camera.qtkit.QTKitCapture}, each a request on a video capture request
 * connection (module 40), and the same upcalls, called from the callback messages of a video
 * capture callback connection (module 41) on a thread of the client's own. Subclasses override the
 * upcalls as they would on the JNI class. For tests and examples.
 *
 * <p>What the protocol cannot carry differs from the JNI class: an absent name or array arrives as
 * an empty one, each frame read answers a new Java array (the helper's kept array stays in the
 * helper), and the upcalls come on the callback thread, after the call that raised them may
 * already have returned.
 */
public class QTKitWireClient extends WireClient {
    private static final int VIDEO_CAPTURE = 40;
    private static final int VIDEO_CAPTURE_CALLBACK = 41;
    private static final int STATE_EVENT = 3;
    private static final int PROGRESS = 4;

    /** Connects to the helper listening on the loopback interface at that port. */
    public QTKitWireClient(int port) throws IOException {
        super(port, VIDEO_CAPTURE, VIDEO_CAPTURE_CALLBACK, type -> {
            if (type != STATE_EVENT && type != PROGRESS) {
                throw new IllegalStateException("callback message type " + type);
            }
            return 1;
        }, "QTKitWireClient");
    }

    public int Initialize() {
        return call(1, new Request(), Reply::readInt);
    }

    public void Terminate() {
        call(2, new Request());
    }

    // Devices
    public int GetCameraCount() {
        return call(3, new Request(), Reply::readInt);
    }

    public String GetCameraName(int index) {
        return call(4, new Request().putInt(index), Reply::readString);
    }

    public long DoSelectCamera(int index) {
        return call(5, new Request().putInt(index), Reply::readLong);
    }

    public void ReleaseCamera(long camera) {
        call(6, new Request().putLong(camera));
    }

    // Frame size
    public void SetImageDimensions(long camera, int width, int height) {
        call(7, new Request().putLong(camera).putInt(width).putInt(height));
    }

    public int GetImageWidth(long camera) {
        return call(8, new Request().putLong(camera), Reply::readInt);
    }

    public int GetImageHeight(long camera) {
        return call(9, new Request().putLong(camera), Reply::readInt);
    }

    public void SetNoiseReduction(long camera, boolean on) {
        call(12, new Request().putLong(camera).putByte(on ? 1 : 0));
    }

    // Frames
    public int[] GetImageData(long camera) {
        return call(10, new Request().putLong(camera), Reply::readIntArray);
    }

    public int[] CaptureImage(long camera, int frames, int width, int height) {
        Request request = new Request().putLong(camera).putInt(frames).putInt(width).putInt(height);
        return call(11, request, Reply::readIntArray);
    }

    // Upcalls, on the client's callback thread.
    public int StatusCallback(int status) {
        return 0;
    }

    public int ProgressCallback(int percent) {
        return 0;
    }

    @Override
    void upcall(int type, ByteBuffer v) {
        if (type == STATE_EVENT) {
            StatusCallback(v.getInt());
        } else {
            ProgressCallback(v.getInt());
        }
    }
}
