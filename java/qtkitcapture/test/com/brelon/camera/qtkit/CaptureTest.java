package com.brelon.camera.qtkit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.QTKitCaptureSim;
import com.brelon.test.LogCapture;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/** Single and averaged captures: frame counts, progress, sizes and the switch of the size. */
class CaptureTest {
    private static final Cameras.Recording capture = new Cameras.Recording();
    private long camera;

    @AfterEach
    void release() {
        capture.ReleaseCamera(camera);
        capture.throwFromProgress = false;
        capture.onProgress = null;
    }

    private static List<Integer> expectedProgress(int n) {
        List<Integer> values = new ArrayList<>();
        for (int i = 0; i < n; ++i) {
            values.add(100 * i / n);
        }
        return values;
    }

    @Test
    void frameCountsAreKeptWithinOneTo120WithProgressAfterEachFrame() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 64, 48, 200);
        int[] live = Cameras.awaitFrame(capture, camera, 64, 48);
        capture.takeProgress();

        int[] single = capture.CaptureImage(camera, 0, 64, 48);
        assertNotNull(single);
        assertEquals(64 * 48, single.length);
        assertTrue(capture.takeProgress().isEmpty(), "a single frame reports no progress");

        assertNotNull(capture.CaptureImage(camera, 121, 64, 48));
        assertEquals(expectedProgress(120), capture.takeProgress());

        assertNotNull(capture.CaptureImage(camera, 4, 64, 48));
        assertEquals(List.of(0, 25, 50, 75), capture.takeProgress());

        capture.throwFromProgress = true;
        assertNotNull(capture.CaptureImage(camera, 3, 64, 48), "an exception in Java is cleared");
        assertEquals(List.of(0, 33, 66), capture.takeProgress());
        assertNotSame(live, single);
    }

    @Test
    void aSingleFrameIsANewArrayWithTheFramesOwnAlpha() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 64, 48, 100);
        QTKitCaptureSim.setAlpha(1, 0x40);
        int[] live = Cameras.awaitFrame(capture, camera, 64, 48);
        int[] a = capture.CaptureImage(camera, 1, 64, 48);
        int[] b = capture.CaptureImage(camera, 1, 64, 48);
        assertNotSame(a, b);
        assertNotSame(live, a);
        assertNotSame(capture.GetImageData(camera), b);
        Cameras.assertPattern(a, 64, 48, Cameras.frameNumber(a), 0x40);
        Cameras.assertPattern(b, 64, 48, Cameras.frameNumber(b), 0x40);
    }

    @Test
    void aFrameThatDoesNotComeInTimeLeavesTheLatestOneToBeUsed() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 64, 48, 0.2); // the next frame 5 s after the first
        int[] live = Cameras.awaitFrame(capture, camera, 64, 48);
        int n = Cameras.frameNumber(live);
        int[] still = capture.CaptureImage(camera, 1, 64, 48);
        assertNotNull(still);
        Cameras.assertPattern(still, 64, 48, Cameras.frameNumber(still), 255);
        assertEquals(n, Cameras.frameNumber(still), "the frame that was already there");
    }

    @Test
    void averagingTruncatesEachChannelAndMakesThePixelsOpaque() throws Exception {
        LogCapture.install();
        QTKitCaptureSim.reset();
        int device = QTKitCaptureSim.addDevice("video", "Cam", 64, 48, 100);
        // Every frame is read before the next comes: the capture averages two frames in a row,
        // whose blue bytes differ by one (10 and 11 at x = 5).
        QTKitCaptureSim.setPaced(device, true);
        QTKitCaptureSim.setAlpha(device, 0x40);
        camera = capture.DoSelectCamera(0);
        Cameras.awaitFrame(capture, camera, 64, 48);
        int[] average = capture.CaptureImage(camera, 2, 64, 48);
        assertNotNull(average);
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                int p = average[y * 64 + x];
                assertEquals(0xFF, p >>> 24, "alpha");
                assertEquals(y, (p >> 8) & 0xFF, "green");
                assertEquals(2 * x, p & 0xFF, "blue of " + (2 * x) + " and " + (2 * x + 1));
            }
        }
    }

    @Test
    void fewerThanAThousandPixelsAreRefused() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 320, 240, 100);
        capture.SetImageDimensions(camera, 37, 27);
        Cameras.awaitFrame(capture, camera, 37, 27);
        LogCapture.take();
        assertNull(capture.CaptureImage(camera, 1, 37, 27));
        assertTrue(LogCapture.take().contains("QTKitCapture: Incorrect dimensions width 37, height 27"));

        capture.SetImageDimensions(camera, 40, 25);
        Cameras.awaitFrame(capture, camera, 40, 25);
        int[] pixels = capture.CaptureImage(camera, 1, 40, 25);
        assertNotNull(pixels);
        assertEquals(1000, pixels.length);
    }

    @Test
    void aSizeThatNeverArrivesEndsWithIncorrectDimensionsAndStaysAsked() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 320, 240, 100);
        Cameras.awaitFrame(capture, camera, 320, 240);
        LogCapture.take();
        assertNull(capture.CaptureImage(camera, 1, 160, 120), "nothing reads frames meanwhile");
        List<String> logged = LogCapture.take();
        assertTrue(logged.contains("QTKitCapture: Updating size to 160 x 120"), logged.toString());
        assertTrue(logged.contains(
                "QTKitCapture: Incorrect dimensions width 320 != 160 or height 240 != 120"));
        assertFalse(logged.contains("QTKitCapture: Updating size to 320 x 240"), "not switched back");
        assertEquals("160 120 BGRA", QTKitCaptureSim.outputAttributes(1));

        Cameras.awaitFrame(capture, camera, 160, 120);
        LogCapture.take();
        assertNotNull(capture.CaptureImage(camera, 1, 160, 120));
        assertFalse(LogCapture.take().stream().anyMatch(m -> m.contains("Updating size")),
                "a capture at the stored size leaves the size alone");
    }

    @Test
    void aFrameOfAnotherShapeWithAsManyPixelsIsNoStill() throws Exception {
        String incorrect = "QTKitCapture: Incorrect dimensions width 120 != 160 or height 160 != 120";
        camera = Cameras.openOnly(capture, "Cam", 160, 120, 100);
        Cameras.awaitFrame(capture, camera, 160, 120);
        // The output asked for 120 x 160 just before: the stored size is still 160 x 120.
        capture.SetImageDimensions(camera, 120, 160);
        int delivered = QTKitCaptureSim.framesDelivered(1);
        for (int i = 0; i < 2000 && QTKitCaptureSim.framesDelivered(1) < delivered + 2; ++i) {
            Thread.sleep(5);
        }
        LogCapture.take();
        assertNull(capture.CaptureImage(camera, 1, 160, 120), "asked for just before");
        assertTrue(LogCapture.take().contains(incorrect));

        // Switched once the averaged capture has taken its first frame.
        capture.SetImageDimensions(camera, 160, 120);
        Cameras.awaitFrame(capture, camera, 160, 120);
        capture.takeProgress();
        long switching = camera;
        capture.onProgress = percent -> {
            if (percent == 0) {
                capture.SetImageDimensions(switching, 120, 160);
            }
        };
        LogCapture.take();
        assertNull(capture.CaptureImage(camera, 30, 160, 120), "switched during the capture");
        List<String> logged = LogCapture.take();
        assertTrue(logged.contains(incorrect), logged.toString());
        List<Integer> progress = capture.takeProgress();
        assertEquals(0, progress.get(0));
        assertTrue(progress.size() < 30, "it ended at the switch: " + progress);
    }

    @Test
    void theLivePictureCarriesTheSizeSwitchAndTheOldSizeComesBack() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 320, 240, 100);
        Cameras.awaitFrame(capture, camera, 320, 240);
        AtomicBoolean running = new AtomicBoolean(true);
        Thread live = new Thread(() -> {
            while (running.get()) {
                capture.GetImageData(camera);
                try {
                    Thread.sleep(2);
                } catch (InterruptedException e) {
                    return;
                }
            }
        });
        live.start();
        LogCapture.take();
        int[] average;
        try {
            average = capture.CaptureImage(camera, 3, 160, 120);
        } finally {
            running.set(false);
            live.join();
        }
        // The live picture's reads may land between the capture's frames, but never inside one.
        assertNotNull(average);
        assertEquals(160 * 120, average.length);
        List<String> logged = LogCapture.take();
        int there = logged.indexOf("QTKitCapture: Updating size to 160 x 120");
        int back = logged.indexOf("QTKitCapture: Updating size to 320 x 240");
        assertTrue(there >= 0 && back > there, logged.toString());
        assertEquals("320 240 BGRA", QTKitCaptureSim.outputAttributes(1));
    }
}
