package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.stream.Stream;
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
