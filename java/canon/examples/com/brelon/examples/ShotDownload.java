package com.brelon.examples;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The download of a Canon shot's image as the upcalls report it: progress 100 when it has come
 * whole, the state event 0x305 when it failed. The examples' Canon classes, whether they extend the
 * JNI class or the helper process's wire client, pass their two upcalls here, and take their
 * demonstration shot with {@link #shoot}.
 */
final class ShotDownload {
    private static final int DOWNLOAD_FAILED = 0x305;

    /** The Canon calls a shot makes; the JNI class and the wire client both have them. */
    interface Sessions {
        int DoOpenSession(int camera);

        int DoCaptureImage(int session, String path);

        int CloseSession(int session);
    }

    private volatile CountDownLatch ended = new CountDownLatch(1);
    private volatile boolean failed;

    /** From {@code progressCallback}: the download goes on (the answer asks for no cancel). */
    boolean progress(int percent) {
        if (percent >= 100) {
            ended.countDown();
        }
        return false;
    }

    /** From {@code handleStateEvent}. */
    int stateEvent(int event) {
        if (event == DOWNLOAD_FAILED) {
            failed = true;
            ended.countDown();
        }
        return 0;
    }

    /** Before a shot: forget the previous shot's download. */
    void expect() {
        failed = false;
        ended = new CountDownLatch(1);
    }

    /** Waits for the download of the shot; true when its image has come whole. */
    boolean await() throws InterruptedException {
        if (!ended.await(10, TimeUnit.SECONDS) || failed) {
            return false;
        }
        Thread.sleep(100); // the file is closed just after the last progress report
        return true;
    }

    /**
     * Takes one picture with the camera, its image downloaded into a new temporary folder named
     * from the prefix, and shows where the image went.
     */
    void shoot(Sessions canon, int camera, String folderPrefix) throws Exception {
        int session = canon.DoOpenSession(camera);
        if (session == 0) {
            System.out.println("The session could not be opened.");
            return;
        }
        Path folder = Files.createTempDirectory(folderPrefix);
        String base = folder.resolve("frame0001").toString();
        int result = canon.DoCaptureImage(session, base);
        System.out.println("DoCaptureImage: " + result);
        if (result == 0 && await()) {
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
