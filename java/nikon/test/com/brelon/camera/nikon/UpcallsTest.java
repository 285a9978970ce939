package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.MaidSim;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.logging.Handler;
import java.util.logging.Logger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Upcalls made as the application's handlers would take them: a synchronized progress handler and
 * logging handler while another thread calls the natives inside the same monitor, and a progress
 * handler that waits for an event thread busy with another camera's live view. Each finishes; a
 * deadlock fails the test after a timeout instead of hanging it.
 */
class UpcallsTest {
    private static final long LIMIT_SECONDS = 30;

    private static <T> T within(Future<T> result) throws Exception {
        return result.get(LIMIT_SECONDS, TimeUnit.SECONDS);
    }

    /** Progress and removal recorded inside this object's monitor; a hook may run inside it too. */
    static class Synchronized extends NikonMaid {
        final List<Integer> percents = Collections.synchronizedList(new ArrayList<>());
        final List<Thread> threads = Collections.synchronizedList(new ArrayList<>());
        volatile Callable<?> inside;

        @Override
        public synchronized boolean progressCallback(int percent) {
            percents.add(percent);
            threads.add(Thread.currentThread());
            if (inside != null) {
                try {
                    inside.call();
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            }
            return true;
        }
    }

    private final Synchronized nikon = new Synchronized();
    private long module;
    private long first;
    private long second;

    @TempDir
    Path dir;

    @BeforeEach
    void start() {
        MaidSim.reset();
        MaidSim.addCamera(0x10, "Nikon D90");
        MaidSim.addCamera(0x22, "Nikon D300");
        module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module);
        first = nikon.selectCameraAtIndex(module, 0);
        second = nikon.selectCameraAtIndex(module, 1);
        assertNotEquals(0, first);
        assertNotEquals(0, second);
        assertTrue(nikon.SetLiveView(second, true));
    }

    @AfterEach
    void close() throws Exception {
        // On a thread of its own: a bridge left held by a deadlocked call fails the test here too.
        ExecutorService closing = Fixtures.daemons();
        within(closing.submit(() -> {
            nikon.releaseCamera(first);
            nikon.releaseCamera(second);
            assertEquals(0, nikon.TerminateSDK(module));
            return null;
        }));
        closing.shutdown();
        assertEquals(0, MaidSim.openCount());
    }

    @Test
    void aSynchronizedHandlerBesideCallsInsideTheSameMonitor() throws Exception {
        // The logging handler takes the same monitor as the progress handler.
        Logger fennor = Logger.getLogger("Fennor");
        Handler handler = Fixtures.synchronizedHandler(nikon, () -> {});
        fennor.addHandler(handler);
        ExecutorService pool = Fixtures.daemons();
        try {
            AtomicBoolean shooting = new AtomicBoolean(true);
            Future<Integer> calls = pool.submit(() -> {
                int n = 0;
                while (shooting.get()) {
                    synchronized (nikon) {
                        assertEquals(87, nikon.getBatteryLevel(first));
                        assertNotNull(nikon.getLiveViewImage(second));
                    }
                    n++;
                }
                return n;
            });
            Future<?> shots = pool.submit(() -> {
                for (int i = 0; i < 4; i++) {
                    assertEquals(0, nikon.CaptureImage(first, dir.resolve("s" + i).toString()));
                }
                shooting.set(false);
                return null;
            });
            within(shots);
            assertTrue(within(calls) > 0);
        } finally {
            fennor.removeHandler(handler);
            pool.shutdownNow();
        }
        for (int i = 0; i < 4; i++) {
            assertTrue(Files.size(dir.resolve("s" + i + ".jpg")) > 0);
        }
        assertEquals(100, nikon.percents.get(nikon.percents.size() - 1));
    }

    @Test
    void aHandlerThatWaitsForAnEventThreadBusyWithAnotherCamera() throws Exception {
        ExecutorService events = Executors.newSingleThreadExecutor(r -> {
            Thread t = new Thread(r);
            t.setDaemon(true);
            return t;
        });
        ExecutorService shooter = Fixtures.daemons();
        List<Integer> frames = Collections.synchronizedList(new ArrayList<>());
        nikon.inside = () -> events.submit(() -> {
            byte[] frame = nikon.getLiveViewImage(second);
            frames.add(frame == null ? -1 : frame.length);
            return null;
        }).get();
        try {
            AtomicBoolean shooting = new AtomicBoolean(true);
            // The event thread has live view of the second camera to fetch all along.
            Runnable viewing = new Runnable() {
                @Override
                public void run() {
                    if (shooting.get()) {
                        assertNotNull(nikon.getLiveViewImage(second));
                        events.submit(this);
                    }
                }
            };
            events.submit(viewing);
            Future<Thread> shots = shooter.submit(() -> {
                for (int i = 0; i < 3; i++) {
                    assertEquals(0, nikon.CaptureImage(first, dir.resolve("w" + i).toString()));
                }
                shooting.set(false);
                return Thread.currentThread();
            });
            Thread shooting_thread = within(shots);
            // Progress comes on the thread that shoots, which the virtual machine attached itself.
            for (Thread t : nikon.threads) {
                assertEquals(shooting_thread, t);
            }
        } finally {
            nikon.inside = null;
            events.shutdownNow();
            shooter.shutdownNow();
        }
        assertFalse(frames.isEmpty());
        assertFalse(frames.contains(-1));
        for (int i = 0; i < 3; i++) {
            assertTrue(Files.size(dir.resolve("w" + i + ".jpg")) > 0);
        }
    }
}
