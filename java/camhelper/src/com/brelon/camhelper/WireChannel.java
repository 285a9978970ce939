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
import java.util.ArrayList;
import java.util.List;
import java.util.function.Function;
import java.util.function.IntUnaryOperator;

/**
 * One camera kind's pair of connections to CamHelper: the request connection (its module id is
 * also its marker byte), on which each call sends one request and reads its acknowledgement and
 * reply, and the callback connection, whose messages a thread of its own reads and hands to a
 * listener as the message type and its int32 values.
 */
final class WireChannel implements AutoCloseable {
    private static final int CALLBACK_MAGIC = 0x112233;

    /** Receives each callback message: its type and its values. */
    interface Listener {
        void message(int type, ByteBuffer values);
    }

    private final int marker;
    private final Socket requests;
    private final Socket callbacks;
    private final InputStream in;
    private final OutputStream out;

    /**
     * Connects the callback connection first, so that it is in place before any event can be
     * raised, then the request connection. {@code valueCount} gives the number of int32 values of
     * a message type on this kind's callback channel.
     */
    WireChannel(int port, int module, int callbackModule, IntUnaryOperator valueCount,
            Listener listener, String name) throws IOException {
        InetAddress loopback = InetAddress.getLoopbackAddress();
        marker = module;
        callbacks = new Socket(loopback, port);
        callbacks.getOutputStream().write(callbackModule);
        requests = new Socket(loopback, port);
        requests.setTcpNoDelay(true);
        in = requests.getInputStream();
        out = requests.getOutputStream();
        out.write(module);
        Thread reader = new Thread(() -> readCallbacks(valueCount, listener), name + " callbacks");
        reader.setDaemon(true);
        reader.start();
    }

    @Override
    public void close() throws IOException {
        requests.close();
        callbacks.close();
    }

    /** A request's arguments in wire form: little-endian values, strings as length and UTF-8. */
    static final class Request {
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

        byte[] frame(int method, int marker) {
            int length = bytes.position();
            byte[] frame = new byte[length + 2];
            frame[0] = (byte) method;
            System.arraycopy(bytes.array(), 0, frame, 1, length);
            frame[length + 1] = (byte) marker;
            return frame;
        }
    }

    /** Reads a reply's payload from the request connection. */
    final class Reply {
        int readByte() {
            return readFully(in, 1)[0] & 0xFF;
        }

        /** A byte, any value but 0 being true. */
        boolean readBoolean() {
            return readByte() != 0;
        }

        int readInt() {
            return ByteBuffer.wrap(readFully(in, 4)).order(ByteOrder.LITTLE_ENDIAN).getInt();
        }

        long readLong() {
            return ByteBuffer.wrap(readFully(in, 8)).order(ByteOrder.LITTLE_ENDIAN).getLong();
        }

        float readFloat() {
            return (float) readLong() / 1000.0f;
        }

        String readString() {
            return new String(readFully(in, readInt()), StandardCharsets.UTF_8);
        }

        /** A string array; an absent element arrives as an empty string. */
        String[] readStringArray() {
            int n = readInt();
            if (n < 0) {
                throw new IllegalStateException("negative length " + n);
            }
            // The count is not trusted for an allocation: the list grows as the strings arrive.
            List<String> strings = new ArrayList<>(Math.min(n, 1024));
            for (int i = 0; i < n; i++) {
                strings.add(readString());
            }
            return strings.toArray(new String[0]);
        }

        byte[] readByteArray() {
            return readFully(in, readInt());
        }

        int[] readIntArray() {
            int n = readInt();
            // A count whose bytes would not fit one array is refused before anything is read.
            if (n > Integer.MAX_VALUE / 4) {
                throw new IllegalStateException("array length " + n + " too large");
            }
            ByteBuffer b = ByteBuffer.wrap(readFully(in, 4 * n)).order(ByteOrder.LITTLE_ENDIAN);
            int[] values = new int[n];
            b.asIntBuffer().get(values);
            return values;
        }
    }

    /** Sends one request and reads its acknowledgement and its reply, one request at a time. */
    synchronized <T> T call(int method, Request request, Function<Reply, T> payload) {
        try {
            out.write(request.frame(method, marker));
            expect(method, "acknowledgement");
            expect(method, "reply");
            return payload.apply(new Reply());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private void expect(int method, String what) {
        byte[] head = readFully(in, 2);
        if (head[0] != marker || head[1] != method) {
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

    private void readCallbacks(IntUnaryOperator valueCount, Listener listener) {
        try {
            InputStream stream = callbacks.getInputStream();
            for (;;) {
                ByteBuffer head =
                        ByteBuffer.wrap(readFully(stream, 5)).order(ByteOrder.LITTLE_ENDIAN);
                if (head.getInt() != CALLBACK_MAGIC) {
                    throw new IllegalStateException("callback message without its magic");
                }
                int type = head.get() & 0xFF;
                byte[] values = readFully(stream, 4 * valueCount.applyAsInt(type));
                try {
                    listener.message(type, ByteBuffer.wrap(values).order(ByteOrder.LITTLE_ENDIAN));
                } catch (RuntimeException e) {
                    // As the JNI libraries clear an upcall's exception: the next message still
                    // comes.
                }
            }
        } catch (IOException | UncheckedIOException e) {
            // The connection has ended: no more upcalls.
        }
    }
}
