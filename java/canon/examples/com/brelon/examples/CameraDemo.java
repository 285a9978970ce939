package com.brelon.examples;

import com.brelon.camera.canon.CanonEdsWrapper;
import java.util.logging.ConsoleHandler;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/**
 * Starts the Canon bridge, lists the connected cameras with their names and shuts the SDK down.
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

        CanonEdsWrapper canon = new CanonEdsWrapper();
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
        System.out.println("TerminateSDK: " + canon.TerminateSDK());
    }
}
