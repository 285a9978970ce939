package com.brelon.examples;

import com.brelon.camhelper.CanonWireClient;
import java.io.File;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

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
    private static final int LIFELINE = 66;

    private CamHelperDemo() {}

    /** Counts the downloads of a shot: each ends with progress 100, or a state event 0x305. */
    private static final class Camera extends CanonWireClient {
        final CountDownLatch downloaded = new CountDownLatch(1);
        volatile boolean failed;

        Camera(int port) throws IOException {
            super(port);
        }

        @Override
        public boolean progressCallback(int session, int percent) {
            if (percent >= 100) {
                downloaded.countDown();
            }
            return false;
        }

        @Override
        public int handleStateEvent(int session, int event, int param) {
            if (event == 0x305) {
                failed = true;
                downloaded.countDown();
            }
            return 0;
        }
    }

    public static void main(String[] args) throws Exception {
        boolean verbose = args.length > 1 && args[1].equals("-v");
        String env = System.getenv("CAMHELPER_TEST_PORT");
        int port = env == null || env.isEmpty() ? 54839 : Integer.parseInt(env);

        ProcessBuilder builder = new ProcessBuilder(args[0]);
        if (verbose) {
            builder.inheritIO();
        } else {
            builder.redirectOutput(ProcessBuilder.Redirect.DISCARD);
            builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        }
        Process helper = builder.start();
        try (Socket lifeline = connect(port, helper)) {
            OutputStream out = lifeline.getOutputStream();
            out.write(LIFELINE);
            out.flush();
            System.out.println("CamHelper listening on port " + port);
            try (Camera canon = new Camera(port)) {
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
        }
        // The lifeline has closed: CamHelper ends by itself.
        boolean ended = helper.waitFor(10, TimeUnit.SECONDS);
        System.out.println(ended ? "CamHelper ended with status " + helper.exitValue()
                                 : "CamHelper did not end");
        if (!ended) {
            helper.destroyForcibly();
        }
    }

    /** The first connection once the helper listens; it may take a moment to start. */
    private static Socket connect(int port, Process helper) throws Exception {
        for (int attempt = 0; attempt < 100; attempt++) {
            try {
                return new Socket(InetAddress.getLoopbackAddress(), port);
            } catch (IOException notYet) {
                if (!helper.isAlive()) {
                    throw new IOException("CamHelper ended with status " + helper.exitValue());
                }
                Thread.sleep(100);
            }
        }
        throw new IOException("CamHelper is not listening on port " + port);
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
        if (result == 0 && canon.downloaded.await(10, TimeUnit.SECONDS) && !canon.failed) {
            Thread.sleep(100); // the file is closed just after the last progress report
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
