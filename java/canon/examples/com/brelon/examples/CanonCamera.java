package com.brelon.examples;

import com.brelon.camera.canon.CanonEdsWrapper;

/** The Canon bridge's JNI class, its download upcalls passed to the shot's {@link ShotDownload}. */
class CanonCamera extends CanonEdsWrapper implements ShotDownload.Sessions {
    final ShotDownload download = new ShotDownload();

    @Override
    public boolean progressCallback(int session, int percent) {
        return download.progress(percent);
    }

    @Override
    public int handleStateEvent(int session, int event, int param) {
        return download.stateEvent(event);
    }
}
