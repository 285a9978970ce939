package com.brelon.camera.qtkit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.brelon.sim.QTKitCaptureSim;
import com.brelon.test.LogCapture;
import java.util.ArrayList;
import java.util.List;
import java.util.function.IntConsumer;

/** What the capture tests share: devices set up in the stand-in and frames waited for. */
final class Cameras {
    private Cameras() {}

    /** Records every progress upcall in order, with the bridge's log lines. */
    static class Recording extends QTKitCapture {
        final List<Integer> progress = new ArrayList<>();
        volatile boolean throwFromProgress;
        /** Called with each percent, after it has been recorded. */
        volatile IntConsumer onProgress;

        @Override
        public int ProgressCallback(int percent) {
            synchronized (progress) {
                progress.add(percent);
            }
            LogCapture.note("progress " + percent);
            IntConsumer hook = onProgress;
            if (hook != null) {
                hook.accept(percent);
            }
            if (throwFromProgress) {
                throw new IllegalStateException("thrown by the application");
            }
            return 0;
        }

        List<Integer> takeProgress() {
            synchronized (progress) {
                List<Integer> copy = new ArrayList<>(progress);
                progress.clear();
                return copy;
            }
        }
    }

    /** A stand-in with this one video device, opened: answers its handle. */
    static long openOnly(QTKitCapture q, String name, int width, int height, double fps) {
        LogCapture.install();
        QTKitCaptureSim.reset();
        QTKitCaptureSim.addDevice("video", name, width, height, fps);
        long camera = q.DoSelectCamera(0);
        assertNotEquals(0, camera);
        return camera;
    }

    /** Reads frames until one of the size comes (10 s at most): answers its pixels. */
    static int[] awaitFrame(QTKitCapture q, long camera, int width, int height) throws Exception {
        long end = System.currentTimeMillis() + 10_000;
        while (System.currentTimeMillis() < end) {
            int[] pixels = q.GetImageData(camera);
            if (pixels != null && q.GetImageWidth(camera) == width
                    && q.GetImageHeight(camera) == height) {
                assertEquals(width * height, pixels.length);
                return pixels;
            }
            Thread.sleep(5);
        }
        throw new AssertionError("no frame of " + width + "x" + height + " came; the stored size is "
                + q.GetImageWidth(camera) + "x" + q.GetImageHeight(camera));
    }

    /** The frame number a pattern frame carries, from its first pixel (red: n mod 256). */
    static int frameNumber(int[] pixels) {
        return (pixels[0] >> 16) & 0xFF;
    }

    /** Every pixel of the frame is the stand-in's pattern of frame n for that alpha. */
    static void assertPattern(int[] pixels, int width, int height, int n, int alpha) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int expected = QTKitCaptureSim.patternPixel(n, x, y, alpha);
                int got = pixels[y * width + x];
                if (got != expected) {
                    throw new AssertionError(String.format(
                            "pixel (%d, %d) of frame %d: %08x, not %08x", x, y, n, got, expected));
                }
            }
        }
    }
}
