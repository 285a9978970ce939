package com.brelon.qtkit.movie;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * The benchmark's reader: opens a movie and reads the frames at the times listed in a file (one
 * time in the movie's time scale per line), then prints the opening time and the reading time in
 * nanoseconds and the total of the TIFF sizes. With a third argument, writes frame i to
 * that folder as NNNN.tif.
 */
public final class ReadFrames {
    public static void main(String[] args) throws Exception {
        List<String> lines = Files.readAllLines(Path.of(args[1]));
        long[] times = lines.stream().filter(s -> !s.isBlank()).mapToLong(Long::parseLong).toArray();
        Path out = args.length > 2 ? Path.of(args[2]) : null;
        QTKitMovie qt = new QTKitMovie();
        long t0 = System.nanoTime();
        long h = qt.GetMovie(args[0]);
        long t1 = System.nanoTime();
        if (h == 0) {
            System.err.println("cannot open " + args[0]);
            System.exit(1);
        }
        long bytes = 0;
        for (int i = 0; i < times.length; i++) {
            byte[] tiff = qt.GetImageForTime(h, times[i]);
            if (tiff == null || tiff.length == 0) {
                System.err.println("no frame at " + times[i]);
                System.exit(1);
            }
            bytes += tiff.length;
            if (out != null) Files.write(out.resolve(String.format("%04d.tif", i)), tiff);
        }
        long t2 = System.nanoTime();
        qt.FreeMovie(h);
        System.out.println("open_ns=" + (t1 - t0) + " read_ns=" + (t2 - t1) + " frames=" + times.length
                           + " bytes=" + bytes);
    }
}
