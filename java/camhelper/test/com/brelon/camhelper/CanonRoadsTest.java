package com.brelon.camhelper;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The same Canon cases on both roads to the bridge: the JNI library in this JVM and a CamHelper
 * child process over its wire protocol, each with the cameras of the scenario file. Where the
 * protocol cannot tell an absent string or array from an empty one, the cases accept either.
 */
class CanonRoadsTest {
    private static final int IMAGE_QUALITY = 0x100;
    private static final int JPEG_ONLY = 0x0013FF0F;
    private static final int RAW_AND_JPEG = 0x00640013;
    private static final int NO_SESSION = 0x82;

    private static Road jni;
    private static Road.CamHelper helper;

    @TempDir
    Path dir;

    @BeforeAll
    static void start() throws Exception {
        jni = Road.Jni.start();
        helper = Road.CamHelper.start();
        for (Road road : roads().toList()) {
            assertEquals(0, road.canon.InitializeSDK());
        }
    }

    @AfterAll
    static void end() throws Exception {
        assertEquals(0, helper.endThroughLifeline(), "the lifeline ends the helper with 0");
        assertTrue(Files.readString(helper.log).contains("Receive SHUTDOWN\n"));
    }

    static Stream<Road> roads() {
        return Stream.of(jni, helper);
    }

    private static boolean absent(Object value) {
        return value == null || (value instanceof String s && s.isEmpty())
                || (value instanceof byte[] b && b.length == 0)
                || (value instanceof int[] i && i.length == 0);
    }

    private static int open(Road road, int index) {
        int session = road.canon.DoOpenSession(road.canon.GetCameraList()[index]);
        assertNotEquals(0, session);
        return session;
    }

