package com.brelon.examples;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The download of a Canon shot's image as the upcalls report it: progress 100 when it has come
 * whole, the state event 0x305 when it failed. The examples' Canon classes, whether they extend the
 * JNI class or the helper process's wire client, pass their two upcalls here.
 */
final class ShotDownload {
    private static final int DOWNLOAD_FAILED = 0x305;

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
}
