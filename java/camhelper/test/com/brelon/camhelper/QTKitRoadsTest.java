package com.brelon.camhelper;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.camera.qtkit.QTKitCapture;
import com.brelon.sim.QTKitCaptureSim;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The same video capture cases on both roads to the bridge: libFrameGrab in this JVM and a
 * CamHelper child process over its wire protocol, each with the devices of the scenario file.
 *
 * <p>Where the roads differ by design: the helper's upcalls come on a callback connection of their
 * own, so progress is awaited rather than found on return; and each frame read over the wire is a
 * new Java array (the helper keeps its array and the channel sends its bytes), where the JNI road
 * answers the camera's own array while the size stays. An absent name or array arrives as empty.
 */
class QTKitRoadsTest {
    /** One road: the methods, and the progress upcalls it has received, in order. */
    static final class VideoRoad extends EventLog {
        final QTKitApi capture;
        private final List<Integer> progress = new ArrayList<>();

        VideoRoad(String name, Object target) {
            super(name);
            this.capture = Road.forward(QTKitApi.class, target);
        }

        synchronized void note(int percent) {
            progress.add(percent);
            notifyAll();
        }

        /** Waits until `count` progress upcalls have come; answers and forgets them. */
        synchronized List<Integer> awaitProgress(int count) throws InterruptedException {
            long end = System.currentTimeMillis() + 20_000;
            while (progress.size() < count && System.currentTimeMillis() < end) {
                wait(Math.max(1, end - System.currentTimeMillis()));
            }
            List<Integer> seen = new ArrayList<>(progress);
            progress.clear();
            return seen;
        }
    }

    private static VideoRoad jni;
    private static VideoRoad helper;
    private static Road.CamHelper.Launched process;
    private static QTKitWireClient client;

    @BeforeAll
    static void start() throws Exception {
        Path scenario = Path.of(System.getenv("QTKIT_CAPTURE_SIM_SCENARIO"));
        assertTrue(QTKitCaptureSim.loadScenarioText(Files.readString(scenario)));
        VideoRoad[] jniRoad = new VideoRoad[1];
        jni = jniRoad[0] = new VideoRoad("JNI", new QTKitCapture() {
            @Override
            public int ProgressCallback(int percent) {
                jniRoad[0].note(percent);
                return 0;
            }
        });
        process = Road.CamHelper.launch(
                Map.of("QTKIT_CAPTURE_SIM_SCENARIO", scenario.toString()));
        VideoRoad[] helperRoad = new VideoRoad[1];
        client = new QTKitWireClient(process.port()) {
            @Override
            public int ProgressCallback(int percent) {
                helperRoad[0].note(percent);
                return 0;
            }
        };
        helper = helperRoad[0] = new VideoRoad("CamHelper", client);
        for (VideoRoad road : roads().toList()) {
            assertEquals(0, road.capture.Initialize());
        }
    }

    @AfterAll
    static void end() throws Exception {
        client.close();
        assertEquals(0, Road.CamHelper.endThroughLifeline(process.process(), process.port()));
    }

    static Stream<VideoRoad> roads() {
        return Stream.of(jni, helper);
    }

    private static boolean absent(Object value) {
        return value == null || (value instanceof String s && s.isEmpty())
                || (value instanceof int[] i && i.length == 0);
    }

    /** Reads frames until one of the size comes (10 s at most). */
    private static int[] awaitFrame(QTKitApi q, long camera, int width, int height)
            throws Exception {
        long end = System.currentTimeMillis() + 10_000;
        while (System.currentTimeMillis() < end) {
            int[] pixels = q.GetImageData(camera);
            if (!absent(pixels) && q.GetImageWidth(camera) == width
                    && q.GetImageHeight(camera) == height && pixels.length == width * height) {
                return pixels;
            }
            Thread.sleep(5);
        }
        throw new AssertionError("no frame of " + width + "x" + height);
    }

    private static void assertPattern(int[] pixels, int width, int height) {
        int n = (pixels[0] >> 16) & 0xFF;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                assertEquals(QTKitCaptureSim.patternPixel(n, x, y, 255), pixels[y * width + x]);
            }
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void videoDevicesAreCountedAndNamedInThePlatformsOrder(VideoRoad road) {
        assertEquals(2, road.capture.GetCameraCount(), "the sound-only device is not counted");
        assertEquals("Cam", road.capture.GetCameraName(0));
        assertEquals("DV", road.capture.GetCameraName(1));
        assertTrue(absent(road.capture.GetCameraName(2)));
        assertTrue(absent(road.capture.GetCameraName(-1)));
        assertEquals(0, road.capture.DoSelectCamera(2));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void framesComeAtTheSizeAskedFor(VideoRoad road) throws Exception {
        long camera = road.capture.DoSelectCamera(1);
        assertNotEquals(0, camera);
        try {
            int[] first = awaitFrame(road.capture, camera, 80, 60);
            assertPattern(first, 80, 60);
            if (road == jni) {
                assertSame(first, road.capture.GetImageData(camera), "the camera's own array");
            }
            road.capture.SetImageDimensions(camera, 32, 40);
            road.capture.SetNoiseReduction(camera, true);
            assertPattern(awaitFrame(road.capture, camera, 32, 40), 32, 40);
        } finally {
            road.capture.ReleaseCamera(camera);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void averagedCapturesReportProgressAfterEachFrame(VideoRoad road) throws Exception {
        long camera = road.capture.DoSelectCamera(0);
        try {
            awaitFrame(road.capture, camera, 64, 48);
            road.awaitProgress(0);
            int[] single = road.capture.CaptureImage(camera, 1, 64, 48);
            assertEquals(64 * 48, single.length);
            assertPattern(single, 64, 48);
            int[] average = road.capture.CaptureImage(camera, 4, 64, 48);
            assertEquals(64 * 48, average.length);
            assertEquals(0xFF, average[0] >>> 24, "averaged pixels are opaque");
            assertEquals(List.of(0, 25, 50, 75), road.awaitProgress(4));
            assertTrue(absent(road.capture.CaptureImage(camera, 1, 30, 30)), "too few pixels");
        } finally {
            road.capture.ReleaseCamera(camera);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void aReleasedOrUnknownCameraGetsTheNeutralAnswers(VideoRoad road) throws Exception {
        long camera = road.capture.DoSelectCamera(0);
        awaitFrame(road.capture, camera, 64, 48);
        road.capture.ReleaseCamera(camera);
        for (long stale : new long[] {camera, 0, -1, 0x123456789L}) {
            assertTrue(absent(road.capture.GetImageData(stale)));
            assertTrue(absent(road.capture.CaptureImage(stale, 2, 64, 48)));
            assertEquals(0, road.capture.GetImageWidth(stale));
            assertEquals(0, road.capture.GetImageHeight(stale));
            road.capture.SetImageDimensions(stale, 10, 10);
            road.capture.ReleaseCamera(stale);
        }
        road.capture.Terminate();
    }
}
