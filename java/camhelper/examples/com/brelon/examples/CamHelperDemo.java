package com.brelon.examples;

import com.brelon.camhelper.CanonWireClient;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Drives a Canon camera through the helper process, as the application does when it keeps the
 * camera bridges out of its own process: starts CamHelper, holds its lifeline, lists the cameras
 * over the Canon channel, takes a picture with the first one and shows where its image went, then
 * lets go of the lifeline, which ends CamHelper.
 *
 * <p>Arguments: the CamHelper program, then -v to see its log lines. The helper listens on its
 * own port; CAMHELPER_TEST_PORT, where set, names another one.
 */
public final class CamHelperDemo {
    private CamHelperDemo() {}

    /** Passes the download upcalls to the shot's {@link ShotDownload}. */
    private static final class Camera extends CanonWireClient {
        final ShotDownload download = new ShotDownload();

        Camera(int port) throws IOException {
            super(port);
        }

        @Override
        public boolean progressCallback(int session, int percent) {
            return download.progress(percent);
        }

        @Override
        public int handleStateEvent(int session, int event, int param) {
            return download.stateEvent(event);
        }
    }

    public static void main(String[] args) throws Exception {
        boolean verbose = args.length > 1 && args[1].equals("-v");
        HelperProcess helper = HelperProcess.start(args[0], verbose);
        try (helper) {
            System.out.println("CamHelper listening on port " + helper.port);
            try (Camera canon = new Camera(helper.port)) {
                canon.InitializeSDK();
                int[] cameras = canon.GetCameraList();
                System.out.println("Cameras connected through CamHelper: " + cameras.length);
                for (int i = 0; i < cameras.length; i++) {
                    System.out.printf("  %d: %s%n", i + 1, canon.GetCameraName(cameras[i]));
                }
                if (cameras.length > 0) {
                    shoot(canon, cameras[0]);
                }
                System.out.println("TerminateSDK: " + canon.TerminateSDK());
            }
            int status = helper.end();
            System.out.println(status >= 0 ? "CamHelper ended with status " + status
                                           : "CamHelper did not end");
        }
    }

    private static void shoot(Camera canon, int camera) throws Exception {
        int session = canon.DoOpenSession(camera);
        if (session == 0) {
            System.out.println("The session could not be opened.");
            return;
        }
        Path folder = Files.createTempDirectory("camhelper-demo");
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
