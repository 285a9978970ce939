package com.brelon.qtkit.movie;

/**
 * Main class for BadInputTest's child process, run with a Java heap too small for the frame of the
 * movie named by its argument: prints what GetImageForTime answered ("frame=null", "frame=<length>"
 * or "frame=thrown" when an exception came out of it), then whether a small frame still reads.
 */
public final class FrameArrayReport {
    public static void main(String[] args) {
        QTKitMovie qt = new QTKitMovie();
        long h = qt.GetMovie(args[0]);
        String answer;
        try {
            byte[] frame = qt.GetImageForTime(h, 0);
            answer = frame == null ? "null" : Integer.toString(frame.length);
        } catch (Throwable t) {
            answer = "thrown " + t;
        }
        qt.FreeMovie(h);
        long small = qt.GetMovie(args[1]);
        byte[] after = qt.GetImageForTime(small, 0);
        qt.FreeMovie(small);
        System.out.println("frame=" + answer + " after=" + (after == null ? "null" : after.length));
    }
}
