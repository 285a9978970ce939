package com.brelon.examples;

import com.brelon.camhelper.CanonWireClient;
import java.io.IOException;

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
    private static final class Camera extends CanonWireClient implements ShotDownload.Sessions {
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
                    canon.download.shoot(canon, cameras[0], "camhelper-demo");
                }
                System.out.println("TerminateSDK: " + canon.TerminateSDK());
            }
            int status = helper.end();
            System.out.println(status >= 0 ? "CamHelper ended with status " + status
                                           : "CamHelper did not end");
        }
    }
}
