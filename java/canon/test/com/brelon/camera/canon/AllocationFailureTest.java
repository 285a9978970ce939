package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.brelon.sim.EdsdkSim;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * With the Java heap full, the natives that create arrays and strings answer null and leave no
 * exception pending: the caller sees the answer, not an OutOfMemoryError, and (under -Xcheck:jni)
 * no JNI call is made while one is pending. Runs with a small heap (-Xmx64m).
 */
class AllocationFailureTest {
    private static final RecordingWrapper canon = new RecordingWrapper();

    @BeforeAll
    static void start() throws Exception {
        CanonSdk.start(canon);
    }

    /** What the natives answered with the heap full; filled in without allocating. */
    private static final Object[] answers = new Object[5];
    private static Throwable thrown;
    private static int step;

    /** Fills the heap down to its last bytes and answers what holds it. */
    private static List<Object> fillHeap() {
        List<Object> hog = new ArrayList<>(1 << 16);
        for (int size = 1 << 20; size >= 8;) {
            try {
                hog.add(new byte[size]);
            } catch (OutOfMemoryError e) {
                size /= 2;
            }
        }
        return hog;
    }

    @Test
    void withTheHeapFullArraysAndStringsAnswerNullWithNothingPending() {
        int session = CanonSdk.openOnly(canon, "Canon EOS 50D", 1);
        int camera = canon.GetCameraList()[0];
        assertEquals(0, canon.DoStartLiveView(session));
        byte[] small = new byte[5000];
        small[0] = (byte) 0xFF;
        small[1] = (byte) 0xD8;
        EdsdkSim.queueEvfFrame(1, small);
        assertNotNull(canon.DoGetLiveViewImageData(session));
        EdsdkSim.queueEvfFrame(1, Arrays.copyOf(small, 9000)); // needs a longer array
        EdsdkSim.setPropertyDesc(1, 0x402, new int[] {0x48, 0x50});
        // Each native is linked at its first call, which needs the heap; that happens here.
        canon.GetSettingOptions(session, 0x402);
        canon.GetFirmwareVersion(session);
        canon.GetCameraName(camera);

        List<Object> hog = fillHeap();
        try {
            step = 0;
            answers[0] = canon.DoGetLiveViewImageData(session);
            step = 1;
            answers[1] = canon.GetSettingOptions(session, 0x402);
            step = 2;
            answers[2] = canon.GetFirmwareVersion(session);
            step = 3;
            answers[3] = canon.GetCameraName(camera);
            step = 4;
            answers[4] = canon.GetCameraList();
        } catch (Throwable t) {
            thrown = t;
        }
        hog.clear();
        hog = null;

        assertNull(thrown, "nothing is thrown (call " + step + ")");
        assertNull(answers[0], "a frame that finds no room answers null");
        assertNull(answers[1], "not even an empty list could be made");
        assertNull(answers[2]);
        assertNull(answers[3]);
        assertNull(answers[4]);

        // With memory again, everything works as before.
        EdsdkSim.queueEvfFrame(1, Arrays.copyOf(small, 9000));
        assertEquals(9000, canon.DoGetLiveViewImageData(session).length);
        assertEquals(2, canon.GetSettingOptions(session, 0x402).length);
        assertEquals("Canon EOS 50D", canon.GetCameraName(camera));
        assertEquals(0, canon.CloseSession(session));
    }
}
