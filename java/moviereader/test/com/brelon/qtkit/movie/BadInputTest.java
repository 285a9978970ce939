package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Files that are not movies, damaged movies, and handles that name no movie. */
class BadInputTest {
    @TempDir static Path dir;
    static final QTKitMovie qt = new QTKitMovie();
    static Path mp4, faststart, fragmented, reference;

    @BeforeAll
    static void makeFiles() throws Exception {
        String src = "testsrc2=size=160x120:rate=25";
        mp4 = dir.resolve("whole.mp4");
        Fixtures.ffmpeg("-f", "lavfi", "-i", src, "-t", "2", "-c:v", "libx264", "-g", "10", mp4.toString());
        faststart = dir.resolve("faststart.mp4");
        Fixtures.ffmpeg("-f", "lavfi", "-i", src, "-t", "2", "-c:v", "libx264", "-g", "10", "-movflags", "+faststart",
                        faststart.toString());
        Files.writeString(dir.resolve("notes.txt"), "This is a text file, not a movie.\n");
        Files.write(dir.resolve("empty.mov"), new byte[0]);
        Files.createDirectories(dir.resolve("folder.mov"));
        // A movie whose movie atom is at the end: cut short, it has none.
        Fixtures.truncatedCopy(mp4, dir.resolve("cut.mp4"), Files.size(mp4) / 2);
        // Only the first bytes of a movie atom.
        Fixtures.truncatedCopy(faststart, dir.resolve("cutheader.mp4"), 200);
        // A fragmented movie: its movie atom holds no samples, its fragments hold them all. Cut
        // right after the movie atom, nothing of it is left to show.
        fragmented = dir.resolve("fragmented.mp4");
        Fixtures.ffmpeg("-f", "lavfi", "-i", src, "-t", "2", "-c:v", "libx264", "-g", "10", "-movflags",
                        "frag_keyframe+empty_moov", fragmented.toString());
        byte[] frag = Files.readAllBytes(fragmented);
        Fixtures.truncatedCopy(fragmented, dir.resolve("fragmentsgone.mp4"),
                               Fixtures.findAtom(frag, 0, frag.length, "moov")[1]);
        Fixtures.writeNoisePng(dir.resolve("still001.png"), 32, 24, 1);
        reference = dir.resolve("ref.mov");
        Fixtures.seqMovie(dir.resolve("still001.png").toString(), reference.toString(), "10", "0", "0", "0", "1", "NULL");
    }

    @ParameterizedTest
    @ValueSource(strings = {"notes.txt", "missing.mov", "empty.mov", "folder.mov", "cut.mp4", "cutheader.mp4",
                            "fragmentsgone.mp4", ""})
    void whatIsNotAReadableMovieGivesHandleZero(String name) {
        assertEquals(0, qt.GetMovie(name.isEmpty() ? "" : dir.resolve(name).toString()));
    }

    @Test
    void aNullPathGivesHandleZero() {
        assertEquals(0, qt.GetMovie(null));
    }

    @Test
    void handlesThatNameNoMovieGetNeutralAnswers() {
        long freed = qt.GetMovie(mp4.toString());
        assertNotEquals(0, freed);
        qt.FreeMovie(freed);
        for (long h : new long[] {0, freed, 0x7fff_ffff_ffffL, -1, Long.MIN_VALUE}) {
            assertEquals(0, qt.GetDuration(h));
            assertEquals(0, qt.GetTimeScale(h));
            assertEquals(0, qt.GetMovieWidth(h));
            assertEquals(0, qt.GetMovieHeight(h));
            assertNull(qt.GetImageForTime(h, 0));
            qt.FreeMovie(h);
        }
    }

    @Test
    void aMovieWhoseSamplesAreCutShortOpensAndGivesEmptyFramesWhereDataIsMissing() throws Exception {
        Path cut = dir.resolve("cutdata.mp4");
        Fixtures.truncatedCopy(faststart, cut, Files.size(faststart) / 2);
        long h = qt.GetMovie(cut.toString());
        assertNotEquals(0, h);
        try {
            assertNotEquals(0, qt.GetImageForTime(h, 0).length);
            assertEquals(0, qt.GetImageForTime(h, qt.GetDuration(h) - 1).length);
        } finally {
            qt.FreeMovie(h);
        }
    }

