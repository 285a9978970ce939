package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.function.Consumer;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import java.util.zip.CRC32;
import java.util.zip.Deflater;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Movies with a few damaged bytes cost no more than their size allows: each row patches a good
 * movie made with ffmpeg, opens it and reads frames all over it, within generous bounds of time and
 * memory (normal work takes milliseconds and a few megabytes), and checks what comes back.
 */
class DamagedFileCostTest {
    @TempDir static Path dir;
    static final QTKitMovie qt = new QTKitMovie();
    static final long SECONDS = 10, MEGABYTES = 500;
    /** The good movies the rows patch. */
    static Path video, videoAndSound, fourTracks, fragmented;

    @BeforeAll
    static void makeMovies() throws Exception {
        String src = "testsrc2=size=160x120:rate=25";
        // One second at 25 frames, a key frame every 10, no B-frames: one edit, no composition offsets.
        String[] x264 = {"-c:v", "libx264", "-bf", "0", "-g", "10"};
        video = make("video.mp4", List.of("-f", "lavfi", "-i", src, "-t", "1"), x264, "+faststart");
        videoAndSound = make("av.mp4", List.of("-f", "lavfi", "-i", src, "-f", "lavfi", "-i",
                                               "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:a", "aac"),
                             x264, "+faststart");
        fourTracks = make("four.mp4", List.of("-f", "lavfi", "-i", src, "-t", "1", "-map", "0:v", "-map", "0:v",
                                              "-map", "0:v", "-map", "0:v"),
                          x264, "+faststart");
        fragmented = make("fragmented.mp4", List.of("-f", "lavfi", "-i", src, "-t", "2"), x264,
                          "frag_keyframe+empty_moov");
    }

    static Path make(String name, List<String> input, String[] codec, String flags) throws Exception {
        List<String> args = new ArrayList<>(input);
        args.addAll(List.of(codec));
        args.addAll(List.of("-movflags", flags));
        Path out = dir.resolve(name);
        args.add(out.toString());
        Fixtures.ffmpeg(args.toArray(new String[0]));
        return out;
    }

    /** What a damaged movie must answer besides staying within the bounds. */
    enum Outcome {
        REFUSED, // GetMovie gives 0
        OPENS, // GetMovie gives a movie
        EITHER,
    }

    /**
     * One damaged movie: the good movie it starts from, the bytes it changes, what it must answer,
     * and a check of the opened movie against the good one (handles of both).
     */
    record Case(String name, Path from, Consumer<byte[]> damage, Outcome outcome, Check check) {
        @Override
        public String toString() {
            return name;
        }
    }

    interface Check {
        void verify(long damaged, long good);
    }

    static final Check NOTHING = (damaged, good) -> {};

