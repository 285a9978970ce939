package com.brelon.camera.qtkit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.QTKitCaptureSim;
import com.brelon.test.LogCapture;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Frame sizes, frame reads and the camera's own array. */
class FrameTest {
    private static final QTKitCapture capture = new QTKitCapture();
    private long camera;

    @AfterEach
    void release() {
        capture.ReleaseCamera(camera);
        QTKitCaptureSim.failLocks(1, 0);
    }

    @Test
    void storedSizeFollowsTheFramesThatAreRead() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 320, 240, 0.5); // the first frame after 2 s
        assertEquals(0, capture.GetImageHeight(camera));
        assertEquals(0, capture.GetImageWidth(camera), "no frame yet");
        assertNull(capture.GetImageData(camera), "no frame read yet");
        long end = System.currentTimeMillis() + 10_000;
        while (capture.GetImageWidth(camera) == 0 && System.currentTimeMillis() < end) {
            Thread.sleep(10); // each call measures the latest frame until one has come
        }
        assertEquals(320, capture.GetImageWidth(camera));
        assertEquals(240, capture.GetImageHeight(camera));

        LogCapture.take();
        capture.SetImageDimensions(camera, 176, 144);
        assertTrue(LogCapture.take().contains("QTKitCapture: Updating size to 176 x 144"));
        assertEquals("176 144 BGRA", QTKitCaptureSim.outputAttributes(1));
        assertEquals(320, capture.GetImageWidth(camera), "stored until a frame read stores more");
        Cameras.awaitFrame(capture, camera, 176, 144);

        capture.SetImageDimensions(camera, 0, -5);
        assertEquals("0 -5 BGRA", QTKitCaptureSim.outputAttributes(1), "passed on unchanged");
        Cameras.awaitFrame(capture, camera, 320, 240);
    }

    @Test
    void readsAtOneSizeFillTheSameArrayAndANewSizeBringsANewOne() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 64, 48, 100);
        int[] first = Cameras.awaitFrame(capture, camera, 64, 48);
        int n = Cameras.frameNumber(first);
        Cameras.assertPattern(first, 64, 48, n, 255);
        long end = System.currentTimeMillis() + 10_000;
        int[] again = first;
        while (Cameras.frameNumber(first) == n && System.currentTimeMillis() < end) {
            again = capture.GetImageData(camera);
            assertSame(first, again);
        }
        assertTrue(Cameras.frameNumber(first) != n, "the second read overwrote the first's array");
        Cameras.assertPattern(again, 64, 48, Cameras.frameNumber(again), 255);

        capture.SetImageDimensions(camera, 32, 40);
        int[] resized = Cameras.awaitFrame(capture, camera, 32, 40);
        assertNotSame(first, resized);
        Cameras.assertPattern(resized, 32, 40, Cameras.frameNumber(resized), 255);
    }

    @ParameterizedTest(name = "{0} pixels wide, rows padded by {1} bytes")
    @CsvSource({"100, 12", "101, 0", "100, 2", "640, 64"})
    void paddedRowsAreCopiedRowByRow(int width, int padding) throws Exception {
        LogCapture.install();
        QTKitCaptureSim.reset();
        int device = QTKitCaptureSim.addDevice("video", "Cam", width, 30, 100);
        QTKitCaptureSim.setRowPadding(device, padding);
        QTKitCaptureSim.setAlpha(device, 0x80);
        camera = capture.DoSelectCamera(0);
        int[] pixels = Cameras.awaitFrame(capture, camera, width, 30);
        Cameras.assertPattern(pixels, width, 30, Cameras.frameNumber(pixels), 0x80);
    }

    @Test
    void aFrameBeyondNineMillionPixelsIsNotCopiedButItsSizeIsStored() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 320, 240, 30);
        Cameras.awaitFrame(capture, camera, 320, 240);
        LogCapture.take();
        capture.SetImageDimensions(camera, 3001, 3000);
        long end = System.currentTimeMillis() + 20_000;
        while (capture.GetImageWidth(camera) != 3001 && System.currentTimeMillis() < end) {
            capture.GetImageData(camera);
            Thread.sleep(5);
        }
        assertNull(capture.GetImageData(camera));
        assertEquals(3001, capture.GetImageWidth(camera));
        assertEquals(3000, capture.GetImageHeight(camera));
        List<String> logged = LogCapture.take();
        assertTrue(logged.stream().anyMatch(m -> m.startsWith("QTKitCapture: Bail test pixels = 0x")
                && m.endsWith(", dataLength = 9003000")), logged.toString());

        // The camera's buffer still holds the older, smaller frame: it is not read as this size.
        assertNull(capture.CaptureImage(camera, 1, 3001, 3000));
        assertTrue(LogCapture.take().contains(
                "QTKitCapture: Incorrect dimensions width 3001 != 3001 or height 3000 != 3000"));
    }

    @Test
    void aFrameThatCannotBeLockedAnswersThePreviousArrayUnchanged() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 64, 48, 100);
        int[] first = Cameras.awaitFrame(capture, camera, 64, 48);
        QTKitCaptureSim.failLocks(1, 1_000_000);
        int[] copy = first.clone();
        Thread.sleep(100);
        assertSame(first, capture.GetImageData(camera));
        assertEquals(java.util.Arrays.toString(copy), java.util.Arrays.toString(first));
    }

    @Test
    void unknownAndReleasedHandlesGetTheNeutralAnswers() throws Exception {
        assertEquals(0, capture.Initialize());
        assertEquals(0, capture.Initialize());
        capture.Terminate();
        camera = Cameras.openOnly(capture, "Cam", 64, 48, 100);
        assertNotNull(Cameras.awaitFrame(capture, camera, 64, 48));
        capture.ReleaseCamera(camera);
        for (long handle : new long[] {camera, 0, 123456789L, -1}) {
            assertNull(capture.GetImageData(handle));
            assertNull(capture.CaptureImage(handle, 1, 64, 48));
            assertEquals(0, capture.GetImageWidth(handle));
            assertEquals(0, capture.GetImageHeight(handle));
            capture.SetImageDimensions(handle, 10, 10);
            capture.SetNoiseReduction(handle, true);
            capture.ReleaseCamera(handle);
        }
    }

    @Test
    void runtimeErrorsGoToTheSystemLogAndAReleasedCameraIsFreed() throws Exception {
        camera = Cameras.openOnly(capture, "Cam", 64, 48, 100);
        Cameras.awaitFrame(capture, camera, 64, 48);
        QTKitCaptureSim.takeSystemLog();
        QTKitCaptureSim.postRuntimeError(1, "device unplugged");
        assertEquals("Notification QTCaptureSessionRuntimeErrorNotification: device unplugged\n",
                QTKitCaptureSim.takeSystemLog());
        capture.ReleaseCamera(camera);
        assertEquals(0, QTKitCaptureSim.runningSessions());
        assertEquals(0, QTKitCaptureSim.observerCount(), "registration ended");
        assertEquals(0, QTKitCaptureSim.liveBuffers(), "last frame dropped");
        QTKitCaptureSim.postRuntimeError(1, "after release");
        assertEquals("", QTKitCaptureSim.takeSystemLog());
    }
}
