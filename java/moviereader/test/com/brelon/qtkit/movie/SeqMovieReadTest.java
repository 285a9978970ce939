package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.awt.image.BufferedImage;
import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Random;
import javax.imageio.ImageIO;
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

    /** Blank movies made by ffmpeg: the steps that make each, the last writing the blank movie. */
    static final Map<String, List<List<String>>> BLANKS = Map.of(
        "mjpeg", List.of(List.of("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.2", "-c:v", "mjpeg")),
        // The first picture shown sits at a later media time (an edit list) than the first decoded.
        "h264_bframes", List.of(List.of("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.2", "-c:v",
                                        "libx264", "-bf", "2", "-pix_fmt", "yuv420p")),
        "hevc_bframes", List.of(List.of("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.2", "-c:v",
                                        "libx265", "-preset", "ultrafast", "-tag:v", "hvc1", "-pix_fmt", "yuv420p",
                                        "-x265-params", "keyint=5:bframes=3:log-level=error")),
        // Cut inside a group of pictures: the blank's first picture is decoded from pictures its
        // edit list does not show.
        "h264_cut_inside_a_group", List.of(
            List.of("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-bf", "2", "-g",
                    "25", "-pix_fmt", "yuv420p"),
            List.of("-ss", "0.32", "-i", "{prev}", "-t", "0.3", "-c", "copy")));

    /**
     * Blank movies of several kinds, with B pictures and edit lists among them: every read of a
     * movie made with the frame map shows the image of its slot, or in a blank slot the blank
     * movie's picture of the time into the slot as ffmpeg decodes the blank movie, reading forward
     * and then at random.
     */
    @ParameterizedTest(name = "{0} at {1} fps")
    @CsvSource({"mjpeg, 25", "h264_bframes, 25", "h264_bframes, 12", "hevc_bframes, 10",
                "h264_cut_inside_a_group, 25"})
    void blankSlotsShowTheBlankMoviesPictureOfTheirTime(String blank, int fps) throws Exception {
        final String map = "1101001110";
        final int blankFps = 25;
        Path work = Files.createDirectories(dir.resolve("blank_" + blank + "_" + fps));
        Path refs = Files.createDirectories(work.resolve("refs"));
        String prev = null;
        List<List<String>> steps = BLANKS.get(blank);
        for (int i = 0; i < steps.size(); i++) {
            Path out = work.resolve(i == steps.size() - 1 ? "blank.mov" : "step" + i + ".mov");
            List<String> args = new ArrayList<>();
            for (String a : steps.get(i)) args.add(prev == null ? a : a.replace("{prev}", prev));
            args.add(out.toString());
            Fixtures.ffmpeg(args.toArray(new String[0]));
            prev = out.toString();
        }
        // The references: the blank movie's pictures as ffmpeg decodes them, then the images.
        Fixtures.ffmpeg("-i", prev, "-fps_mode", "passthrough", refs.resolve("%04d.png").toString());
        int blankPictures = refs.toFile().list().length;
        int images = (int) map.chars().filter(c -> c != '0').count();
        for (int i = 1; i <= images; i++) {
            Fixtures.writeNoisePng(work.resolve(String.format("img%03d.png", i)), WIDTH, HEIGHT, 100 + i);
            Files.copy(work.resolve(String.format("img%03d.png", i)),
                       refs.resolve(String.format("%04d.png", blankPictures + i)));
        }
        Files.writeString(work.resolve("map.txt"), map);
        Path movie = work.resolve("take.mov");
        Fixtures.seqMovie(work.resolve("img001.png").toString(), movie.toString(), "" + fps, "0", "0", "0", "1",
                          "NULL", prev, work.resolve("map.txt").toString());
        long h = qt.GetMovie(movie.toString());
        assertNotEquals(0, h);
        try {
            long frame = qt.GetTimeScale(h) / fps;
            assertEquals(frame * map.length(), qt.GetDuration(h));
            // Four reads a slot; in a blank slot each shows the blank's picture of its time.
            List<long[]> reads = new ArrayList<>(); // time, reference index
            int image = 0;
            for (int slot = 0; slot < map.length(); slot++) {
                boolean isBlank = map.charAt(slot) == '0';
                if (!isBlank) image++;
                for (int k = 0; k < 4; k++) {
                    long into = frame * k / 4;
                    long picture = into * blankFps / qt.GetTimeScale(h) + 1;
                    reads.add(new long[] {slot * frame + into, isBlank ? picture : blankPictures + image});
                }
            }
            List<long[]> shuffled = new ArrayList<>(reads);
            Collections.shuffle(shuffled, new Random(29));
            reads.addAll(shuffled);
            List<String> checks = new ArrayList<>();
            for (int i = 0; i < reads.size(); i++) {
                long[] r = reads.get(i);
                Path out = Fixtures.writeTiff(work, "read" + i + "_at_" + r[0] + ".tif", qt.GetImageForTime(h, r[0]));
                checks.addAll(List.of(out.toString(), "" + r[1], refs.toString()));
            }
            Fixtures.checkTiffs("match", checks);
        } finally {
            qt.FreeMovie(h);
        }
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

    /**
     * The natural size is truncated toward zero, and every frame's TIFF has that size: 100 x 75 scaled
     * by 6.407 is 640.7 x 480.5 (within the matrix's fixed-point precision), 317 x 239 by 0.5 is
     * 158.5 x 119.5 and by 1.5 is 475.5 x 358.5.
     */
    @ParameterizedTest(name = "{0} x {1} scaled by {2}")
    @CsvSource({"100, 75, 6.407, 640, 480", "317, 239, 0.5, 158, 119", "317, 239, 1.5, 475, 358"})
    void naturalSizeIsTruncatedTowardZeroAndFramesHaveIt(int width, int height, String scale, int naturalWidth,
                                                         int naturalHeight) throws Exception {
        Path small = dir.resolve("small" + width + "x" + height + ".png");
        Fixtures.writeNoisePng(small, width, height, 7);
        Path scaled = dir.resolve("scaled" + width + "_" + scale + ".mov");
        Fixtures.seqMovie(small.toString(), scaled.toString(), "" + FPS, "0", "0", "0", scale, "NULL");
        long h = qt.GetMovie(scaled.toString());
        assertNotEquals(0, h);
        try {
            assertEquals(naturalWidth, qt.GetMovieWidth(h));
            assertEquals(naturalHeight, qt.GetMovieHeight(h));
            for (long t : new long[] {0, qt.GetDuration(h) - 1}) {
                BufferedImage frame = ImageIO.read(new ByteArrayInputStream(qt.GetImageForTime(h, t)));
                assertNotNull(frame, "no frame at " + t);
                assertEquals(naturalWidth, frame.getWidth(), "frame width at " + t);
                assertEquals(naturalHeight, frame.getHeight(), "frame height at " + t);
            }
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
