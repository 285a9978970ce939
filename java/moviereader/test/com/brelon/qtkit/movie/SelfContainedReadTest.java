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
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Self-contained movies made by ffmpeg (H.264 with B-frames in MP4 and QuickTime files, Motion-JPEG,
 * fragmented MP4, and the 'mp4v' descriptions of MP4 files, which name their codec in an 'esds'
 * atom: MPEG-4 video and Motion-JPEG), their frames compared with ffmpeg's own decoding of every
 * frame.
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
        Fixtures.ffmpeg("-f", "lavfi", "-i", source, "-t", duration, "-c:v", "mpeg4", "-g", "12", "-bf", "2",
                        "-q:v", "3", dir.resolve("mpeg4.mp4").toString());
        Fixtures.ffmpeg("-f", "lavfi", "-i", source, "-t", duration, "-c:v", "mjpeg", "-q:v", "3",
                        dir.resolve("mjpeg.mp4").toString());
        // Fragmented: an empty movie atom, then a movie fragment from each key frame on.
        Fixtures.ffmpeg("-f", "lavfi", "-i", source, "-t", duration, "-c:v", "libx264", "-g", "12", "-bf", "0",
                        "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov",
                        dir.resolve("fragments.mp4").toString());
    }

    /** ffmpeg's own decoding of every frame of a movie (NNNN.png, numbered from 1), made once. */
    static synchronized Path referenceFrames(String name) throws Exception {
        Path reference = dir.resolve(name + ".frames");
        if (!Files.isDirectory(reference)) {
            Files.createDirectories(reference);
            Fixtures.ffmpeg("-i", dir.resolve(name).toString(), "-pix_fmt", "rgb24",
                            reference.resolve("%04d.png").toString());
        }
        return reference;
    }

    @ParameterizedTest
    @ValueSource(strings = {"h264.mp4", "h264.mov", "mjpeg.mov", "fragments.mp4", "mpeg4.mp4", "mjpeg.mp4"})
    void framesAtTheirTimesMatchFfmpegsDecoding(String name) throws Exception {
        Path movie = dir.resolve(name);
        Path reference = referenceFrames(name);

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

    @ParameterizedTest
    @CsvSource({"2, 0 3 10 41 74", "0.5, 0 3 10 37", "3, 0 1 2 30 74"})
    void anEditsRateSetsWhichFrameShows(double rate, String frames) throws Exception {
        // The Motion-JPEG movie's one edit, run at another rate: at rate 2 the movie shows frame 2k
        // where it showed frame k. Faster edits last as long as the media does at their rate.
        byte[] bytes = Files.readAllBytes(dir.resolve("mjpeg.mov"));
        int[] moov = Fixtures.findAtom(bytes, 0, bytes.length, "moov");
        int[] trak = Fixtures.findAtom(bytes, moov[0], moov[1], "trak");
        int[] edts = Fixtures.findAtom(bytes, trak[0], trak[1], "edts");
        int[] elst = Fixtures.findAtom(bytes, edts[0], edts[1], "elst");
        assertEquals(1, Fixtures.u32(bytes, elst[0] + 4), "one edit");
        long scale = Fixtures.movieHeader(dir.resolve("mjpeg.mov"))[0];
        long editDuration = rate >= 1 ? Math.round(FRAMES * scale / RATE / rate) : FRAMES * scale / RATE;
        Fixtures.putU32(bytes, elst[0] + 8, editDuration);
        Fixtures.putU32(bytes, elst[0] + 16, Math.round(rate * 0x10000));
        Path movie = dir.resolve("rate" + rate + ".mov");
        Files.write(movie, bytes);

        long h = qt.GetMovie(movie.toString());
        assertNotEquals(0, h);
        try {
            assertEquals(editDuration, qt.GetDuration(h));
            List<String> checks = new ArrayList<>();
            for (String frame : frames.split(" ")) {
                int k = Integer.parseInt(frame);
                long t = (long) ((k + 0.25) * scale / RATE / rate);
                Path out = Fixtures.writeTiff(dir, "rate" + rate + "." + k + ".tif", qt.GetImageForTime(h, t));
                checks.addAll(List.of(out.toString(), String.valueOf(k + 1), referenceFrames("mjpeg.mov").toString()));
            }
            Fixtures.checkTiffs("match", checks);
        } finally {
            qt.FreeMovie(h);
        }
    }
}
