package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.brelon.sim.MaidSim;
import com.brelon.test.ThreadDump;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.IntConsumer;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The application's threading patterns on two cameras: synchronized upcall handlers, a shot made
 * inside the monitor they take, a shot made from a progress handler, a module that answers
 * "pending". No call waits for another thread's upcall, and every shot's progress runs 0, then
 * up, to 100.
 */
class ThreadingTest {
    private static final int BUSY = -70;
    private static final long LIMIT_SECONDS = 30;
    private static final int NEF = 4;
    private static final int TIFF = 2;
    private static final int[] FIRST_SHOT = {NEF, 3001, 5, 0, 1};
    private static final int[] SECOND_SHOT = {TIFF, 4002, 7, 0, 1};

    /** Handlers synchronized on the object, as the application's are. */
    static class Handlers extends NikonMaid {
        volatile IntConsumer onProgress = p -> {};

        @Override
        public synchronized boolean progressCallback(int percent) {
            onProgress.accept(percent);
            return false;
        }

        @Override
        public synchronized void cameraRemovedCallback() {}
    }

    private final ExecutorService pool = Fixtures.daemons();
    private final Handlers nikon = new Handlers();
    private int first;
    private int second;
    private long module;
    private final long[] cameras = new long[2];

    @TempDir
    Path dir;

