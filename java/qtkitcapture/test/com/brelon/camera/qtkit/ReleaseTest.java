package com.brelon.camera.qtkit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.QTKitCaptureSim;
import com.brelon.test.LogCapture;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;

/** Releasing a camera while its capture thread delivers and other threads read and capture. */
class ReleaseTest {
    private static final QTKitCapture capture = new QTKitCapture();

    @Test
    void releaseLogsItsStepsAndFreesTheCamera() throws Exception {
        long camera = Cameras.openOnly(capture, "Cam", 64, 48, 100);
        Cameras.awaitFrame(capture, camera, 64, 48);
        LogCapture.take();
        capture.ReleaseCamera(camera);
        List<String> logged = LogCapture.take();
        assertEquals(4, logged.size(), logged.toString());
        assertEquals("QTKitCapture: Releasing camera 0x" + Long.toHexString(camera), logged.get(0));
        assertTrue(logged.get(1).startsWith("QTKitCapture: Releasing camera cameraData->mCaptureSession 0x"));
        assertTrue(logged.get(2).startsWith(
                "QTKitCapture: Releasing camera cameraData->mCaptureDecompressedVideoOutput 0x"));
        assertTrue(logged.get(3).startsWith("QTKitCapture: Releasing camera cameraData->dataBuffer 0x"));
        assertEquals(0, QTKitCaptureSim.runningSessions());
        assertEquals(0, QTKitCaptureSim.liveBuffers());
        assertEquals(0, QTKitCaptureSim.observerCount());
    }

    @Test
    void releasingWhileFramesAreDeliveredReadAndCapturedIsSafe() throws Exception {
        for (int round = 0; round < 25; ++round) {
            long camera = Cameras.openOnly(capture, "Cam", 64, 48, 1000);
            CountDownLatch started = new CountDownLatch(2);
            AtomicBoolean gone = new AtomicBoolean(false);
            Thread reader = new Thread(() -> {
                started.countDown();
                while (!gone.get()) {
                    capture.GetImageData(camera);
                    capture.GetImageWidth(camera);
                }
            });
            Thread capturer = new Thread(() -> {
                started.countDown();
                while (!gone.get()) {
                    capture.CaptureImage(camera, 3, 64, 48);
                }
            });
            reader.start();
            capturer.start();
            started.await();
            Thread.sleep(round % 5 * 3);
            capture.ReleaseCamera(camera);
            gone.set(true);
            reader.join();
            capturer.join();
            assertNull(capture.GetImageData(camera));
        }
        assertEquals(0, QTKitCaptureSim.runningSessions());
        assertEquals(0, QTKitCaptureSim.liveBuffers());
        assertEquals(0, QTKitCaptureSim.observerCount());
    }
}
