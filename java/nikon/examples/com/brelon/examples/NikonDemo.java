package com.brelon.examples;

import com.brelon.camera.nikon.NikonMaid;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.logging.ConsoleHandler;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/**
 * Loads the Nikon module "Type0001 Module" from the module folder named by the system property
 * nikon.modules, lists the cameras it reports with their camera types, selects the first, takes a
 * picture with it into a temporary folder and says where the file went, gives the camera back, then
 * closes the module. With the simulated module one "Nikon D90" (camera type 0x10) is
 * listed unless the environment variable MAID_SIM_SCENARIO names a scenario file.
 */
public final class NikonDemo {
    // Held strongly so the handler set here stays on the logger the bridge writes to.
    private static final Logger FENNOR = Logger.getLogger("Fennor");
    private static final int TYPE0001_MODULE = 8;

    private NikonDemo() {}

    /** Takes a picture into a new temporary folder and says where each file went. */
    private static void shoot(NikonMaid nikon, long camera) {
        try {
            Path folder = Files.createTempDirectory("nikon-demo");
            String base = folder.resolve("frame0001").toString();
            System.out.println("CaptureImage: " + nikon.CaptureImage(camera, base));
            File[] files = folder.toFile().listFiles();
            Arrays.sort(files == null ? new File[0] : files);
            for (File f : files == null ? new File[0] : files) {
                System.out.println("Image written to " + f + " (" + f.length() + " bytes)");
            }
        } catch (IOException e) {
            System.out.println("No folder for the picture: " + e.getMessage());
        }
    }

    public static void main(String[] args) {
        FENNOR.setUseParentHandlers(false);
        if (args.length > 0 && args[0].equals("-v")) {
            ConsoleHandler handler = new ConsoleHandler();
            handler.setFormatter(new SimpleFormatter());
            FENNOR.addHandler(handler);
        }
        String folder = System.getProperty("nikon.modules", "");
        NikonMaid nikon = new NikonMaid();
        long module = nikon.InitializeSDK(folder, TYPE0001_MODULE);
        if (module == 0) {
            System.out.println("No Nikon module in " + folder);
            System.exit(1);
        }
        int count = nikon.getCameraCount(module);
        System.out.println("Nikon cameras connected: " + count);
        for (int i = 0; i < count; i++) {
            System.out.printf("  %d: camera type 0x%X%n", i + 1, nikon.getCameraTypeAtIndex(module, i));
        }
        if (count > 0) {
            long camera = nikon.selectCameraAtIndex(module, 0);
            System.out.println("Selected camera 1: " + (camera != 0 ? "yes" : "no"));
            shoot(nikon, camera);
            nikon.releaseCamera(camera);
        }
        System.out.println("Nikon TerminateSDK: " + nikon.TerminateSDK(module));
    }
}
