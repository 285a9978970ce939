package com.brelon.camhelper;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import org.junit.jupiter.api.Test;

/**
 * Replies that a helper could send, served by a stand-in peer on a loopback socket: an int array's
 * count is believed only when its bytes could be there.
 */
class WireReplyTest {
    /** Serves one Canon camera-list request with the given reply payload. */
    static int[] cameraListWithPayload(byte[] payload) throws Exception {
        try (ServerSocket server = new ServerSocket(0, 2, InetAddress.getLoopbackAddress())) {
            Thread peer = new Thread(() -> {
                try (Socket callbacks = server.accept(); Socket requests = server.accept()) {
                    InputStream in = requests.getInputStream();
                    OutputStream out = requests.getOutputStream();
                    in.readNBytes(3); // module, method id, marker
                    out.write(new byte[] {10, 2, 10, 2});
                    out.write(payload);
                    out.flush();
                    in.read(); // holds the connection until the client closes
                } catch (Exception e) {
                    // the client has gone
                }
            });
            peer.start();
            try (CanonWireClient client = new CanonWireClient(server.getLocalPort())) {
                return client.GetCameraList();
            } finally {
                peer.join(5000);
            }
        }
    }

    static byte[] ints(int... values) {
        ByteBuffer b = ByteBuffer.allocate(4 * values.length).order(ByteOrder.LITTLE_ENDIAN);
        for (int v : values) {
            b.putInt(v);
        }
        return b.array();
    }

    @Test
    void anIntArrayIsReadWhole() throws Exception {
        assertArrayEquals(new int[] {7, 9}, cameraListWithPayload(ints(2, 7, 9)));
    }

    @Test
    void aCountTooLargeForAnArrayIsRefused() {
        // 0x40000001 ints would need 2^32 + 4 bytes, which wraps to 4 in int arithmetic.
        assertThrows(IllegalStateException.class, () -> cameraListWithPayload(ints(0x40000001, 5)));
        assertThrows(IllegalStateException.class, () -> cameraListWithPayload(ints(-1)));
    }
}
