package com.brelon.camera.canon;

import com.brelon.test.LogCapture;

/** Starts the Canon bridge's SDK once per test JVM and waits until its thread has started it. */
final class CanonSdk {
    private static boolean started;

    private CanonSdk() {}

    static synchronized void start(CanonEdsWrapper canon) throws InterruptedException {
        if (started) {
            return;
        }
        LogCapture.install();
        if (canon.InitializeSDK() != 0) {
            throw new AssertionError("InitializeSDK");
        }
        if (!LogCapture.await("CanonEds: Initialized EDSDK 0", 10_000)) {
            throw new AssertionError("the EDSDK thread did not start the SDK");
        }
        started = true;
    }
}
