package com.brelon.camhelper;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.function.Function;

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
public class CanonWireClient implements AutoCloseable {
    private static final int CANON = 10;
    private static final int CANON_CALLBACK = 11;
    private static final int CALLBACK_MAGIC = 0x112233;

    private final Socket requests;
    private final Socket callbacks;
    private final InputStream in;
    private final OutputStream out;
    private final Thread callbackReader;

    /** Connects to the helper listening on the loopback interface at that port. */
    public CanonWireClient(int port) throws IOException {
        InetAddress loopback = InetAddress.getLoopbackAddress();
        // The callback connection first, so that it is in place before any event can be raised.
        callbacks = new Socket(loopback, port);
        callbacks.getOutputStream().write(CANON_CALLBACK);
        requests = new Socket(loopback, port);
        requests.setTcpNoDelay(true);
        in = requests.getInputStream();
        out = requests.getOutputStream();
        out.write(CANON);
        callbackReader = new Thread(this::readCallbacks, "CanonWireClient callbacks");
        callbackReader.setDaemon(true);
        callbackReader.start();
    }

    @Override
    public void close() throws IOException {
        requests.close();
        callbacks.close();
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
        call(18, new Request(), r -> null);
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
        call(20, new Request().putInt(session).putByte(on ? 1 : 0), r -> null);
    }

    public boolean IsLiveViewZoom(int session) {
        return call(19, new Request().putInt(session), r -> r.readByte() != 0);
    }

    public void SetLiveViewZoomPosition(int session, float x, float y) {
        call(21, new Request().putInt(session).putFloat(x).putFloat(y), r -> null);
    }

    public float GetLiveViewZoomPositionX(int session) {
        return call(14, new Request().putInt(session), Reply::readFloat);
    }

    public float GetLiveViewZoomPositionY(int session) {
        return call(15, new Request().putInt(session), Reply::readFloat);
    }

    public void DriveFocus(int session, int step) {
        call(11, new Request().putInt(session).putInt(step), r -> null);
    }

    // Settings
    public int GetSetting(int session, int propertyId) {
        return call(16, new Request().putInt(session).putInt(propertyId), Reply::readInt);
    }

    public boolean SetSetting(int session, int propertyId, int value) {
        Request request = new Request().putInt(session).putInt(propertyId).putInt(value);
        return call(22, request, r -> r.readByte() != 0);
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

    /** A request's arguments in wire form: little-endian values, strings as length and UTF-8. */
    private static final class Request {
        private ByteBuffer bytes = ByteBuffer.allocate(64).order(ByteOrder.LITTLE_ENDIAN);

        private Request room(int n) {
            if (bytes.remaining() < n) {
                ByteBuffer bigger = ByteBuffer.allocate(bytes.capacity() * 2 + n)
                        .order(ByteOrder.LITTLE_ENDIAN);
                bigger.put(bytes.flip());
                bytes = bigger;
            }
            return this;
        }

        Request putByte(int v) {
            room(1).bytes.put((byte) v);
            return this;
        }

        Request putInt(int v) {
            room(4).bytes.putInt(v);
            return this;
        }

        Request putLong(long v) {
            room(8).bytes.putLong(v);
            return this;
        }

        /** Thousandths of the value, cut toward zero, as an int64. */
        Request putFloat(float v) {
            return putLong((long) (v * 1000.0f));
        }

        Request putString(String s) {
            byte[] text = s == null ? new byte[0] : s.getBytes(StandardCharsets.UTF_8);
            putInt(text.length);
            room(text.length).bytes.put(text);
            return this;
        }

        byte[] frame(int method) {
            byte[] body = Arrays.copyOf(bytes.array(), bytes.position());
            byte[] frame = new byte[body.length + 2];
            frame[0] = (byte) method;
            System.arraycopy(body, 0, frame, 1, body.length);
            frame[frame.length - 1] = CANON;
            return frame;
        }
    }

    /** Reads a reply's payload from the request connection. */
    private final class Reply {
        int readByte() {
            return readFully(in, 1)[0] & 0xFF;
        }

        int readInt() {
            return ByteBuffer.wrap(readFully(in, 4)).order(ByteOrder.LITTLE_ENDIAN).getInt();
        }

        float readFloat() {
            ByteBuffer b = ByteBuffer.wrap(readFully(in, 8)).order(ByteOrder.LITTLE_ENDIAN);
            long thousandths = b.getLong();
            return (float) thousandths / 1000.0f;
        }

        String readString() {
            return new String(readFully(in, readInt()), StandardCharsets.UTF_8);
        }

        byte[] readByteArray() {
            return readFully(in, readInt());
        }

        int[] readIntArray() {
            int n = readInt();
            ByteBuffer b = ByteBuffer.wrap(readFully(in, 4 * n)).order(ByteOrder.LITTLE_ENDIAN);
            int[] values = new int[n];
            for (int i = 0; i < n; i++) {
                values[i] = b.getInt();
            }
            return values;
        }
    }

    /** Sends one request and reads its acknowledgement and its reply, one request at a time. */
    private synchronized <T> T call(int method, Request request, Function<Reply, T> payload) {
        try {
            out.write(request.frame(method));
            expect(method, "acknowledgement");
            expect(method, "reply");
            return payload.apply(new Reply());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private void expect(int method, String what) {
        byte[] head = readFully(in, 2);
        if (head[0] != CANON || head[1] != method) {
            throw new IllegalStateException("unexpected " + what + " " + (head[0] & 0xFF) + " "
                    + (head[1] & 0xFF) + " to method " + method);
        }
    }

    private static byte[] readFully(InputStream stream, int n) {
        if (n < 0) {
            throw new IllegalStateException("negative length " + n);
        }
        try {
            byte[] b = stream.readNBytes(n);
            if (b.length != n) {
                throw new UncheckedIOException(new IOException("the helper closed the connection"));
            }
            return b;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private void readCallbacks() {
        try {
            InputStream stream = callbacks.getInputStream();
            for (;;) {
                ByteBuffer head =
                        ByteBuffer.wrap(readFully(stream, 5)).order(ByteOrder.LITTLE_ENDIAN);
                if (head.getInt() != CALLBACK_MAGIC) {
                    throw new IllegalStateException("callback message without its magic");
                }
                int type = head.get() & 0xFF;
                int count = switch (type) {
                    case 1, 3 -> 3;
                    case 2 -> 4;
                    case 4 -> 2;
                    default -> throw new IllegalStateException("callback message type " + type);
                };
                byte[] values = readFully(stream, 4 * count);
                ByteBuffer v = ByteBuffer.wrap(values).order(ByteOrder.LITTLE_ENDIAN);
                switch (type) {
                    case 1 -> handleObjectEvent(v.getInt(), v.getInt(), v.getInt());
                    case 2 -> handlePropertyEvent(v.getInt(), v.getInt(), v.getInt(), v.getInt());
                    case 3 -> handleStateEvent(v.getInt(), v.getInt(), v.getInt());
                    default -> progressCallback(v.getInt(), v.getInt());
                }
            }
        } catch (IOException | UncheckedIOException e) {
            // The connection has ended: no more upcalls.
        }
    }
}
