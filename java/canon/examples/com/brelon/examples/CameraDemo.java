package com.brelon.examples;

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
            canon.download.shoot(canon, cameras[0], "camera-demo");
        }
        System.out.println("TerminateSDK: " + canon.TerminateSDK());
    }
}
