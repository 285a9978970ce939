package com.brelon.qtkit.movie;

/**
 * Main class for FfmpegLogTest's child processes: opens the movie named by its argument, asks for
 * the frame at ten times across it and prints how many came back with an image.
 */
public final class FrameReport {
    public static void main(String[] args) {
        QTKitMovie qt = new QTKitMovie();
        long h = qt.GetMovie(args[0]);
        long duration = qt.GetDuration(h);
        int images = 0;
        for (int i = 0; i < 10; i++) {
            byte[] frame = qt.GetImageForTime(h, duration * i / 10);
            if (frame != null && frame.length > 0) images++;
        }
        System.out.println("handle=" + (h != 0) + " images=" + images);
        System.out.flush();
        qt.FreeMovie(h);
        System.exit(0);
    }
}
