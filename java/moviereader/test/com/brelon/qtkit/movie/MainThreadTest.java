package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.QTKitSim;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/**
 * Where movies open: on the main thread in the launcher's process, whose main thread turns its run
 * loop; on the calling thread in a plain java process, which has no such run loop. Neither waits
 * forever.
 */
@Timeout(120)
class MainThreadTest {
    @TempDir static Path dir;
    static Path movie;

    @BeforeAll
    static void makeMovie() throws Exception {
        Fixtures.writeNoisePng(dir.resolve("img001.png"), 40, 30, 3);
        movie = dir.resolve("m.mov");
        Fixtures.seqMovie(dir.resolve("img001.png").toString(), movie.toString(), "10", "0", "0", "0", "1", "NULL");
    }

    static final Pattern REPORT = Pattern.compile("handle=true width=40 opened-on=(\\d+) pid=(\\d+) caller=(\\d+)");
    static final Pattern TRACE = Pattern.compile("(?m)^\\d\\d:\\d\\d:\\d\\d\\.000  QTKitMovie: Natural movie size 40 x 30$");

    static Matcher runChild(List<String> command) throws Exception {
        String out = Fixtures.run(command);
        Matcher m = REPORT.matcher(out);
        assertTrue(m.find(), "no report in:\n" + out);
        assertTrue(TRACE.matcher(out).find(), "no size trace in:\n" + out);
        return m;
    }

    @Test
    void underTheLauncherTheMovieOpensOnTheMainThread() throws Exception {
        Matcher m = runChild(List.of(Fixtures.env("MOVIEREADER_STARTER"),
                                     "-Djava.library.path=" + Fixtures.env("MOVIEREADER_LIBDIR"), "-cp",
                                     Fixtures.env("MOVIEREADER_JAR"), "com.brelon.qtkit.movie.OpenReport",
                                     movie.toString()));
        assertEquals(m.group(2), m.group(1), "not opened on the main thread");
        assertNotEquals(m.group(2), m.group(3), "the Java caller is the main thread itself");
    }

    @Test
    void underPlainJavaTheMovieOpensOnTheCallingThread() throws Exception {
        Path java = Path.of(System.getProperty("java.home"), "bin", "java");
        Matcher m = runChild(List.of(java.toString(), "-Djava.library.path=" + Fixtures.env("MOVIEREADER_LIBDIR"),
                                     "-cp", Fixtures.env("MOVIEREADER_JAR"), "com.brelon.qtkit.movie.OpenReport",
                                     movie.toString()));
        assertEquals(m.group(3), m.group(1));
    }

    @Test
    void inThisProcessEveryThreadOpensItsOwnMovies() throws Exception {
        QTKitMovie qt = new QTKitMovie();
        AtomicLong openedOn = new AtomicLong(), caller = new AtomicLong(), handle = new AtomicLong();
        Thread t = new Thread(() -> {
            handle.set(qt.GetMovie(movie.toString()));
            openedOn.set(QTKitSim.lastOpenThread());
            caller.set(QTKitSim.currentThread());
        });
        t.start();
        t.join();
        assertNotEquals(0, handle.get());
        assertEquals(caller.get(), openedOn.get());
        qt.FreeMovie(handle.get());
    }
}
