package com.brelon.camera.canon;

import com.brelon.test.LogCapture;

/** Records every upcall, in order with the bridge's log lines, as "object E R", "state E P" ... */
class RecordingWrapper extends CanonEdsWrapper {
    volatile boolean throwFromObjectEvent;
    volatile boolean cancelDownloads;
    /** Runs in every progress upcall, after it is recorded, with the percent. */
    volatile java.util.function.IntConsumer onProgress;

    @Override
    public int handleObjectEvent(int session, int event, int objectRef) {
        LogCapture.note("object " + session + " 0x" + Integer.toHexString(event));
        if (throwFromObjectEvent) {
            throw new IllegalStateException("thrown by the application");
        }
        return 7;
    }

    @Override
    public int handlePropertyEvent(int session, int event, int propertyId, int param) {
        LogCapture.note("property " + session + " 0x" + Integer.toHexString(event) + " 0x"
                + Integer.toHexString(propertyId) + " " + param);
        return 0;
    }

    @Override
    public int handleStateEvent(int session, int event, int param) {
        LogCapture.note("state " + session + " 0x" + Integer.toHexString(event) + " " + param);
        return 0;
    }

    @Override
    public boolean progressCallback(int session, int percent) {
        LogCapture.note("progress " + session + " " + percent);
        java.util.function.IntConsumer hook = onProgress;
        if (hook != null) {
            hook.accept(percent);
        }
        return cancelDownloads;
    }
}