    private static void assertJpeg(byte[] frame) {
        assertTrue(frame != null && frame.length > 2 && (frame[0] & 0xFF) == 0xFF
                && (frame[1] & 0xFF) == 0xD8, "a JPEG frame");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void camerasAreListedAndNamedInTheSdksOrder(Road road) {
        int[] cameras = road.canon.GetCameraList();
        assertEquals(2, cameras.length);
        assertEquals(List.of("Canon EOS 7D", "Canon EOS 40D"),
                List.of(road.canon.GetCameraName(cameras[0]),
                        road.canon.GetCameraName(cameras[1])));
        assertTrue(absent(road.canon.GetCameraName(0x7FFFFFFF)), "a camera never listed");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void aClosedSessionGetsTheNeutralAnswerEverywhere(Road road) {
        int session = open(road, 0);
        assertEquals(0, road.canon.CloseSession(session));
        for (int stale : new int[] {session, 0, -1, 0x12345678}) {
            assertEquals(NO_SESSION, road.canon.CloseSession(stale));
            assertEquals(NO_SESSION, road.canon.DoStartLiveView(stale));
            assertEquals(NO_SESSION, road.canon.PreCaptureImage(stale, "x"));
            assertEquals(0, road.canon.GetSetting(stale, IMAGE_QUALITY));
            assertFalse(road.canon.SetSetting(stale, IMAGE_QUALITY, JPEG_ONLY));
            assertFalse(road.canon.IsLiveViewZoom(stale));
            assertEquals(0.0f, road.canon.GetLiveViewZoomPositionX(stale));
            assertTrue(absent(road.canon.GetFirmwareVersion(stale)));
            assertTrue(absent(road.canon.DoGetLiveViewImageData(stale)));
            assertTrue(absent(road.canon.GetSettingOptions(stale, IMAGE_QUALITY)));
            road.canon.DriveFocus(stale, 1);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void settingsAreReadSetAndReadBack(Road road) {
        int session = open(road, 0);
        try {
            assertEquals(JPEG_ONLY, road.canon.GetSetting(session, IMAGE_QUALITY));
            assertTrue(road.canon.SetSetting(session, IMAGE_QUALITY, RAW_AND_JPEG));
            assertEquals(RAW_AND_JPEG, road.canon.GetSetting(session, IMAGE_QUALITY));
            assertTrue(road.canon.SetSetting(session, IMAGE_QUALITY, JPEG_ONLY));
            assertArrayEquals(new int[0], road.canon.GetSettingOptions(session, IMAGE_QUALITY));
            assertFalse(absent(road.canon.GetFirmwareVersion(session)));
        } finally {
            road.canon.CloseSession(session);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void liveViewDeliversFramesWithZoomAndItsPosition(Road road) {
        int session = open(road, 0);
        try {
            assertEquals(0, road.canon.DoStartLiveView(session));
            assertJpeg(road.canon.DoGetLiveViewImageData(session));
            road.canon.SetLiveViewZoom(session, true);
            road.canon.SetLiveViewZoomPosition(session, 0.5f, 0.25f);
            assertJpeg(road.canon.DoGetLiveViewImageData(session));
            assertTrue(road.canon.IsLiveViewZoom(session));
            assertEquals(0.5f, road.canon.GetLiveViewZoomPositionX(session), 0.002f);
            assertEquals(0.25f, road.canon.GetLiveViewZoomPositionY(session), 0.002f);
            road.canon.DriveFocus(session, -2);
            road.canon.SetLiveViewZoom(session, false);
            road.canon.DoGetLiveViewImageData(session);
            assertFalse(road.canon.IsLiveViewZoom(session));
            assertEquals(0, road.canon.DoStopLiveView(session));
            assertTrue(absent(road.canon.DoGetLiveViewImageData(session)), "no frame once stopped");
        } finally {
            road.canon.CloseSession(session);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void aShotDeliversItsObjectEventItsProgressAndItsFile(Road road) throws Exception {
        int session = open(road, 0);
        try {
            road.takeEvents();
            assertEquals(0, road.canon.PreCaptureImage(session, dir.resolve("take").toString()));
            assertEquals(0, road.canon.DoCaptureImage(session, dir.resolve("take").toString()));
            List<String> seen = road.awaitEvent("progress " + session + " 100").stream()
                    .filter(e -> e.startsWith("object ") || e.startsWith("progress "))
                    .collect(Collectors.toList());
            assertEquals(List.of("object " + session + " 0x208", "progress " + session + " 25",
                    "progress " + session + " 50", "progress " + session + " 75",
                    "progress " + session + " 100"), seen);
            Path image = dir.resolve("take.jpg");
            for (int i = 0; i < 500 && (!Files.exists(image) || Files.size(image) == 0); i++) {
                Thread.sleep(10);
            }
            assertTrue(Files.size(image) > 0);
        } finally {
            road.canon.CloseSession(session);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void aPathLongerThan1013BytesIsRefused(Road road) {
        int session = open(road, 1);
        try {
            assertEquals(0, road.canon.PreCaptureImage(session, "/tmp/" + "p".repeat(1008)));
            assertEquals(-1, road.canon.PreCaptureImage(session, "/tmp/" + "p".repeat(1009)));
            assertEquals(-1, road.canon.DoCaptureImage(session, "/tmp/" + "p".repeat(1009)));
        } finally {
            road.canon.CloseSession(session);
        }
    }

    @Test
    void aTimedShotOverTheWireIsTakenAtItsMoment() throws Exception {
        CanonWireClient wire = helper.client;
        int session = wire.DoOpenSession(wire.GetCameraList()[0]);
        try {
            long when = System.currentTimeMillis() * 1000 + 300_000;
            assertEquals(0, wire.DoCaptureImageAt(session, dir.resolve("timed").toString(), when));
            assertTrue(System.currentTimeMillis() * 1000 >= when, "answered after its moment");
            helper.awaitEvent("progress " + session + " 100");
            assertTrue(Files.exists(dir.resolve("timed.jpg")));
            assertTrue(Files.readString(helper.log)
                    .contains("CamHelper: Slept for interval = 0."));
        } finally {
            wire.CloseSession(session);
        }
    }
}
