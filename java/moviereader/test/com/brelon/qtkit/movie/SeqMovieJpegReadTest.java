package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Reference movies of JPEG shots, as a camera takes them, read back frame after frame and at
 * random, each frame compared with ffmpeg's decoding of its shot: turned, mirrored, scaled down by
 * whole and by other factors, scaled up; widths that are and are not multiples of 16.
 */
class SeqMovieJpegReadTest {
    static final int IMAGES = 4, FPS = 10;

    @TempDir static Path dir;
    static final QTKitMovie qt = new QTKitMovie();

    @BeforeAll
    static void makeShots() throws Exception {
        for (String size : new String[] {"854x480", "1280x720"}) {
            Path shots = dir.resolve(size);
            shots.toFile().mkdirs();
            Fixtures.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + FPS, "-frames:v", "" + IMAGES,
                            "-q:v", "2", shots.resolve("shot%03d.jpg").toString());
            // What ffmpeg makes of each shot, the reference.
            Fixtures.ffmpeg("-i", shots.resolve("shot%03d.jpg").toString(), shots.resolve("ref%03d.png").toString());
        }
    }

    @ParameterizedTest(name = "{0} rotate {1} mirror {2} scale {3}")
    @CsvSource({
        "854x480, 0, 0, 1, none, 854, 480, 40",
        "854x480, 1, 0, 1, rot180, 854, 480, 40",
        "854x480, 0, 1, 1, mirror, 854, 480, 40",
        "854x480, 1, 1, 1, rot180+mirror, 854, 480, 40",
        "1280x720, 0, 0, 0.5, none, 640, 360, 30",
        "1280x720, 1, 1, 0.25, rot180+mirror, 320, 180, 30",
        "1280x720, 0, 0, 0.3, none, 384, 216, 30",
        "854x480, 0, 1, 1.5, mirror, 1281, 720, 30",
    })
    void everyFrameShowsItsShot(String size, String rotate, String mirror, String scale, String op, int width,
                                int height, String leastDb) throws Exception {
        Path shots = dir.resolve(size);
        Path movie = dir.resolve(size + "_" + rotate + mirror + "_" + scale + ".mov");
        Fixtures.seqMovie(shots.resolve("shot001.jpg").toString(), movie.toString(), "" + FPS, rotate, mirror, "0",
                          scale, "NULL");
        long h = qt.GetMovie(movie.toString());
        assertNotEquals(0, h);
        try {
            assertEquals(width, qt.GetMovieWidth(h));
            assertEquals(height, qt.GetMovieHeight(h));
            long frame = qt.GetTimeScale(h) / FPS;
            // Forward, then back and forth: each frame is drawn over the last one's buffer.
            int[] order = {0, 1, 2, 3, 1, 3, 0, 2};
            List<String> checks = new ArrayList<>();
            for (int i = 0; i < order.length; i++) {
                Path out = Fixtures.writeTiff(dir, movie.getFileName() + "_" + i + ".tif",
                                              qt.GetImageForTime(h, order[i] * frame + frame / 2));
                checks.addAll(List.of(out.toString(), shots.resolve(String.format("ref%03d.png", order[i] + 1)).toString(),
                                      op, leastDb));
            }
            Fixtures.checkTiffs("near", checks);
        } finally {
            qt.FreeMovie(h);
        }
    }
}
