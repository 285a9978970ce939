package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Self-contained movies made by ffmpeg (H.264 with B-frames in MP4 and QuickTime files, Motion-JPEG),
 * their frames compared with ffmpeg's own decoding of every frame.
 */
class SelfContainedReadTest {
    static final int FRAMES = 75, RATE = 25, WIDTH = 320, HEIGHT = 240;
    // Frame numbers asked for, in an order that jumps forward, back and across key frames.
    static final int[] ORDER = {0, 1, 2, 11, 12, 13, 40, 39, 74, 5, 6, 30, 31, 73, 24};

    @TempDir static Path dir;
    static final QTKitMovie qt = new QTKitMovie();

    @BeforeAll
    static void makeMovies() throws Exception {
        String source = "testsrc2=size=" + WIDTH + "x" + HEIGHT + ":rate=" + RATE;
        String duration = String.valueOf((double) FRAMES / RATE);
        Fixtures.ffmpeg("-f", "lavfi", "-i", source, "-t", duration, "-c:v", "libx264", "-g", "12", "-bf", "2",
                        "-pix_fmt", "yuv420p", dir.resolve("h264.mp4").toString());
        Fixtures.ffmpeg("-f", "lavfi", "-i", source, "-t", duration, "-c:v", "libx264", "-g", "25", "-bf", "3",
                        "-pix_fmt", "yuv420p", "-movflags", "+faststart", dir.resolve("h264.mov").toString());
        Fixtures.ffmpeg("-f", "lavfi", "-i", source, "-t", duration, "-c:v", "mjpeg", "-q:v", "3",
                        dir.resolve("mjpeg.mov").toString());
    }

    @ParameterizedTest
    @ValueSource(strings = {"h264.mp4", "h264.mov", "mjpeg.mov"})
    void framesAtTheirTimesMatchFfmpegsDecoding(String name) throws Exception {
        Path movie = dir.resolve(name);
        Path reference = Files.createDirectories(dir.resolve(name + ".frames"));
        Fixtures.ffmpeg("-i", movie.toString(), "-pix_fmt", "rgb24", reference.resolve("%04d.png").toString());

        long h = qt.GetMovie(movie.toString());
        assertNotEquals(0, h);
        try {
            long scale = qt.GetTimeScale(h);
            assertEquals(Fixtures.movieHeader(movie)[0], scale);
            assertEquals(FRAMES * scale / RATE, qt.GetDuration(h));
            assertEquals(WIDTH, qt.GetMovieWidth(h));
            assertEquals(HEIGHT, qt.GetMovieHeight(h));
            List<String> checks = new ArrayList<>();
            for (int k : ORDER) {
                // A quarter frame in, so that rounding between time scales cannot pick the frame
                // before it.
                long t = (k * scale + scale / 4) / RATE;
                Path out = Fixtures.writeTiff(dir, name + "." + k + ".tif", qt.GetImageForTime(h, t));
                checks.addAll(List.of(out.toString(), String.valueOf(k + 1), reference.toString()));
            }
            Fixtures.checkTiffs("match", checks);
            assertEquals(0, qt.GetImageForTime(h, qt.GetDuration(h)).length);
        } finally {
            qt.FreeMovie(h);
        }
    }
}
