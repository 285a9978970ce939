package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class SessionTest {
    private static final RecordingWrapper canon = new RecordingWrapper();
    private static final int NO_SESSION = 0x82;

    @BeforeAll
    static void start() throws Exception {
        CanonSdk.start(canon);
    }

    @BeforeEach
    void clean() {
        EdsdkSim.reset();
        LogCapture.take();
        EdsdkSim.takeCallLog();
    }

    /** Connects one camera and answers its reference. */
    static int connect(String model, int subtype) {
        EdsdkSim.addCamera(model, subtype);
        int[] cameras = canon.GetCameraList();
        return cameras[cameras.length - 1];
    }

    /** The bridge's own log lines, without the upcalls the EDSDK thread may have recorded meanwhile. */
    static List<String> bridgeLines(List<String> seen) {
        return seen.stream().filter(m -> m.startsWith("CanonEds: ")).toList();
    }

    @Test
    void cameraZeroAndSessionZero() {
        assertEquals(0, canon.DoOpenSession(0));
        assertEquals(NO_SESSION, canon.CloseSession(0));
        assertEquals(NO_SESSION, canon.CloseSession(0x12345));
        assertEquals(0, canon.DoOpenSession(0x12345), "a reference never issued opens nothing");
    }

    @Test
    void openingSavesToTheHostWithoutUiLockOnAnOrdinaryCamera() {
        int session = canon.DoOpenSession(connect("Canon EOS 50D", 1));
        assertNotEquals(0, session);
        assertEquals(List.of(
                "CanonEds: Camera type legacy=0",
                "CanonEds: evfFullImageDimensions for Canon EOS 50D = 4752 x 3168",
                "CanonEds: EdsOpenSession 0",
                "CanonEds: set kEdsPropID_SaveTo to 2 = 0x0",
                "CanonEds: get kEdsPropID_SaveTo to 2 = 0x0",
                "CanonEds: set kEdsPropID_DriveMode to 0 = 0x0",
                "CanonEds: EdsSetCapacity 0x0"), bridgeLines(LogCapture.take()));
        assertEquals(2, EdsdkSim.property(1, 0xB));
        String calls = EdsdkSim.takeCallLog();
        assertFalse(calls.contains("EdsSendStatusCommand"), calls);
        assertTrue(calls.contains("EdsSetCapacity 1 0x7FFFFFFF 0x1000 1"), calls);
        assertEquals(0, canon.CloseSession(session));
        assertTrue(EdsdkSim.takeCallLog().contains("EdsCloseSession"));
    }

    @ParameterizedTest(name = "\"{0}\" gets {1} x {2}")
    @CsvSource(delimiter = '|', value = {
        "Canon EOS 7D|5184|3456",
        "Canon EOS 5D|4000|3000",
        "canon eos 7d|4000|3000",
        "Canon EOS KISS X2|4000|3000",
        "Canon EOS KISS  X2|4272|2848",
        "'Canon EOS 7D '|4000|3000",
        "Canon EOS KISS F|3888|2592"})
    void fullImageSizeByModel(String model, int width, int height) {
        int session = canon.DoOpenSession(connect(model, 1));
        assertTrue(LogCapture.take().contains(
                "CanonEds: evfFullImageDimensions for " + model + " = " + width + " x " + height));
        canon.CloseSession(session);
    }

    @Test
    void aLegacyCameraOpensDespiteErrorTwoAndKeepsItsSessionWhenClosed() {
        int camera = connect("Canon EOS 40D", 0);
        EdsdkSim.fail("EdsOpenSession", 0, 2, 1);
        EdsdkSim.takeCallLog();
        int session = canon.DoOpenSession(camera);
        assertNotEquals(0, session);
        List<String> log = LogCapture.take();
        assertTrue(log.contains("CanonEds: Camera type legacy=1"));
        assertTrue(log.contains("CanonEds: EdsOpenSession 2"));
        String calls = EdsdkSim.takeCallLog();
        int lock = calls.indexOf("EdsSendStatusCommand 1 0x0");
        int save = calls.indexOf("EdsSetPropertyData 1 0xB 0x2");
        int unlock = calls.indexOf("EdsSendStatusCommand 1 0x1");
        assertTrue(lock >= 0 && lock < save && save < unlock, calls);

        // The session is closed by re-registering the handlers only; the answer is the state
        // handler registration's error.
        EdsdkSim.fail("EdsSetCameraStateEventHandler", 0, 0x61, 1);
        assertEquals(0x61, canon.CloseSession(session));
        calls = EdsdkSim.takeCallLog();
        assertFalse(calls.contains("EdsCloseSession"), calls);
        assertEquals("Canon EOS 40D", canon.GetCameraName(camera), "the reference stays usable");
        assertNotEquals(0, canon.DoOpenSession(camera), "and opens again");
    }

    @Test
    void anOrdinaryCameraWhoseOpenFailsGetsNoSessionAndCanTryAgain() {
        int camera = connect("Canon EOS 50D", 1);
        EdsdkSim.fail("EdsOpenSession", 0, 2, 1);
        assertEquals(0, canon.DoOpenSession(camera));
        String calls = EdsdkSim.takeCallLog();
        assertTrue(calls.contains("EdsSetCameraStateEventHandler 1 0x300 none"),
                "the handlers are taken back before the record goes: " + calls);
        assertNotEquals(0, canon.DoOpenSession(camera));
    }

    @Test
    void closingAnOrdinaryCameraReleasesItsReference() {
        int camera = connect("Canon EOS 50D", 1);
        int session = canon.DoOpenSession(camera);
        assertEquals(0, canon.CloseSession(session));
        assertNull(canon.GetCameraName(camera), "the reference was released with the session");
        assertEquals(0, canon.DoOpenSession(camera));
        assertEquals(NO_SESSION, canon.CloseSession(session), "a closed handle finds nothing");
        assertEquals(NO_SESSION, canon.PreCaptureImage(session, "/tmp/x"));
    }

    @Test
    void afterTheCameraShutsDownEverySessionCallAnswers0x82() throws Exception {
        int session = canon.DoOpenSession(connect("Canon EOS 50D", 1));
        canon.ExtendShutdownTimer(session);
        assertTrue(EdsdkSim.takeCallLog().contains("EdsSendCommand 1 0x1 0x0"));
        assertTrue(LogCapture.take().contains("CanonEds: kEdsCameraCommand_ExtendShutDownTimer 0x0"));

        EdsdkSim.raiseStateEvent(1, 0x301, 0);
        assertTrue(LogCapture.await("state " + session + " 0x301 0", 10_000));
        assertTrue(LogCapture.messages().contains("CanonEds: handleStateEvent inEvent 769, inParam 0"));
        assertEquals(NO_SESSION, canon.PreCaptureImage(session, "/tmp/x"));
        assertEquals(NO_SESSION, canon.DoCaptureImage(session, "/tmp/x"));
        EdsdkSim.takeCallLog();
        canon.ExtendShutdownTimer(session);
        assertFalse(EdsdkSim.takeCallLog().contains("EdsSendCommand"), "nothing is sent");

        // Events still reach Java until the session is closed; closing frees it.
        EdsdkSim.raisePropertyEvent(1, 0x101, 0x406, 3);
        assertTrue(LogCapture.await("property " + session + " 0x101 0x406 3", 10_000));
        assertEquals(0, canon.CloseSession(session));
        EdsdkSim.raisePropertyEvent(1, 0x101, 0x406, 4);
        EdsdkSim.raiseStateEvent(1, 0x301, 0);
        Thread.sleep(200);
        assertFalse(LogCapture.messages().contains("property " + session + " 0x101 0x406 4"),
                "a closed session passes nothing up");
    }
}
