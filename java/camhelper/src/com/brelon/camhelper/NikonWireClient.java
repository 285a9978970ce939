package com.brelon.camhelper;

import com.brelon.camhelper.WireChannel.Reply;
import com.brelon.camhelper.WireChannel.Request;
import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * The Nikon bridge over CamHelper's wire protocol: the same methods as
 * {@code com.brelon.camera.nikon.NikonMaid}, each a request on a Nikon request connection (module
 * 20, module and camera handles as int64), and the same upcalls, called from the callback messages
 * of a Nikon callback connection (module 21) on a thread of the client's own:
 * {@link #cameraRemovedCallback} inside this object's monitor, as the JNI library calls it, and
 * {@link #progressCallback}. Subclasses override the upcalls as they would on the JNI class.
 *
 * <p>What the protocol cannot carry differs from the JNI class: an absent array arrives as an empty
 * one (no option list, no live-view frame), a path is sent as UTF-8, and a shot ({@link
 * #CaptureImage}) is the timed shot with a moment already past. The upcalls come on the callback
 * thread, so they may follow the return of the call that raised them; the answer of
 * {@code progressCallback} goes nowhere. The helper's module state outlives the connection: a
 * client that closes leaves its module open unless it called {@link #TerminateSDK}.
 *
 * <pre>{@code
 * try (NikonWireClient nikon = new NikonWireClient(54839)) {
 *     long module = nikon.InitializeSDK(moduleFolder, 8);
 *     long camera = nikon.selectCameraAtIndex(module, 0);
 *     int result = nikon.CaptureImage(camera, "/tmp/frame0001");
 *     nikon.releaseCamera(camera);
 *     nikon.TerminateSDK(module);
 * }
 * }</pre>
 */
public class NikonWireClient extends WireClient {
    /** The helper's port when the application starts it. */
    public static final int SERVER_PORT = 54839;

    private static final int NIKON = 20;
    private static final int NIKON_CALLBACK = 21;
    private static final int PROGRESS = 4;
    private static final int CAMERA_REMOVED = 5;

    /** Connects to the helper listening on the loopback interface at that port. */
    public NikonWireClient(int port) throws IOException {
        super(port, NIKON, NIKON_CALLBACK, type -> switch (type) {
            case PROGRESS -> 1;
            case CAMERA_REMOVED -> 0;
            default -> throw new IllegalStateException("callback message type " + type);
        }, "NikonWireClient");
    }

    // Start-up, camera list and selection
    public long InitializeSDK(String dir, int moduleType) {
        return call(1, new Request().putString(dir).putInt(moduleType), Reply::readLong);
    }

    public int TerminateSDK(long module) {
        return call(2, new Request().putLong(module), Reply::readInt);
    }

    public int getCameraCount(long module) {
        return call(3, new Request().putLong(module), Reply::readInt);
    }

    public int getCameraTypeAtIndex(long module, int index) {
        return call(4, new Request().putLong(module).putInt(index), Reply::readInt);
    }

    public long selectCameraAtIndex(long module, int index) {
        return call(5, new Request().putLong(module).putInt(index), Reply::readLong);
    }

    public void releaseCamera(long camera) {
        call(21, new Request().putLong(camera));
    }

    // Live view, zoom and focus drive
    public boolean SetLiveView(long camera, boolean on) {
        return call(11, new Request().putLong(camera).putByte(on ? 1 : 0), Reply::readBoolean);
    }

    public boolean IsLiveView(long camera) {
        return call(12, new Request().putLong(camera), Reply::readBoolean);
    }

    public byte[] getLiveViewImage(long camera) {
        return call(13, new Request().putLong(camera), Reply::readByteArray);
    }

    public void driveFocus(long camera, int step) {
        call(14, new Request().putLong(camera).putInt(step));
    }

    public void SetLiveViewZoomPosition(long camera, int x, int y) {
        call(15, new Request().putLong(camera).putInt(x).putInt(y));
    }

    public int GetLiveViewZoomPositionX(long camera) {
        return call(16, new Request().putLong(camera), Reply::readInt);
    }

    public int GetLiveViewZoomPositionY(long camera) {
        return call(17, new Request().putLong(camera), Reply::readInt);
    }

    public int GetLiveViewZoomWidth(long camera) {
        return call(18, new Request().putLong(camera), Reply::readInt);
    }

    public int GetLiveViewZoomHeight(long camera) {
        return call(19, new Request().putLong(camera), Reply::readInt);
    }

    // Settings
    public int GetSetting(long camera, int capabilityId) {
        return call(7, new Request().putLong(camera).putInt(capabilityId), Reply::readInt);
    }

    public void SetSetting(long camera, int capabilityId, int value) {
        call(8, new Request().putLong(camera).putInt(capabilityId).putInt(value));
    }

    public String[] GetSettingOptions(long camera, int capabilityId) {
        return call(6, new Request().putLong(camera).putInt(capabilityId),
                Reply::readStringArray);
    }

    public int getBatteryLevel(long camera) {
        return call(9, new Request().putLong(camera), Reply::readInt);
    }

    public boolean getBracketing(long camera) {
        return call(10, new Request().putLong(camera), Reply::readBoolean);
    }

    // Shooting and image download
    public int CaptureImage(long camera, String path) {
        return CaptureImageAt(camera, path, 0);
    }

    /** The timed shot: taken at {@code whenMicros} (since 1970), at once when that has passed. */
    public int CaptureImageAt(long camera, String path, long whenMicros) {
        Request request = new Request().putLong(camera).putString(path).putLong(whenMicros);
        return call(20, request, Reply::readInt);
    }

    public int preCaptureImage(long camera, String path) {
        return call(22, new Request().putLong(camera).putString(path), Reply::readInt);
    }

    public int checkForImages(long camera) {
        return call(23, new Request().putLong(camera), Reply::readInt);
    }

    // Upcalls, on the client's callback thread.

    /** The module removed the selected camera; called inside this object's monitor. */
    public void cameraRemovedCallback() {}

    /** Progress of an image transfer in percent; the answer is ignored. */
    public boolean progressCallback(int percent) {
        return false;
    }

    @Override
    void upcall(int type, ByteBuffer values) {
        if (type == PROGRESS) {
            progressCallback(values.getInt());
        } else {
            synchronized (this) {
                cameraRemovedCallback();
            }
        }
    }
}
