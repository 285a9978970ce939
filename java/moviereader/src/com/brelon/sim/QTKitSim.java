package com.brelon.sim;

/** Test control of the QTKit stand-in: on which thread movies open. */
public final class QTKitSim {
    static {
        System.loadLibrary("QTKitSimJni");
    }

    private QTKitSim() {}

    /** Kernel thread id of the thread on which the latest movie opened (0 before any). */
    public static native long lastOpenThread();

    /** Kernel thread id of the calling thread. */
    public static native long currentThread();
}
