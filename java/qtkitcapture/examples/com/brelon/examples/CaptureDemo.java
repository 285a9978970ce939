package com.brelon.examples;

import com.brelon.camera.qtkit.QTKitCapture;
import java.util.logging.ConsoleHandler;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/**
 * Lists the video capture devices, opens the first one, grabs a frame of the live picture and a
 * still averaged over four frames, and releases the device. With the capture stand-in the devices
 * are simulated: one "Built-in iSight" unless QTKIT_CAPTURE_SIM_SCENARIO names a scenario file.
 */
public final class CaptureDemo {
    // Held strongly so the handler set here stays on the logger the bridge writes to.
    private static final Logger FENNOR = Logger.getLogger("Fennor");

    private CaptureDemo() {}

    private static final class Capture extends QTKitCapture {
        @Override
        public int ProgressCallback(int percent) {
            System.out.println("  progress " + percent + "%");
            return 0;
        }
    }

    public static void main(String[] args) throws Exception {
        FENNOR.setUseParentHandlers(false);
        if (args.length > 0 && args[0].equals("-v")) {
            ConsoleHandler handler = new ConsoleHandler();
            handler.setFormatter(new SimpleFormatter());
            FENNOR.addHandler(handler);
        }

        Capture capture = new Capture();
        capture.Initialize();
        int count = capture.GetCameraCount();
        System.out.println("Video devices: " + count);
        for (int i = 0; i < count; ++i) {
            System.out.println("  " + i + ": " + capture.GetCameraName(i));
        }
        if (count == 0) {
            return;
        }
        long camera = capture.DoSelectCamera(0);
        if (camera == 0) {
            System.out.println("DoSelectCamera failed");
            System.exit(1);
        }
        int[] frame = null;
        for (int i = 0; i < 500 && frame == null; ++i) {
            frame = capture.GetImageData(camera);
            Thread.sleep(10);
        }
        if (frame == null) {
            System.out.println("No frame came");
            System.exit(1);
        }
        int width = capture.GetImageWidth(camera);
        int height = capture.GetImageHeight(camera);
        System.out.printf("Frame: %d x %d, first pixel 0x%08X%n", width, height, frame[0]);
        int[] still = capture.CaptureImage(camera, 4, width, height);
        System.out.println("Averaged still: " + (still == null ? "none" : still.length + " pixels"));
        capture.ReleaseCamera(camera);
        capture.Terminate();
        System.out.println("Released");
    }
}
