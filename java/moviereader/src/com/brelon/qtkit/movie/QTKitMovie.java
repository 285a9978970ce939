package com.brelon.qtkit.movie;

/**
 * The Java side of the movie reader bridge (libClipRead). The application's own class lives outside
 * this repository; this one serves the tests and the benchmark. A movie handle is an opaque non-zero
 * long, 0 meaning none; times count units of the movie's time scale, as GetDuration does.
 */
public class QTKitMovie {
    static {
        System.loadLibrary("ClipRead");
    }

    public native long GetMovie(String path);
    public native long GetDuration(long movie);
    public native long GetTimeScale(long movie);
    public native void FreeMovie(long movie);
    public native int GetMovieWidth(long movie);
    public native int GetMovieHeight(long movie);
    /** The frame at a time as the bytes of a TIFF file; empty when no frame shows then, null for no movie. */
    public native byte[] GetImageForTime(long movie, long time);
}
