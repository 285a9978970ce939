package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * FFmpeg's own log lines stay off the process's standard error, where the reader writes only its
 * trace, unless QTKIT_FFMPEG_LOG asks for them. Each case reads a movie whose decoding makes FFmpeg
 * speak, in a java process of its own.
 */
@Timeout(120)
class FfmpegLogTest {
    @TempDir static Path dir;

    static final Pattern FFMPEG_LINE = Pattern.compile("(?m)^\\[[\\w-]+ @ 0x[0-9a-f]+\\]");
    static final Pattern TRACE = Pattern.compile("(?m)^\\d\\d:\\d\\d:\\d\\d\\.000  QTKitMovie: Natural movie size 64 x 48$");

    @BeforeAll
    static void makeMovies() throws Exception {
        String src = "testsrc2=size=64x48:rate=10";
        // Motion-JPEG A decodes with FFmpeg (still JPEG samples do not) to a full-range pixel format
        // that libswscale warns about.
        Fixtures.ffmpeg("-f", "lavfi", "-i", src, "-t", "1", "-c:v", "mjpeg", "-tag:v", "mjpa",
                        dir.resolve("mjpeg.mov").toString());
        // H.264 whose last samples are overwritten with noise: the decoder reports the errors it
        // meets.
        Path h264 = dir.resolve("h264.mp4");
        Fixtures.ffmpeg("-f", "lavfi", "-i", src, "-t", "1", "-c:v", "libx264", "-g", "100", "-movflags", "+faststart",
                        h264.toString());
        byte[] bytes = Files.readAllBytes(h264);
        int[] mdat = Fixtures.findAtom(bytes, 0, bytes.length, "mdat");
        for (int i = mdat[1] - (mdat[1] - mdat[0]) / 8; i < mdat[1]; i += 3) bytes[i] = (byte) (i * 37);
        Files.write(dir.resolve("damaged.mp4"), bytes);
    }

    record Output(String out, String err) {}

    /** Runs FrameReport on a movie, with QTKIT_FFMPEG_LOG set to a value or (null) unset. */
    static Output readInChild(Path movie, String logSwitch) throws Exception {
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        ProcessBuilder pb = new ProcessBuilder(java.toString(), "-Djava.library.path=" + Fixtures.env("MOVIEREADER_LIBDIR"),
                                               "-cp", Fixtures.env("MOVIEREADER_JAR"),
                                               "com.brelon.qtkit.movie.FrameReport", movie.toString());
        if (logSwitch == null)
            pb.environment().remove("QTKIT_FFMPEG_LOG");
        else
            pb.environment().put("QTKIT_FFMPEG_LOG", logSwitch);
        Path out = Files.createTempFile(dir, "out", ".txt");
        pb.redirectOutput(out.toFile());
        Process p = pb.start();
        String err;
        try (InputStream in = p.getErrorStream()) {
            err = new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
        assertTrue(p.waitFor(60, TimeUnit.SECONDS));
        assertEquals(0, p.exitValue(), err);
        return new Output(Files.readString(out), err);
    }

    @ParameterizedTest
    @CsvSource({"mjpeg.mov, swscaler", "damaged.mp4, h264"})
    void ffmpegsLinesReachStandardErrorOnlyWhenAskedFor(String name, String speaker) throws Exception {
        Path movie = dir.resolve(name);
        for (String quiet : new String[] {null, "", "0"}) {
            Output o = readInChild(movie, quiet);
            assertTrue(o.out().startsWith("handle=true images="), o.out());
            assertTrue(TRACE.matcher(o.err()).find(), "no trace in:\n" + o.err());
            assertTrue(!FFMPEG_LINE.matcher(o.err()).find(), "FFmpeg's lines with QTKIT_FFMPEG_LOG=" + quiet + ":\n" + o.err());
        }
        Output loud = readInChild(movie, "1");
        assertTrue(TRACE.matcher(loud.err()).find(), "no trace in:\n" + loud.err());
        assertTrue(loud.err().contains("[" + speaker + " @ 0x"), "no line of " + speaker + " in:\n" + loud.err());
    }
}