    static Stream<Case> cases() {
        return Stream.of(
            // Sample tables that claim far more samples than the file's bytes can hold.
            new Case("four tracks each claiming 20 M samples of one byte", fourTracks,
                     b -> eachTrack(b, t -> claimSamples(b, t, 20_000_000)), Outcome.REFUSED, NOTHING),
            new Case("one track claiming four billion samples", video,
                     b -> eachTrack(b, t -> claimSamples(b, t, 0xFFFF_FFFFL)), Outcome.REFUSED, NOTHING),
            new Case("a time-to-sample entry of four billion samples of four billion units", video,
                     b -> eachTrack(b, t -> {
                         int[] stts = table(b, t, "stts");
                         Fixtures.putU32(b, stts[0] + 8, 0xFFFF_FFFFL);
                         Fixtures.putU32(b, stts[0] + 12, 0xFFFF_FFFFL);
                     }), Outcome.EITHER, NOTHING),
            new Case("a sample-to-chunk entry of four billion samples a chunk", video,
                     b -> eachTrack(b, t -> Fixtures.putU32(b, table(b, t, "stsc")[0] + 12, 0xFFFF_FFFFL)),
                     Outcome.EITHER, NOTHING),
            new Case("tables claiming four billion entries", video,
                     b -> eachTrack(b, t -> {
                         for (String type : new String[] {"stsz", "stco", "stss", "stsc"})
                             Fixtures.putU32(b, table(b, t, type)[0] + (type.equals("stsz") ? 8 : 4), 0xFFFF_FFFFL);
                     }), Outcome.REFUSED, NOTHING),
            new Case("an edit list claiming four billion edits", video,
                     b -> eachTrack(b, t -> Fixtures.putU32(b, edit(b, t)[0] + 4, 0xFFFF_FFFFL)), Outcome.REFUSED,
                     NOTHING),
            new Case("a fragment's run claiming four billion samples", fragmented,
                     b -> Fixtures.putU32(b, trun(b)[0] + 4, 0xFFFF_FFFFL), Outcome.EITHER, NOTHING),
            // Sizes that do not fit Java's int.
            new Case("a track width of 0xFFFFFFFF", video,
                     b -> eachTrack(b, t -> Fixtures.putU32(b, Fixtures.findAtom(b, t[0], t[1], "tkhd")[1] - 8,
                                                            0xFFFF_FFFFL)),
                     Outcome.EITHER, DamagedFileCostTest::sizeFitsJava),
            new Case("a track matrix whose divisor makes the picture 2^40 wide", video,
                     b -> eachTrack(b, t -> Fixtures.putU32(b, Fixtures.findAtom(b, t[0], t[1], "tkhd")[1] - 12, 1)),
                     Outcome.REFUSED, NOTHING),
            // Edits longer than their media.
            new Case("an edit of 0x7FFFFFFF units over one second of media", video,
                     b -> eachTrack(b, t -> Fixtures.putU32(b, edit(b, t)[0] + 8, 0x7FFF_FFFFL)), Outcome.OPENS,
                     (damaged, good) -> assertEquals(qt.GetDuration(good), qt.GetDuration(damaged))),
            new Case("an edit starting past its media's end", video,
                     b -> eachTrack(b, t -> {
                         Fixtures.putU32(b, edit(b, t)[0] + 8, 0x7FFF_FFFFL);
                         Fixtures.putU32(b, edit(b, t)[0] + 12, 0x7000_0000L);
                     }), Outcome.OPENS, (damaged, good) -> assertEquals(0, qt.GetDuration(damaged))),
            new Case("an empty edit of 0x7FFFFFFF units at the end of the sound", videoAndSound,
                     b -> {
                         int[] sound = tracks(b).get(1);
                         Fixtures.putU32(b, edit(b, sound)[0] + 8, 0x7FFF_FFFFL);
                         Fixtures.putU32(b, edit(b, sound)[0] + 12, 0xFFFF_FFFFL);
                     }, Outcome.OPENS, (damaged, good) -> {
                         long d = qt.GetDuration(damaged);
                         assertTrue(d >= qt.GetDuration(good) && d <= 2 * qt.GetDuration(good), "lasts " + d);
                     }),
            // Matrices that make frames far larger than the picture, or none at all.
            new Case("a track matrix that draws the picture at 16384 x 16384", video,
                     b -> eachTrack(b, t -> matrix(b, t, 16384.0 / 160, 0, 0, 16384.0 / 120)), Outcome.OPENS,
                     (damaged, good) -> {
                         assertTrue(qt.GetMovieWidth(damaged) >= 16383, "natural width " + qt.GetMovieWidth(damaged));
                         assertEquals(0, qt.GetImageForTime(damaged, 0).length, "a frame larger than any drawn");
                     }),
            new Case("a track matrix that draws the picture 32768 times as wide", video,
                     b -> eachTrack(b, t -> matrix(b, t, 32767.99, 0, 0, 1)), Outcome.EITHER, NOTHING),
            new Case("a shear matrix over a box 24000 pixels wide", video,
                     b -> eachTrack(b, t -> matrix(b, t, 1, 0, 200, 1)), Outcome.OPENS,
                     (damaged, good) -> assertTrue(qt.GetImageForTime(damaged, 0).length > 0, "no frame")),
            new Case("a degenerate matrix (no area)", video,
                     b -> eachTrack(b, t -> matrix(b, t, 1, 1, 1, 1)), Outcome.EITHER, NOTHING),
            new Case("a turning matrix of the largest values", video,
                     b -> eachTrack(b, t -> matrix(b, t, 32767.99, -32768, 32767.99, 32767.99)), Outcome.EITHER,
                     NOTHING));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void aDamagedMovieCostsLittleAndAnswersSoundly(Case c) throws Exception {
        byte[] bytes = Files.readAllBytes(c.from);
        c.damage.accept(bytes);
        Path damaged = dir.resolve("damaged.mp4");
        Files.write(damaged, bytes);
        long good = qt.GetMovie(c.from.toString());
        assertNotEquals(0, good);
        long baseline = resetPeakMemoryKB();
        long start = System.nanoTime();
        long h = qt.GetMovie(damaged.toString());
        try {
            if (c.outcome == Outcome.REFUSED) assertEquals(0, h, "the damaged movie opened");
            if (c.outcome == Outcome.OPENS) assertNotEquals(0, h, "the damaged movie did not open");
            if (h != 0) {
                long duration = qt.GetDuration(h);
                for (long t : new long[] {0, duration / 3, duration / 2, duration - 1, duration, Long.MAX_VALUE / 2})
                    assertNotNull(qt.GetImageForTime(h, t));
                c.check.verify(h, good);
            }
            long seconds = (System.nanoTime() - start) / 1_000_000_000L;
            long megabytes = (peakMemoryKB() - baseline) / 1024;
            assertTrue(seconds < SECONDS, c + " took " + seconds + " s");
            assertTrue(megabytes < MEGABYTES, c + " took " + megabytes + " MB");
        } finally {
            qt.FreeMovie(h);
            qt.FreeMovie(good);
        }
    }

    /**
     * An image of a reference movie replaced after the movie was made, by a file of the same length
     * (the movie names the bytes it had): the image's format, the damage done to the original's
     * bytes.
     */
    record ImageCase(String name, String format, UnaryOperator<byte[]> damage) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<ImageCase> damagedImages() {
        return Stream.of(
            // Zero rows compress a thousandfold: a few kilobytes of picture data for a huge picture.
            new ImageCase("a PNG claiming 320 x 65279 RGBA", "png", b -> padded(pngOfZeroRows(320, 65279, 8000), b)),
            new ImageCase("a PNG claiming 8000 x 8000 RGBA in fewer bytes than that needs", "png",
                          b -> padded(pngOfZeroRows(8000, 8000, 40), b)),
            new ImageCase("a PNG whose end is damaged", "png", b -> {
                byte[] d = b.clone();
                Arrays.fill(d, d.length - 12, d.length, (byte) 0);
                return d;
            }),
            new ImageCase("a PNG's bytes replaced by noise", "png", b -> {
                byte[] d = new byte[b.length];
                new Random(7).nextBytes(d);
                return d;
            }),
            new ImageCase("a TIFF stored in tiles", "tiff", b -> Arrays.copyOf(tiledTiff(160, 120), b.length)));
    }

    /**
     * A movie of four images at scale 0.3 whose first image is then damaged: its frame is refused
     * (an empty array) at once and at every later read, without decoding the picture the damage
     * claims; the other frames still show.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("damagedImages")
    void anImageDamagedAfterTheMovieWasMadeIsLookedAtAgainWhenRead(ImageCase c) throws Exception {
        Path folder = Files.createDirectories(dir.resolve("images_" + c.format + "_" + c.name.hashCode()));
        String ext = c.format.equals("png") ? "png" : "tif";
        for (int i = 1; i <= 4; i++)
            Fixtures.writeNoiseImage(folder.resolve("shot" + i + "." + ext), 160, 120, i, c.format);
        Path movie = folder.resolve("take.mov");
        Fixtures.seqMovie(folder.resolve("shot1." + ext).toString(), movie.toString(), "10", "0", "0", "0", "0.3",
                          "NULL");
        Path first = folder.resolve("shot1." + ext);
        byte[] original = Files.readAllBytes(first);
        byte[] damaged = c.damage.apply(original);
        assertEquals(original.length, damaged.length, "the damaged image keeps the original's length");
        Files.write(first, damaged);
        long h = qt.GetMovie(movie.toString());
        assertNotEquals(0, h);
        try {
            long frame = qt.GetTimeScale(h) / 10;
            long baseline = resetPeakMemoryKB();
            for (int round = 0; round < 2; round++) {
                assertEquals(0, qt.GetImageForTime(h, frame / 2).length, "round " + round);
                for (int i = 1; i < 4; i++)
                    assertTrue(qt.GetImageForTime(h, i * frame + frame / 2).length > 0, "image " + (i + 1));
            }
            long megabytes = (peakMemoryKB() - baseline) / 1024;
            assertTrue(megabytes < IMAGE_MEGABYTES, c + " took " + megabytes + " MB");
        } finally {
            qt.FreeMovie(h);
        }
    }

    /** Reading a frame of 48 x 36 from pictures of 160 x 120 takes far less than this. */
    static final long IMAGE_MEGABYTES = 40;

    /** A PNG whose header claims width x height RGBA pixels but whose data holds `rows` rows of zeros. */
    static byte[] pngOfZeroRows(int width, int height, int rows) {
        Deflater deflater = new Deflater(9);
        deflater.setInput(new byte[rows * (1 + 4 * width)]);
        deflater.finish();
        ByteArrayOutputStream data = new ByteArrayOutputStream();
        byte[] buffer = new byte[65536];
        while (!deflater.finished()) data.write(buffer, 0, deflater.deflate(buffer));
        ByteBuffer header = ByteBuffer.allocate(13).putInt(width).putInt(height).put(new byte[] {8, 6, 0, 0, 0});
        ByteArrayOutputStream png = new ByteArrayOutputStream();
        png.writeBytes(new byte[] {(byte) 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
        png.writeBytes(chunk("IHDR", header.array()));
        png.writeBytes(chunk("IDAT", data.toByteArray()));
        return png.toByteArray(); // the end chunk comes with padded()
    }

    /** A PNG without its end chunk, padded by an ancillary chunk and ended so that it is as long as `like`. */
    static byte[] padded(byte[] png, byte[] like) {
        int filler = like.length - png.length - 12 - 12;
        assertTrue(filler >= 0, "the damaged PNG is longer than the original");
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(png);
        out.writeBytes(chunk("tEXt", new byte[filler]));
        out.writeBytes(chunk("IEND", new byte[0]));
        return out.toByteArray();
    }

    static byte[] chunk(String type, byte[] data) {
        byte[] kind = type.getBytes(StandardCharsets.ISO_8859_1);
        CRC32 crc = new CRC32();
        crc.update(kind);
        crc.update(data);
        return ByteBuffer.allocate(12 + data.length).putInt(data.length).put(kind).put(data)
            .putInt((int) crc.getValue()).array();
    }

    /** An uncompressed little-endian RGB TIFF of grey pixels stored in 16 x 16 tiles. */
    static byte[] tiledTiff(int width, int height) {
        int tile = 16, across = (width + tile - 1) / tile, down = (height + tile - 1) / tile, tiles = across * down;
        int tileBytes = tile * tile * 3, tags = 11;
        int bitsAt = 8 + 2 + 12 * tags + 4, offsetsAt = bitsAt + 6, countsAt = offsetsAt + 4 * tiles;
        int dataAt = countsAt + 4 * tiles;
        ByteBuffer b = ByteBuffer.allocate(dataAt + tiles * tileBytes).order(ByteOrder.LITTLE_ENDIAN);
        b.put(new byte[] {'I', 'I', 42, 0}).putInt(8).putShort((short) tags);
        int[][] entries = {{256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 3, bitsAt}, {259, 3, 1, 1},
                           {262, 3, 1, 2}, {277, 3, 1, 3}, {284, 3, 1, 1}, {322, 3, 1, tile}, {323, 3, 1, tile},
                           {324, 4, tiles, offsetsAt}, {325, 4, tiles, countsAt}};
        for (int[] e : entries) {
            b.putShort((short) e[0]).putShort((short) e[1]).putInt(e[2]);
            if (e[1] == 3 && e[2] == 1) b.putShort((short) e[3]).putShort((short) 0);
            else b.putInt(e[3]);
        }
        b.putInt(0).putShort((short) 8).putShort((short) 8).putShort((short) 8);
        for (int i = 0; i < tiles; i++) b.putInt(dataAt + i * tileBytes);
        for (int i = 0; i < tiles; i++) b.putInt(tileBytes);
        byte[] grey = new byte[tiles * tileBytes];
        Arrays.fill(grey, (byte) 128);
        b.put(grey);
        return b.array();
    }

    static void sizeFitsJava(long damaged, long good) {
        int w = qt.GetMovieWidth(damaged), h = qt.GetMovieHeight(damaged);
        assertTrue(w >= 0 && h >= 0, "natural size " + w + " x " + h);
    }

    // --- Atoms of the good movies -------------------------------------------------------------

    /** Payload start and end of every atom of a type in a range. */
    static List<int[]> atoms(byte[] d, int start, int end, String type) {
        List<int[]> found = new ArrayList<>();
        for (int pos = start; pos + 8 <= end;) {
            int size = (int) Fixtures.u32(d, pos);
            if (size < 8) break;
            if (new String(d, pos + 4, 4, StandardCharsets.ISO_8859_1).equals(type))
                found.add(new int[] {pos + 8, pos + size});
            pos += size;
        }
        return found;
    }

    static List<int[]> tracks(byte[] d) {
        int[] moov = Fixtures.findAtom(d, 0, d.length, "moov");
        return atoms(d, moov[0], moov[1], "trak");
    }

    static void eachTrack(byte[] d, Consumer<int[]> patch) {
        tracks(d).forEach(patch);
    }

    /** An atom of a track's sample table. */
    static int[] table(byte[] d, int[] trak, String type) {
        int[] at = trak;
        for (String step : new String[] {"mdia", "minf", "stbl", type}) at = Fixtures.findAtom(d, at[0], at[1], step);
        return at;
    }

    /** A track's edit list; its first edit's duration is at +8, its media time at +12. */
    static int[] edit(byte[] d, int[] trak) {
        int[] edts = Fixtures.findAtom(d, trak[0], trak[1], "edts");
        int[] elst = Fixtures.findAtom(d, edts[0], edts[1], "elst");
        assertEquals(0, d[elst[0]], "a 32-bit edit list");
        return elst;
    }

    /** The first fragment's first track run. */
    static int[] trun(byte[] d) {
        int[] moof = Fixtures.findAtom(d, 0, d.length, "moof");
        int[] traf = Fixtures.findAtom(d, moof[0], moof[1], "traf");
        return Fixtures.findAtom(d, traf[0], traf[1], "trun");
    }

    /** Makes a track's tables claim `count` samples of one byte, all in its first chunk. */
    static void claimSamples(byte[] d, int[] trak, long count) {
        int[] stsz = table(d, trak, "stsz");
        Fixtures.putU32(d, stsz[0] + 4, 1);
        Fixtures.putU32(d, stsz[0] + 8, count);
        int[] stsc = table(d, trak, "stsc");
        Fixtures.putU32(d, stsc[0] + 12, count);
        int[] stts = table(d, trak, "stts");
        Fixtures.putU32(d, stts[0] + 8, count);
    }

    /** Sets a track's matrix: a, b, c, d (16.16 fixed point; translation left as it is). */
    static void matrix(byte[] d, int[] trak, double a, double b, double c, double dd) {
        int end = Fixtures.findAtom(d, trak[0], trak[1], "tkhd")[1];
        Fixtures.putU32(d, end - 44, Math.round(a * 65536) & 0xFFFF_FFFFL);
        Fixtures.putU32(d, end - 40, Math.round(b * 65536) & 0xFFFF_FFFFL);
        Fixtures.putU32(d, end - 32, Math.round(c * 65536) & 0xFFFF_FFFFL);
        Fixtures.putU32(d, end - 28, Math.round(dd * 65536) & 0xFFFF_FFFFL);
    }

    // --- Memory -----------------------------------------------------------------------------

    /** Sets the process's peak resident memory back to what it holds now, and returns that. */
    static long resetPeakMemoryKB() throws Exception {
        Files.writeString(Path.of("/proc/self/clear_refs"), "5");
        return status("VmRSS:");
    }

    static long peakMemoryKB() throws Exception {
        return status("VmHWM:");
    }

    static long status(String field) throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/status")))
            if (line.startsWith(field)) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        throw new AssertionError("no " + field + " in /proc/self/status");
    }
}
