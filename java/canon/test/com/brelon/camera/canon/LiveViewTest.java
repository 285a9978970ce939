package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import java.time.Duration;
import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * What the JNI build adds to the scenario table (ScenarioTest): the fetch answers the session's one
 * kept array object, so the steady state allocates nothing on the Java heap.
 */
class LiveViewTest {
    private static final RecordingWrapper canon = new RecordingWrapper();

    private int session;

    @BeforeAll
    static void start() throws Exception {
        CanonSdk.start(canon);
    }

    @BeforeEach
    void open() {
        session = CanonSdk.openOnly(canon, "Canon EOS 7D", 1);      // 5184 x 3456
    }

    @AfterEach
    void close() {
        LogCapture.listen(null);
        canon.CloseSession(session);
    }

    private static byte[] frame(int length, int fill) {
        byte[] data = new byte[length];
        Arrays.fill(data, (byte) fill);
        data[0] = (byte) 0xFF;
        data[1] = (byte) 0xD8;
        return data;
    }

    @Test
    void theArrayIsMadeAtTheFirstFramesLengthAndReusedForShorterFrames() {
        canon.DoStartLiveView(session);
        EdsdkSim.queueEvfFrame(1, frame(5000, 1));
        EdsdkSim.queueEvfFrame(1, frame(3000, 2));
        EdsdkSim.queueEvfFrame(1, frame(6000, 3));
        byte[] first = canon.DoGetLiveViewImageData(session);
        assertEquals(5000, first.length);
        assertArrayEquals(frame(5000, 1), first);

        byte[] second = canon.DoGetLiveViewImageData(session);
        assertSame(first, second, "a shorter frame reuses the array");
        assertArrayEquals(Arrays.copyOf(frame(3000, 2), 3000), Arrays.copyOf(second, 3000));
        assertEquals(1, second[4999], "the older bytes stay behind the shorter frame");

        byte[] third = canon.DoGetLiveViewImageData(session);
        assertEquals(6000, third.length, "a longer frame gets a new array of exactly its length");
        assertArrayEquals(frame(6000, 3), third);
    }

    @Test
    void aFailedDownloadAnswersTheSameArrayWithThePreviousFrame() {
        canon.DoStartLiveView(session);
        EdsdkSim.fail("EdsDownloadEvfImage", 1, 0xA102, 1);
        assertNull(canon.DoGetLiveViewImageData(session), "before any frame");
        assertTrue(LogCapture.take().contains("CanonEds: Could not download image A102"));
        EdsdkSim.queueEvfFrame(1, frame(4000, 5));
        byte[] first = canon.DoGetLiveViewImageData(session);
        EdsdkSim.fail("EdsDownloadEvfImage", 1, 0xA102, 1);
        byte[] again = canon.DoGetLiveViewImageData(session);
        assertSame(first, again);
        assertArrayEquals(frame(4000, 5), again);
        EdsdkSim.fail("EdsCreateMemoryStream", 0, 0x03, 1);
        assertSame(first, canon.DoGetLiveViewImageData(session));
        assertTrue(LogCapture.take().contains("CanonEds: Could not create stream 3"));
    }

    @Test
    void aLogHandlerMayFetchAFrameWhenAFetchLogsItsFailure() {
        // The failure is logged on the fetching thread; the application's handler of that line
        // may fetch from the same session at once.
        canon.DoStartLiveView(session);
        EdsdkSim.queueEvfFrame(1, frame(4000, 7));
        byte[][] nested = new byte[1][];
        LogCapture.listen(m -> {
            if (m.equals("CanonEds: Could not download image A102")) {
                nested[0] = canon.DoGetLiveViewImageData(session);
            }
        });
        EdsdkSim.fail("EdsDownloadEvfImage", 1, 0xA102, 1);
        byte[] outer = assertTimeoutPreemptively(Duration.ofSeconds(10),
                () -> canon.DoGetLiveViewImageData(session));
        assertNull(outer, "the outer fetch failed before any frame");
        assertArrayEquals(frame(4000, 7), nested[0], "the handler's fetch got the frame");
    }
}
