package com.brelon.camera.canon;

import com.brelon.sim.EdsdkSim;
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

    /**
     * A fresh simulation with one camera of this model (camera 1), a session opened on it, and the
     * log and the call log emptied. Answers the session handle.
     */
    static int openOnly(CanonEdsWrapper canon, String model, int subtype) {
        EdsdkSim.reset();
        EdsdkSim.addCamera(model, subtype);
        int session = canon.DoOpenSession(canon.GetCameraList()[0]);
        if (session == 0) {
            throw new AssertionError("the session did not open");
        }
        LogCapture.take();
        EdsdkSim.takeCallLog();
        return session;
    }
}
