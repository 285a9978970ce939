package com.brelon.examples;

import com.brelon.camera.nikon.NikonMaid;
import java.util.logging.ConsoleHandler;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/**
 * Loads the Nikon module "Type0001 Module" from the module folder named by the system property
 * nikon.modules, lists the cameras it reports with their camera types, selects the first and gives
 * it back, then closes the module. With the simulated module one "Nikon D90" (camera type 0x10) is
 * listed unless the environment variable MAID_SIM_SCENARIO names a scenario file.
 */
public final class NikonDemo {
    // Held strongly so the handler set here stays on the logger the bridge writes to.
    private static final Logger FENNOR = Logger.getLogger("Fennor");
    private static final int TYPE0001_MODULE = 8;

    private NikonDemo() {}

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
            nikon.releaseCamera(camera);
        }
        System.out.println("Nikon TerminateSDK: " + nikon.TerminateSDK(module));
    }
}
