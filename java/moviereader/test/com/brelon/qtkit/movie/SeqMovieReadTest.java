package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Reference movies that SeqMovie builds from PNG sequences, read back frame by frame. */
class SeqMovieReadTest {
    static final int WIDTH = 64, HEIGHT = 48, IMAGES = 5, FPS = 12;
    // One byte per slot: '0' a blank frame, anything else the next image.
    static final String FRAME_MAP = "1101101";

    @TempDir static Path dir;
    static final QTKitMovie qt = new QTKitMovie();
    static Path movie;
    static long handle;

    @BeforeAll
    static void makeMovie() throws Exception {
        for (int i = 1; i <= IMAGES; i++)
            Fixtures.writeNoisePng(dir.resolve(String.format("shot%03d.png", i)), WIDTH, HEIGHT, i);
        Fixtures.writeNoisePng(dir.resolve("blank.png"), WIDTH, HEIGHT, 99);
        Fixtures.seqMovie(dir.resolve("blank.png").toString(), dir.resolve("blank.mov").toString(),
                          "" + FPS, "0", "0", "0", "1", "NULL");
        Files.writeString(dir.resolve("map.txt"), FRAME_MAP);
        movie = dir.resolve("take.mov");
        Fixtures.seqMovie(dir.resolve("shot001.png").toString(), movie.toString(), "" + FPS, "0", "0", "0", "1",
                          "NULL", dir.resolve("blank.mov").toString(), dir.resolve("map.txt").toString());
        handle = qt.GetMovie(movie.toString());
        assertNotEquals(0, handle, "the reference movie does not open");
    }

    @AfterAll
    static void free() {
        qt.FreeMovie(handle);
    }

    @Test
    void reportsTheDurationTimeScaleAndSizeSeqMovieWrote() throws Exception {
        long[] header = Fixtures.movieHeader(movie);
        assertEquals(header[0], qt.GetTimeScale(handle));
        assertEquals(header[1], qt.GetDuration(handle));
        assertEquals(header[0] * FRAME_MAP.length() / FPS, qt.GetDuration(handle));
        assertEquals(WIDTH, qt.GetMovieWidth(handle));
        assertEquals(HEIGHT, qt.GetMovieHeight(handle));
    }

    @Test
    void everySlotGivesBackItsImageOrTheBlankFrameExactly() throws Exception {
        long frame = qt.GetTimeScale(handle) / FPS;
        List<String> checks = new ArrayList<>();
        int image = 1;
        for (int slot = 0; slot < FRAME_MAP.length(); slot++) {
            String source = FRAME_MAP.charAt(slot) == '0' ? "blank.png" : String.format("shot%03d.png", image++);
            // The slot's first instant and one inside it show the same picture.
            for (long t : new long[] {slot * frame, slot * frame + frame / 2}) {
                byte[] tiff = qt.GetImageForTime(handle, t);
                assertNotNull(tiff);
                Path out = Fixtures.writeTiff(dir, "slot" + slot + "_" + t + ".tif", tiff);
                checks.addAll(List.of(out.toString(), dir.resolve(source).toString(), "none"));
            }
        }
        Fixtures.checkTiffs("exact", checks);
    }

    @Test
    void noFrameBeforeTheStartOrFromTheEndOnIsAnEmptyArray() {
        long duration = qt.GetDuration(handle);
        for (long t : new long[] {duration, duration + 1, duration * 10, -1, Long.MIN_VALUE, Long.MAX_VALUE}) {
            byte[] tiff = qt.GetImageForTime(handle, t);
            assertNotNull(tiff, "time " + t);
            assertEquals(0, tiff.length, "time " + t);
        }
        assertNotEquals(0, qt.GetImageForTime(handle, duration - 1).length);
    }

    @ParameterizedTest(name = "rotate {0} mirror {1}")
    @CsvSource({"1, 0, rot180", "0, 1, mirror", "1, 1, rot180+mirror"})
    void turnedAndMirroredMoviesShowTheirPictureTurnedAndMirrored(String rotate, String mirror, String op)
            throws Exception {
        Path turned = dir.resolve("turned" + rotate + mirror + ".mov");
        Fixtures.seqMovie(dir.resolve("shot001.png").toString(), turned.toString(), "" + FPS, rotate, mirror, "0", "1",
                          "NULL");
        long h = qt.GetMovie(turned.toString());
        assertNotEquals(0, h);
        try {
            assertEquals(WIDTH, qt.GetMovieWidth(h));
            Path out = Fixtures.writeTiff(dir, "turned" + rotate + mirror + ".tif", qt.GetImageForTime(h, 0));
            Path last = Fixtures.writeTiff(dir, "turnedlast" + rotate + mirror + ".tif",
                                           qt.GetImageForTime(h, qt.GetDuration(h) - 1));
            Fixtures.checkTiffs("exact", List.of(out.toString(), dir.resolve("shot001.png").toString(), op,
                                                 last.toString(), dir.resolve("shot005.png").toString(), op));
        } finally {
            qt.FreeMovie(h);
        }
    }

    @Test
    void naturalSizeIsTruncatedTowardZero() throws Exception {
        // 100 x 75 scaled by 6.407: 640.7 x 480.5 (within the matrix's fixed-point precision).
        Path small = dir.resolve("small.png");
        Fixtures.writeNoisePng(small, 100, 75, 7);
        Path scaled = dir.resolve("scaled.mov");
        Fixtures.seqMovie(small.toString(), scaled.toString(), "" + FPS, "0", "0", "0", "6.407", "NULL");
        long h = qt.GetMovie(scaled.toString());
        assertNotEquals(0, h);
        try {
            assertEquals(640, qt.GetMovieWidth(h));
            assertEquals(480, qt.GetMovieHeight(h));
            assertNotEquals(0, qt.GetImageForTime(h, 0).length);
        } finally {
            qt.FreeMovie(h);
        }
    }

    @Test
    void pathsWithAccentedAndEastAsianCharactersOpen() throws Exception {
        assertEquals("UTF-8", System.getProperty("sun.jnu.encoding"), "the test needs a UTF-8 locale");
        // 𠮷 lies beyond U+FFFF: Java hands it to native code as a surrogate pair.
        Path folder = Files.createDirectories(dir.resolve("prises de vue é ü 日本語"));
        for (int i = 1; i <= 2; i++)
            Files.copy(dir.resolve(String.format("shot%03d.png", i)), folder.resolve(String.format("画像%03d.png", i)));
        for (String name : new String[] {"séquence.mov", "動画 𠮷.mov"}) {
            Path m = folder.resolve(name);
            Fixtures.seqMovie(folder.resolve("画像001.png").toString(), m.toString(), "" + FPS, "0", "0", "0", "1", "NULL");
            long h = qt.GetMovie(m.toString());
            assertNotEquals(0, h, name + " does not open");
            try {
                assertEquals(WIDTH, qt.GetMovieWidth(h));
                assertEquals(qt.GetTimeScale(h) * 2 / FPS, qt.GetDuration(h));
                Path out = Fixtures.writeTiff(dir, "utf8.tif", qt.GetImageForTime(h, qt.GetTimeScale(h) / FPS));
                Fixtures.checkTiffs("exact", List.of(out.toString(), dir.resolve("shot002.png").toString(), "none"));
            } finally {
                qt.FreeMovie(h);
            }
        }
    }
}