    @Test
    void aReferenceMovieWhoseImageWasDeletedGivesAnEmptyFrame() throws Exception {
        Path img = dir.resolve("gone001.png"), movie = dir.resolve("gone.mov");
        Fixtures.writeNoisePng(img, 32, 24, 2);
        Fixtures.seqMovie(img.toString(), movie.toString(), "10", "0", "0", "0", "1", "NULL");
        Files.delete(img);
        long h = qt.GetMovie(movie.toString());
        assertNotEquals(0, h);
        try {
            assertEquals(32, qt.GetMovieWidth(h));
            assertEquals(0, qt.GetImageForTime(h, 0).length);
        } finally {
            qt.FreeMovie(h);
        }
    }

    @Test
    void aSampleSizeBeyondTheFileGivesAnEmptyFrameWithoutTakingThatMuchMemory() throws Exception {
        // The first sample claims almost 4 GB in a file of a few kilobytes: the frame cannot be had,
        // and no buffer of that size is made for it.
        byte[] bytes = Files.readAllBytes(faststart);
        int[] stsz = sampleTableAtom(bytes, "stsz");
        assertEquals(0, Fixtures.u32(bytes, stsz[0] + 4), "samples of one size");
        for (int i = 0; i < 4; i++) bytes[stsz[0] + 12 + i] = (byte) (i < 3 ? 0xFF : 0xF0);
        Path damaged = dir.resolve("hugesample.mp4");
        Files.write(damaged, bytes);
        long h = qt.GetMovie(damaged.toString());
        assertNotEquals(0, h);
        try {
            long before = peakMemoryKB();
            assertEquals(0, qt.GetImageForTime(h, 0).length);
            long grown = peakMemoryKB() - before;
            assertTrue(grown < 1024 * 1024, "peak memory grew by " + grown + " KB");
        } finally {
            qt.FreeMovie(h);
        }
    }

    /** Payload start and end of an atom of the first track's sample table. */
    static int[] sampleTableAtom(byte[] bytes, String type) {
        int[] moov = Fixtures.findAtom(bytes, 0, bytes.length, "moov");
        int[] trak = Fixtures.findAtom(bytes, moov[0], moov[1], "trak");
        int[] mdia = Fixtures.findAtom(bytes, trak[0], trak[1], "mdia");
        int[] minf = Fixtures.findAtom(bytes, mdia[0], mdia[1], "minf");
        int[] stbl = Fixtures.findAtom(bytes, minf[0], minf[1], "stbl");
        return Fixtures.findAtom(bytes, stbl[0], stbl[1], type);
    }

    @ParameterizedTest
    @ValueSource(strings = {"stts", "ctts"})
    void aTableCountBeyondItsAtomGivesHandleZero(String type) throws Exception {
        // A table that claims four billion entries and ends one sample short of the samples: a
        // damaged movie, refused at once rather than walked four billion times.
        byte[] bytes = Files.readAllBytes(faststart);
        int[] table = sampleTableAtom(bytes, type);
        Fixtures.putU32(bytes, table[0] + 4, 0xFFFF_FFFFL);
        int lastCount = table[1] - 8;
        Fixtures.putU32(bytes, lastCount, Fixtures.u32(bytes, lastCount) - 1);
        Path damaged = dir.resolve(type + "count.mp4");
        Files.write(damaged, bytes);
        assertEquals(0, qt.GetMovie(damaged.toString()));
    }

