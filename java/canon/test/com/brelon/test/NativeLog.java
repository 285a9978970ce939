package com.brelon.test;

/** Calls the Canon bridge's trace routine directly (test support library CanonTestJni). */
public final class NativeLog {
    static {
        System.loadLibrary("EosLink");
        System.loadLibrary("CanonTestJni");
    }

    private NativeLog() {}

    /** debug("%s", message). */
    public static native void debug(String message);

    /** debug("picture %X\n", value), a line as the bridge writes it. */
    public static native void debugPicture(int value);
}
