package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class LiveViewTest {
    private static final RecordingWrapper canon = new RecordingWrapper();
    private static final int OUTPUT_DEVICE = 0x500;
    private static final int EVF_MODE = 0x501;
    private static final int DOF_PREVIEW = 0x504;
    private static final int EVF_ZOOM = 0x507;
    private static final int TV = 0x406;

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
    void startPutsTheHostAsOutputAndTheWholeImage() {
        assertEquals(0, canon.DoStartLiveView(session));
        assertEquals(2, EdsdkSim.property(1, OUTPUT_DEVICE));
        assertEquals(1, EdsdkSim.property(1, EVF_MODE));
        assertEquals(1, EdsdkSim.property(1, EVF_ZOOM));
        byte[] jpeg = canon.DoGetLiveViewImageData(session);
        assertNotNull(jpeg);
        assertEquals((byte) 0xFF, jpeg[0]);
        assertEquals((byte) 0xD8, jpeg[1], "a JPEG frame");
    }

    @Test
    void aShootingModeAbove8RefusesLiveViewUnchanged() {
        EdsdkSim.setProperty(1, 0x400, EdsdkSim.TYPE_UINT32, 9);
        assertEquals(0x86, canon.DoStartLiveView(session));
        assertFalse(EdsdkSim.takeCallLog().contains("EdsSetPropertyData"));
        EdsdkSim.setProperty(1, 0x400, EdsdkSim.TYPE_UINT32, 8);
        assertEquals(0, canon.DoStartLiveView(session));
    }

    @Test
    void anUnreadableShootingModeStillStarts() {
        EdsdkSim.fail("EdsGetPropertyData", 1, 0x50, 1);
        assertEquals(0, canon.DoStartLiveView(session));
        assertEquals(2, EdsdkSim.property(1, OUTPUT_DEVICE));
    }

    @Test
    void aFailedOutputDeviceWriteIsTheResultAndTheSavedPreviewIsStillRestored() {
        EdsdkSim.setProperty(1, DOF_PREVIEW, EdsdkSim.TYPE_UINT32, 0);
        assertTrue(canon.SetSetting(session, DOF_PREVIEW, 1));
        EdsdkSim.setProperty(1, EVF_MODE, EdsdkSim.TYPE_UINT32, 1);   // no evf mode write
        EdsdkSim.fail("EdsSetPropertyData", 1, 0x81, 2);              // preview off, then output
        assertEquals(0x81, canon.DoStartLiveView(session));
        assertTrue(LogCapture.take().contains("CanonEds: error setting kEdsPropID_Evf_OutputDevice 0x81"));
        assertEquals(1, EdsdkSim.property(1, DOF_PREVIEW), "the saved preview is written again");
    }

    @Test
    void stopKeepsTheOtherOutputDevices() {
        canon.DoStartLiveView(session);
        EdsdkSim.setProperty(1, OUTPUT_DEVICE, EdsdkSim.TYPE_UINT32, 0x3);
        assertEquals(0, canon.DoStopLiveView(session));
        assertEquals(0x1, EdsdkSim.property(1, OUTPUT_DEVICE));
        assertNull(canon.DoGetLiveViewImageData(session), "no frames without the host as output");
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
    void withLiveViewOffTheFetchIsNullButAppliesAPendingTv() {
        canon.DoStartLiveView(session);
        assertNotNull(canon.DoGetLiveViewImageData(session));
        canon.DoStopLiveView(session);
        assertTrue(canon.SetSetting(session, TV, 0x68));
        EdsdkSim.setProperty(1, TV, EdsdkSim.TYPE_UINT32, 0x50);     // the camera moved on
        EdsdkSim.takeCallLog();
        LogCapture.take();
        assertNull(canon.DoGetLiveViewImageData(session));
        assertEquals(0x68, EdsdkSim.property(1, TV));
        assertTrue(LogCapture.take().contains("CanonEds: Tv set successfully"));
        EdsdkSim.takeCallLog();
        assertNull(canon.DoGetLiveViewImageData(session));
        assertFalse(EdsdkSim.takeCallLog().contains("EdsSetPropertyData 1 0x406"), "applied once");
    }

    @Test
    void aPendingTvThatCannotBeWrittenStaysPending() {
        assertTrue(canon.SetSetting(session, TV, 0x70));
        EdsdkSim.fail("EdsSetPropertyData", 1, 0x81, 1);
        canon.DoGetLiveViewImageData(session);
        assertTrue(LogCapture.take().contains("CanonEds: Tv set error 129"));
        canon.DoGetLiveViewImageData(session);
        assertTrue(LogCapture.take().contains("CanonEds: Tv set successfully"));
    }

    @Test
    void zoomAndPositionFollowTheFetchedFrame() {
        canon.DoStartLiveView(session);
        assertEquals(0.1f, canon.GetLiveViewZoomPositionX(session), "no frame yet: position 0");
        assertEquals(0.1f, canon.GetLiveViewZoomPositionY(session));
        canon.SetLiveViewZoom(session, true);
        assertEquals(5, EdsdkSim.property(1, EVF_ZOOM));
        assertFalse(canon.IsLiveViewZoom(session), "not until a frame shows it");
        canon.SetLiveViewZoomPosition(session, 0.5f, 0.5f);
        assertEquals(0.1f, canon.GetLiveViewZoomPositionX(session));
        canon.DoGetLiveViewImageData(session);
        assertTrue(canon.IsLiveViewZoom(session));
        assertEquals(0.5f, canon.GetLiveViewZoomPositionX(session), 1e-3);
        assertEquals(0.5f, canon.GetLiveViewZoomPositionY(session), 1e-3);
        canon.SetLiveViewZoom(session, false);
        canon.DoGetLiveViewImageData(session);
        assertFalse(canon.IsLiveViewZoom(session));
    }

    @ParameterizedTest(name = "x = {0} on a width of 4000 gives {1}")
    @CsvSource({"0.5, 1600", "0.9, 3199", "0.1, 0", "0.05, 0", "-3, 0", "1.1, 4000", "7, 4000"})
    void zoomPositionArithmetic(float x, int expected) {
        canon.CloseSession(session);
        EdsdkSim.addCamera("Canon EOS 5D", 1);          // not listed: 4000 x 3000
        int[] cameras = canon.GetCameraList();
        session = canon.DoOpenSession(cameras[cameras.length - 1]);
        canon.SetLiveViewZoomPosition(session, x, 0.5f);
        assertTrue(EdsdkSim.takeCallLog().contains(
                "EdsSetPropertyData 2 0x508 0x" + Integer.toHexString(expected).toUpperCase()));
    }

    @Test
    void aStoredPositionAtTheFullWidthReadsBackAsOne() {
        canon.CloseSession(session);
        EdsdkSim.addCamera("Canon EOS 5D", 1);
        int[] cameras = canon.GetCameraList();
        session = canon.DoOpenSession(cameras[cameras.length - 1]);
        canon.DoStartLiveView(session);
        canon.SetLiveViewZoomPosition(session, 1.5f, 0.1f);  // stores (4000, 0)
        canon.DoGetLiveViewImageData(session);
        assertEquals(1.0f, canon.GetLiveViewZoomPositionX(session));
        assertEquals(0.1f, canon.GetLiveViewZoomPositionY(session));
    }

    @ParameterizedTest(name = "step {0} sends {1}")
    @CsvSource({"1, 0x1", "2, 0x2", "3, 0x3", "-1, 0x8001", "-2, 0x8002", "-3, 0x8003",
                "0, 0x8001", "4, 0x8001", "-4, 0x8001"})
    void driveFocusSteps(int step, String parameter) {
        canon.DriveFocus(session, step);
        assertTrue(EdsdkSim.takeCallLog().contains("EdsSendCommand 1 0x103 " + parameter));
    }

    @Test
    void closedOrUnknownSessionsGetTheNeutralAnswers() {
        int stale = session;
        canon.CloseSession(session);
        EdsdkSim.takeCallLog();
        for (int s : new int[] {0, stale, 0x5555}) {
            assertEquals(0x82, canon.DoStartLiveView(s));
            assertEquals(0x82, canon.DoStopLiveView(s));
            assertNull(canon.DoGetLiveViewImageData(s));
            assertFalse(canon.IsLiveViewZoom(s));
            assertEquals(0.0f, canon.GetLiveViewZoomPositionX(s));
            assertEquals(0.0f, canon.GetLiveViewZoomPositionY(s));
            canon.SetLiveViewZoom(s, true);
            canon.SetLiveViewZoomPosition(s, 0.5f, 0.5f);
            canon.DriveFocus(s, 1);
        }
        assertEquals("", EdsdkSim.takeCallLog(), "the camera is not contacted");
        session = canon.DoOpenSession(canon.GetCameraList()[0]);
    }
}