    @Test
    void aFrameTooLargeForTheJavaHeapGivesNullWithNothingPending() throws Exception {
        // A 3000 x 3000 frame is 27 MB of TIFF, more than a 16 MB heap can give an array: the
        // answer is null, no OutOfMemoryError comes out of the call, and the next call works.
        Path big = dir.resolve("big.mov");
        Fixtures.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3000x3000:rate=1", "-frames:v", "1", "-c:v", "mjpeg",
                        big.toString());
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        String out = Fixtures.run(List.of(java.toString(), "-Xmx16m", "-Xcheck:jni",
                                          "-Djava.library.path=" + Fixtures.env("MOVIEREADER_LIBDIR"), "-cp",
                                          Fixtures.env("MOVIEREADER_JAR"), "com.brelon.qtkit.movie.FrameArrayReport",
                                          big.toString(), mp4.toString()));
        assertTrue(out.matches("(?s).*frame=null after=[1-9][0-9]*\\R.*"), out);
        assertFalse(out.contains("WARNING in native method"), out);
    }

    @Test
    void aFragmentedMovieCutShortOpensWithTheFragmentsItHolds() throws Exception {
        // Five fragments of 0.4 s (a key frame every 10 frames at 25 a second). Cut in the middle
        // of the third one's samples, the movie holds the first two whole: 0.8 s whose frames read
        // as those of the whole movie, and nothing after them.
        byte[] bytes = Files.readAllBytes(fragmented);
        List<Integer> samplesStart = new ArrayList<>(), samplesEnd = new ArrayList<>();
        for (int pos = 0; pos + 8 <= bytes.length; pos += (int) Fixtures.u32(bytes, pos)) {
            if (new String(bytes, pos + 4, 4, java.nio.charset.StandardCharsets.ISO_8859_1).equals("mdat")) {
                samplesStart.add(pos + 8);
                samplesEnd.add(pos + (int) Fixtures.u32(bytes, pos));
            }
        }
        assertEquals(5, samplesStart.size(), "fragments");
        Path cut = dir.resolve("fragmentscut.mp4");
        Fixtures.truncatedCopy(fragmented, cut, (samplesStart.get(2) + samplesEnd.get(2)) / 2);
        long whole = qt.GetMovie(fragmented.toString()), part = qt.GetMovie(cut.toString());
        try {
            assertNotEquals(0, whole);
            assertNotEquals(0, part);
            long scale = qt.GetTimeScale(whole);
            assertEquals(2 * scale, qt.GetDuration(whole));
            assertEquals(scale, qt.GetTimeScale(part));
            assertEquals(scale * 8 / 10, qt.GetDuration(part));
            for (int frame = 0; frame < 20; frame++) {
                long t = scale * frame / 25 + scale / 50;
                byte[] expected = qt.GetImageForTime(whole, t);
                assertTrue(expected.length > 160 * 120 * 3, "frame " + frame);
                assertArrayEquals(expected, qt.GetImageForTime(part, t), "frame " + frame);
            }
            for (long t : new long[] {scale * 8 / 10, scale, 2 * scale - 1})
                assertEquals(0, qt.GetImageForTime(part, t).length, "at " + t);
        } finally {
            qt.FreeMovie(whole);
            qt.FreeMovie(part);
        }
    }

    /** The process's peak resident memory (VmHWM). */
    static long peakMemoryKB() throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/status")))
            if (line.startsWith("VmHWM:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        throw new AssertionError("no VmHWM in /proc/self/status");
    }

    @ParameterizedTest
    @ValueSource(strings = {"faststart.mp4", "fragmented.mp4"})
    void damagedMoviesNeverCrash(String name) throws Exception {
        // Bytes changed all over the movie atom, the movie fragments and the samples: each copy
        // either does not open or answers every call.
        byte[] original = Files.readAllBytes(dir.resolve(name));
        Random random = new Random(1234);
        for (int round = 0; round < 60; round++) {
            byte[] bytes = original.clone();
            int limit = round % 2 == 0 ? Math.min(bytes.length, 4000) : bytes.length;
            for (int i = 0; i < 1 + round % 8; i++) {
                int at = random.nextInt(limit);
                bytes[at] = round % 3 == 0 ? (byte) 0xFF : (byte) random.nextInt(256);
            }
            Path damaged = dir.resolve("damaged" + round + name);
            Files.write(damaged, bytes);
            long h = qt.GetMovie(damaged.toString());
            if (h == 0) continue;
            long duration = qt.GetDuration(h);
            qt.GetMovieWidth(h);
            for (long t : new long[] {0, duration / 3, duration / 2, duration - 1})
                assertNotNull(qt.GetImageForTime(h, t));
            qt.FreeMovie(h);
        }
    }

    @Test
    void threadsSharingAHandleEachGetWholeFrames() throws Exception {
        long h = qt.GetMovie(mp4.toString());
        assertNotEquals(0, h);
        long duration = qt.GetDuration(h);
        ExecutorService pool = Executors.newFixedThreadPool(4);
        try {
            List<Future<Integer>> results = new ArrayList<>();
            for (int i = 0; i < 16; i++) {
                long t = duration * i / 16;
                results.add(pool.submit(() -> qt.GetImageForTime(h, t).length));
            }
            int expected = 8 + 160 * 120 * 3;
            for (Future<Integer> r : results) assertEquals(true, r.get() > expected);
        } finally {
            pool.shutdown();
            qt.FreeMovie(h);
        }
    }
}
