package com.brelon.qtkit.movie;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The frame table's reader through the natives (tests/MovieReader/frame_table.py): the same
 * arguments and output as the in-process reader.
 *
 * <pre>FramesAt MOVIE OUTDIR SECONDS...</pre>
 *
 * Prints "scale DURATION TIMESCALE WIDTH HEIGHT", then per time (seconds, converted to the movie's
 * time scale rounding down) "frame INDEX TIMEVALUE BYTES MILLISECONDS", the TIFF bytes going to
 * OUTDIR/INDEX.tif. Exits 2 when the movie does not open.
 */
public final class FramesAt {
    private FramesAt() {}

    public static void main(String[] args) throws IOException {
        QTKitMovie qt = new QTKitMovie();
        long h = qt.GetMovie(args[0]);
        if (h == 0) {
            System.out.println("unopened");
            System.exit(2);
        }
        try {
            long scale = qt.GetTimeScale(h);
            System.out.println("scale " + qt.GetDuration(h) + " " + scale + " " + qt.GetMovieWidth(h) + " "
                               + qt.GetMovieHeight(h));
            for (int i = 2; i < args.length; i++) {
                long value = (long) Math.floor(Double.parseDouble(args[i]) * scale);
                long start = System.nanoTime();
                byte[] tiff = qt.GetImageForTime(h, value);
                double ms = (System.nanoTime() - start) / 1e6;
                if (tiff == null) throw new IllegalStateException("no array for " + value);
                Files.write(Path.of(args[1], (i - 2) + ".tif"), tiff);
                System.out.printf("frame %d %d %d %.1f%n", i - 2, value, tiff.length, ms);
            }
        } finally {
            qt.FreeMovie(h);
        }
    }
}
