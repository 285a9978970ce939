package com.brelon.examples;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.logging.ConsoleHandler;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/**
 * Starts the Canon bridge, lists the connected cameras with their names, takes a picture with the
 * first one and shows where its image went, then shuts the SDK down.
 * With the EDSDK stand-in the cameras are simulated: one "Canon EOS 50D" unless the environment
 * variable EDSDK_SIM_SCENARIO names a scenario file.
 */
public final class CameraDemo {
    // Held strongly so the handler set here stays on the logger the bridge writes to.
    private static final Logger FENNOR = Logger.getLogger("Fennor");

    private CameraDemo() {}

    public static void main(String[] args) throws Exception {
        boolean verbose = args.length > 0 && args[0].equals("-v");
        if (!verbose) {
            FENNOR.setUseParentHandlers(false);
        } else {
            ConsoleHandler handler = new ConsoleHandler();
            handler.setFormatter(new SimpleFormatter());
            FENNOR.addHandler(handler);
            FENNOR.setUseParentHandlers(false);
        }

        CanonCamera canon = new CanonCamera();
        canon.InitializeSDK();
        int[] cameras = canon.GetCameraList();
        if (cameras == null) {
            System.out.println("The camera list could not be read.");
        } else {
            System.out.println("Cameras connected: " + cameras.length);
            for (int i = 0; i < cameras.length; i++) {
                System.out.printf("  %d: %s%n", i + 1, canon.GetCameraName(cameras[i]));
            }
        }
        if (cameras != null && cameras.length > 0) {
            shoot(canon, cameras[0]);
        }
        System.out.println("TerminateSDK: " + canon.TerminateSDK());
    }

    private static void shoot(CanonCamera canon, int camera) throws Exception {
        int session = canon.DoOpenSession(camera);
        if (session == 0) {
            System.out.println("The session could not be opened.");
            return;
        }
        Path folder = Files.createTempDirectory("camera-demo");
        String base = folder.resolve("frame0001").toString();
        int result = canon.DoCaptureImage(session, base);
        System.out.println("DoCaptureImage: " + result);
        if (result == 0 && canon.download.await()) {
            File[] files = folder.toFile().listFiles();
            for (File f : files == null ? new File[0] : files) {
                System.out.println("Image written to " + f + " (" + f.length() + " bytes)");
            }
        } else {
            System.out.println("No image arrived.");
        }
        System.out.println("CloseSession: " + canon.CloseSession(session));
    }
}
