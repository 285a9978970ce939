package com.brelon.camhelper;

import com.brelon.camhelper.WireChannel.Reply;
import com.brelon.camhelper.WireChannel.Request;
import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * The Canon bridge over CamHelper's wire protocol: the same methods as
 * {@code com.brelon.camera.canon.CanonEdsWrapper}, each a request on a Canon request connection
 * (module 10), and the same upcalls, called from the callback messages of a Canon callback
 * connection (module 11) on a thread of the client's own. Subclasses override the upcalls as they
 * would on the JNI class. For tests and examples.
 *
 * <p>What the protocol cannot carry differs from the JNI class: an absent string or array arrives
 * as an empty one, a path is sent as UTF-8, and a shot ({@link #DoCaptureImage}) is the timed shot
 * with a moment already past. Upcall results go nowhere: a download is never cancelled.
 */
public class CanonWireClient extends WireClient {
    private static final int CANON = 10;
    private static final int CANON_CALLBACK = 11;

    /** Connects to the helper listening on the loopback interface at that port. */
    public CanonWireClient(int port) throws IOException {
        super(port, CANON, CANON_CALLBACK, type -> switch (type) {
            case 1, 3 -> 3;
            case 2 -> 4;
            case 4 -> 2;
            default -> throw new IllegalStateException("callback message type " + type);
        }, "CanonWireClient");
    }

    // Start-up and cameras
    public int InitializeSDK() {
        return call(1, new Request(), Reply::readInt);
    }

    public int[] GetCameraList() {
        return call(2, new Request(), Reply::readIntArray);
    }

    public String GetCameraName(int camera) {
        return call(5, new Request().putInt(camera), Reply::readString);
    }

    public void Idle() {
        call(18, new Request());
    }

    public int TerminateSDK() {
        return call(23, new Request(), Reply::readInt);
    }

    // Sessions
    public int DoOpenSession(int camera) {
        return call(7, new Request().putInt(camera), Reply::readInt);
    }

    public int CloseSession(int session) {
        return call(8, new Request().putInt(session), Reply::readInt);
    }

    // Shooting
    public int PreCaptureImage(int session, String path) {
        return call(25, new Request().putInt(session).putString(path), Reply::readInt);
    }

    public int DoCaptureImage(int session, String path) {
        return DoCaptureImageAt(session, path, 0);
    }

    /** The timed shot: taken at {@code whenMicros} (since 1970), at once when that has passed. */
    public int DoCaptureImageAt(int session, String path, long whenMicros) {
        Request request = new Request().putInt(session).putString(path).putLong(whenMicros);
        return call(24, request, Reply::readInt);
    }

    // Live view, zoom and focus
    public int DoStartLiveView(int session) {
        return call(9, new Request().putInt(session), Reply::readInt);
    }

    public int DoStopLiveView(int session) {
        return call(10, new Request().putInt(session), Reply::readInt);
    }

    public byte[] DoGetLiveViewImageData(int session) {
        return call(13, new Request().putInt(session), Reply::readByteArray);
    }

    public void SetLiveViewZoom(int session, boolean on) {
        call(20, new Request().putInt(session).putByte(on ? 1 : 0));
    }

    public boolean IsLiveViewZoom(int session) {
        return call(19, new Request().putInt(session), Reply::readBoolean);
    }

    public void SetLiveViewZoomPosition(int session, float x, float y) {
        call(21, new Request().putInt(session).putFloat(x).putFloat(y));
    }

    public float GetLiveViewZoomPositionX(int session) {
        return call(14, new Request().putInt(session), Reply::readFloat);
    }

    public float GetLiveViewZoomPositionY(int session) {
        return call(15, new Request().putInt(session), Reply::readFloat);
    }

    public void DriveFocus(int session, int step) {
        call(11, new Request().putInt(session).putInt(step));
    }

    // Settings
    public int GetSetting(int session, int propertyId) {
        return call(16, new Request().putInt(session).putInt(propertyId), Reply::readInt);
    }

    public boolean SetSetting(int session, int propertyId, int value) {
        Request request = new Request().putInt(session).putInt(propertyId).putInt(value);
        return call(22, request, Reply::readBoolean);
    }

    public int[] GetSettingOptions(int session, int propertyId) {
        return call(17, new Request().putInt(session).putInt(propertyId), Reply::readIntArray);
    }

    public String GetFirmwareVersion(int session) {
        return call(12, new Request().putInt(session), Reply::readString);
    }

    // Upcalls, on the client's callback thread.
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

    @Override
    void upcall(int type, ByteBuffer v) {
        switch (type) {
            case 1 -> handleObjectEvent(v.getInt(), v.getInt(), v.getInt());
            case 2 -> handlePropertyEvent(v.getInt(), v.getInt(), v.getInt(), v.getInt());
            case 3 -> handleStateEvent(v.getInt(), v.getInt(), v.getInt());
            default -> progressCallback(v.getInt(), v.getInt());
        }
    }
}