    @BeforeEach
    void start() {
        MaidSim.reset();
        first = MaidSim.addCamera(0x10, "Nikon D90");
        second = MaidSim.addCamera(0x22, "Nikon D300");
        MaidSim.setShotImages(first, FIRST_SHOT);
        MaidSim.setShotImages(second, SECOND_SHOT);
        module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module);
        for (int i = 0; i < 2; i++) {
            cameras[i] = nikon.selectCameraAtIndex(module, i);
            assertNotEquals(0, cameras[i]);
        }
    }

    @AfterEach
    void stop() {
        MaidSim.defer(MaidSim.ANY_COMMAND, 0);
        MaidSim.defer(MaidSim.GET_CAP_COUNT, 0);
        MaidSim.defer(MaidSim.CAP_SET, 0);
        pool.shutdownNow();
        for (long camera : cameras) {
            nikon.releaseCamera(camera);
        }
        assertEquals(0, nikon.TerminateSDK(module));
    }

    /** The future's value, or a failure with every thread's stack when it takes too long. */
    private static <T> T within(Future<T> result) throws Exception {
        try {
            return result.get(LIMIT_SECONDS, TimeUnit.SECONDS);
        } catch (TimeoutException e) {
            String dump = "a call did not return\n" + ThreadDump.allStacks();
            System.err.println(dump);
            return fail(dump);
        }
    }

    private String path(String name) {
        return dir.resolve(name).toString();
    }

    @Test
    void aWaitInsideAModuleProcedureKeepsTheModuleToItsThread() throws Exception {
        // A shot's item arrives as an event; opening it waits for its capability count, which the
        // module completes two turns later, with the event's module call still under way.
        MaidSim.defer(MaidSim.GET_CAP_COUNT, 2);
        List<Future<?>> shooters = new ArrayList<>();
        for (int c = 0; c < 2; c++) {
            long camera = cameras[c];
            String name = "c" + c + "_";
            shooters.add(pool.submit(() -> {
                for (int i = 0; i < 4; i++) {
                    assertEquals(0, nikon.CaptureImage(camera, path(name + i)));
                }
                return null;
            }));
        }
        for (Future<?> f : shooters) {
            within(f);
        }
        for (int i = 0; i < 4; i++) {
            assertArrayEquals(picture(FIRST_SHOT),
                    Files.readAllBytes(dir.resolve("c0_" + i + ".nef")));
            assertArrayEquals(picture(SECOND_SHOT),
                    Files.readAllBytes(dir.resolve("c1_" + i + ".tif")));
        }
    }

    @Test
    void aShotOnACameraAnotherCallShootsOnAnswersBusyAtOnce() throws Exception {
        MaidSim.setShotImages(first, new int[0]); // the shot never comes: the call waits
        Future<Integer> waiting = pool.submit(() -> nikon.CaptureImage(cameras[0], path("w")));
        while (MaidSim.takeCallLog().indexOf("CapStart") < 0) {
            Thread.sleep(1);
        }
        long busyCamera = cameras[0];
        assertEquals(BUSY, (int) within(pool.submit(() -> nikon.CaptureImage(busyCamera, path("x")))));
        assertEquals(BUSY,
                (int) within(pool.submit(() -> nikon.preCaptureImage(busyCamera, path("x")))));
        assertEquals(BUSY, (int) within(pool.submit(() -> nikon.checkForImages(busyCamera))));
        assertEquals(0, nikon.CaptureImage(cameras[1], path("other")), "the other camera shoots");
        assertFalse(waiting.isDone());
        nikon.releaseCamera(cameras[0]);
        assertEquals(0, (int) within(waiting), "the release ends the wait");
        assertFalse(Files.exists(dir.resolve("x.nef")));
    }

    /** Two callers on one camera, one of them (or a progress handler) inside the handlers' monitor. */
    @Test
    void noShotWaitsForAnotherThreadsUpcall() throws Exception {
        // A shot inside the monitor beside a shot outside it, on one camera.
        for (int round = 0; round < 5; round++) {
            String a = "in" + round;
            String b = "out" + round;
            Future<Integer> inside = pool.submit(() -> {
                synchronized (nikon) {
                    return nikon.CaptureImage(cameras[0], path(a));
                }
            });
            Future<Integer> outside = pool.submit(() -> nikon.CaptureImage(cameras[0], path(b)));
            int in = within(inside);
            int out = within(outside);
            assertTrue((in == 0 || in == BUSY) && (out == 0 || out == BUSY), in + " " + out);
            assertTrue(in == 0 || out == 0, "one of them shot");
        }
        // A progress handler shooting on the second camera while another thread shoots on it.
        List<Integer> fromHandler = new ArrayList<>();
        nikon.onProgress = p -> {
            if (p == 100) {
                fromHandler.add(nikon.CaptureImage(cameras[1], path("h" + fromHandler.size())));
            }
        };
        Future<?> second = pool.submit(() -> {
            for (int i = 0; i < 5; i++) {
                int result = nikon.CaptureImage(cameras[1], path("t" + i));
                assertTrue(result == 0 || result == BUSY, "second camera " + result);
            }
            return null;
        });
        Future<?> firstShots = pool.submit(() -> {
            for (int i = 0; i < 5; i++) {
                assertEquals(0, nikon.CaptureImage(cameras[0], path("f" + i)));
            }
            return null;
        });
        within(firstShots);
        within(second);
        nikon.onProgress = p -> {};
        assertFalse(fromHandler.isEmpty());
        for (int result : fromHandler) {
            assertTrue(result == 0 || result == BUSY, "from the handler " + result);
        }
    }

    @Test
    void eachShotsProgressRunsInOrderToAHundred() throws Exception {
        ThreadLocal<List<Integer>> shot = new ThreadLocal<>();
        nikon.onProgress = p -> {
            List<Integer> mine = shot.get();
            if (mine != null) {
                mine.add(p);
            }
        };
        List<Future<List<List<Integer>>>> shooters = new ArrayList<>();
        for (int c = 0; c < 2; c++) {
            long camera = cameras[c];
            String name = "p" + c + "_";
            shooters.add(pool.submit(() -> {
                List<List<Integer>> all = new ArrayList<>();
                for (int i = 0; i < 12; i++) {
                    List<Integer> progress = new ArrayList<>();
                    shot.set(progress);
                    assertEquals(0, nikon.CaptureImage(camera, path(name + i)));
                    shot.remove();
                    all.add(progress);
                }
                return all;
            }));
        }
        for (Future<List<List<Integer>>> f : shooters) {
            for (List<Integer> p : within(f)) {
                assertEquals(0, (int) p.get(0), p.toString());
                for (int i = 1; i < p.size(); i++) {
                    assertTrue(p.get(i) >= p.get(i - 1), p.toString());
                }
                assertEquals(100, (int) p.get(p.size() - 1), p.toString());
                assertTrue(p.size() >= 6, "progress of every piece: " + p);
            }
        }
    }

    /** Procedures installed and cleared by the module later than asked: each shot still returns. */
    @Test
    void aShotWhoseProceduresAreAnsweredPendingReturnsWithItsPicture() throws Exception {
        for (int calls : new int[] {1, 2}) {
            MaidSim.defer(MaidSim.CAP_SET, calls);
            String name = "pending" + calls;
            long camera = cameras[0];
            assertEquals(0, (int) within(pool.submit(() -> nikon.CaptureImage(camera, path(name)))));
            assertArrayEquals(picture(FIRST_SHOT), Files.readAllBytes(dir.resolve(name + ".nef")));
        }
        MaidSim.defer(MaidSim.CAP_SET, 0);
        assertEquals(0, nikon.checkForImages(cameras[0]), "nothing is left in the camera");
    }

    @Test
    void aCloseDoesNotWaitForACallThatHoldsItsRecordsAcrossAnUpcall() throws Exception {
        // Every command completes some turns after it was sent, so the shot's progress is given
        // while its command waits on its records; the handler then waits for this thread's monitor,
        // inside which the module is terminated. The close must not wait for that shot: it answers
        // at once, and the tree is closed when the shot lets go of it.
        MaidSim.defer(MaidSim.ANY_COMMAND, 3);
        Thread[] shooter = new Thread[1];
        Future<Integer> shot;
        int closed;
        long tookMillis;
        synchronized (nikon) {
            shot = pool.submit(() -> {
                shooter[0] = Thread.currentThread();
                return nikon.CaptureImage(cameras[0], path("held"));
            });
            while (shooter[0] == null || shooter[0].getState() != Thread.State.BLOCKED) {
                Thread.sleep(1);
            }
            long start = System.nanoTime();
            closed = nikon.TerminateSDK(module);
            tookMillis = (System.nanoTime() - start) / 1_000_000;
        }
        within(shot);
        assertEquals(1, closed, "the tree was in use");
        // Far below the time a close gives calls that are free to leave (2 s).
        assertTrue(tookMillis < 1000, "the close waited " + tookMillis + " ms");
        MaidSim.defer(MaidSim.ANY_COMMAND, 0);
        assertEquals(0, nikon.TerminateSDK(module), "closed once the shot let go");
        assertEquals(0, MaidSim.openCount());
    }

    private static byte[] picture(int[] shot) {
        return NikonSoakRun.generated(shot[0], shot[1]);
    }
}
