package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import com.brelon.test.ThreadDump;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicIntegerArray;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Random natives from several threads on two simulated cameras, as an application drives the
 * bridge: shots, live view, settings, sessions opened and closed, starts of the SDK, cameras
 * unplugged and plugged in again. Every upcall handler and the log handler are synchronized on one
 * monitor, and some callers make their calls inside it. A watchdog fails the test with every
 * thread's stack when a call does not return in time. At the end every shot's file holds the
 * camera's picture: whole, or cut short where its download failed.
 *
 * CANON_SOAK_SECONDS sets the length (a few seconds by default), CANON_SOAK_SEED the seed; the seed
 * is printed either way.
 */
class SoakTest {
    private static final Object MONITOR = new Object();
    private static final String[] MODELS = {"Canon EOS 7D", "Canon EOS 40D"};
    private static final int IMAGE_QUALITY = 0x100;
    private static final int ISO = 0x402;
    private static final int TV = 0x406;
    private static final int NO_SESSION = 0x82;
    /** Longer than any call may take: InitializeSDK waits at most 10 s, SetSetting about 2 s. */
    private static final long STUCK_MILLIS = 30_000;
    private static final int THREADS = 5;

    @TempDir
    Path dir;

    /** The simulation's numbers of the two cameras plugged in now, by slot. */
    private final AtomicIntegerArray plugged = new AtomicIntegerArray(2);
    /** Open session handles; any thread may use or close any of them. */
    private final List<Integer> sessions = new CopyOnWriteArrayList<>();
    /** The camera model of each open session. */
    private final Map<Integer, String> models = new ConcurrentHashMap<>();
    /** What each shot's camera file holds, by the shot's number. */
    private final Map<Integer, byte[]> pictures = new ConcurrentHashMap<>();
    private final AtomicInteger shots = new AtomicInteger();
    private final AtomicInteger failedDownloads = new AtomicInteger();
    private final AtomicInteger frames = new AtomicInteger();
    private final AtomicInteger calls = new AtomicInteger();
    private final AtomicInteger shotsTaken = new AtomicInteger();
    private final AtomicLong slowest = new AtomicLong();
    private volatile String slowestCall = "";
    /** When each thread's call in progress began (0: none), for the watchdog. */
    private final AtomicLong[] callStarted = new AtomicLong[THREADS + 1];
    private final String[] lastOp = new String[THREADS + 1];
    private final AtomicReference<String> failure = new AtomicReference<>();
    private volatile boolean running = true;

    private final CanonEdsWrapper canon = new CanonEdsWrapper() {
        @Override
        public int handleObjectEvent(int session, int event, int objectRef) {
            synchronized (MONITOR) {
                return 0;
            }
        }

        @Override
        public int handlePropertyEvent(int session, int event, int propertyId, int param) {
            synchronized (MONITOR) {
                return 0;
            }
        }

        @Override
        public int handleStateEvent(int session, int event, int param) {
            synchronized (MONITOR) {
                if (event == 0x305) {
                    failedDownloads.incrementAndGet();
                }
                // Now and then the application starts the SDK again from its handler.
                if (event == 0x301 && (param & 1) == 0 && running) {
                    InitializeSDK();
                }
                return 0;
            }
        }

        @Override
        public boolean progressCallback(int session, int percent) {
            synchronized (MONITOR) {
                return false;
            }
        }
    };

    /** A picture of a shot: its number, then bytes made from it, 4 KB to 40 KB in all. */
    private static byte[] picture(int shot) {
        Random r = new Random(shot * 7919L);
        byte[] data = new byte[4096 + r.nextInt(36 * 1024)];
        r.nextBytes(data);
        ByteBuffer.wrap(data).putInt(shot);
        return data;
    }

    private void report(String text) {
        failure.compareAndSet(null, text);
        running = false;
    }

    private int anySession(Random r) {
        List<Integer> open = new ArrayList<>(sessions);
        // Now and then a handle that is closed or was never issued.
        if (open.isEmpty() || r.nextInt(20) == 0) {
            return r.nextBoolean() ? 0 : 0x7654321;
        }
        return open.get(r.nextInt(open.size()));
    }

    private void check(boolean ok, String what) {
        if (!ok) {
            report(what);
        }
    }

    /**
     * One random native (or a camera plugged out and in) with its answer checked; `inside`: the
     * caller holds the monitor.
     */
    private void step(Random r, int thread, boolean inside) throws IOException {
        int s = anySession(r);
        int op = r.nextInt(100);
        lastOp[thread] = "step " + op + (inside ? " inside the monitor" : "");
        if (op < 8) {
            int[] cameras = canon.GetCameraList();
            check(cameras != null, "no camera list");
            if (cameras.length > 0) {
                int camera = cameras[r.nextInt(cameras.length)];
                String name = canon.GetCameraName(camera);
                check(name == null || Arrays.asList(MODELS).contains(name), "a name: " + name);
                // Mostly one session a camera: a camera's events go to its latest session, and a
                // close takes them from every session on it.
                if (name != null && (!models.containsValue(name) || r.nextInt(10) == 0)) {
                    int opened = canon.DoOpenSession(camera);
                    if (opened != 0) {
                        models.put(opened, name);
                        sessions.add(opened);
                    }
                }
            }
        } else if (op < 12) {
            if (sessions.remove(Integer.valueOf(s))) {
                canon.CloseSession(s);
                models.remove(s);
            }
        } else if (op < 30) {
            int shot = shots.incrementAndGet();
            byte[] data = picture(shot);
            pictures.put(shot, data);
            for (int slot = 0; slot < 2; slot++) {
                EdsdkSim.queueCaptureFile(plugged.get(slot), "IMG_" + shot + ".JPG", data);
            }
            int answer = canon.DoCaptureImage(s, dir.resolve("shot" + shot).toString());
            check(answer == 0 || answer == -1 || answer == NO_SESSION, "a shot answered " + answer);
            if (answer == 0) {
                shotsTaken.incrementAndGet();
            }
        } else if (op < 36) {
            int answer = canon.DoStartLiveView(s);
            check(answer >= 0, "live view start answered " + answer);
        } else if (op < 56) {
            byte[] frame = canon.DoGetLiveViewImageData(s);
            if (frame != null) {
                check(frame.length > 2 && (frame[0] & 0xFF) == 0xFF && (frame[1] & 0xFF) == 0xD8,
                        "a live-view frame that is no JPEG");
                frames.incrementAndGet();
            }
        } else if (op < 60) {
            canon.DoStopLiveView(s);
        } else if (op < 66) {
            canon.SetLiveViewZoom(s, r.nextBoolean());
            canon.SetLiveViewZoomPosition(s, r.nextFloat(), r.nextFloat());
            canon.IsLiveViewZoom(s);
            float x = canon.GetLiveViewZoomPositionX(s);
            check(x >= 0 && x <= 1, "zoom position " + x);
            canon.DriveFocus(s, r.nextInt(7) - 3);
        } else if (op < 76) {
            int[] ids = {IMAGE_QUALITY, ISO, TV};
            int id = ids[r.nextInt(ids.length)];
            canon.GetSetting(s, id);
            int[] options = canon.GetSettingOptions(s, id);
            if (options != null && options.length > 0) {
                canon.SetSetting(s, id, options[r.nextInt(options.length)]);
            }
        } else if (op < 80) {
            String version = canon.GetFirmwareVersion(s);
            check(version == null || !version.isEmpty(), "an empty firmware version");
            canon.PreCaptureImage(s, dir.resolve("pre" + thread).toString());
        } else if (op < 83) {
            canon.ExtendShutdownTimer(s);
            canon.Idle();
        } else if (op < 85) {
            // An end and a new start of the SDK, made outside the monitor: a start after an end
            // waits (up to 10 s) for the EDSDK thread, which may be waiting for the monitor in a
            // handler. (The handlers start the SDK again too, where no wait is needed.)
            if (!inside) {
                if (r.nextInt(4) == 0) {
                    check(canon.TerminateSDK() == 0, "TerminateSDK");
                }
                check(canon.InitializeSDK() == 0, "InitializeSDK");
            }
        } else if (op < 87) {
            // A camera is unplugged and plugged in again, as a new camera of the same model.
            int slot = r.nextInt(2);
            int gone = plugged.get(slot);
            EdsdkSim.removeCamera(gone);
            int camera = EdsdkSim.addCamera(MODELS[slot], 1);
            EdsdkSim.setProperty(camera, ISO, EdsdkSim.TYPE_UINT32, 0x48);
            EdsdkSim.setPropertyDesc(camera, ISO, new int[] {0x48, 0x50, 0x58});
            EdsdkSim.setDownloadStepDelay(camera, 500);
            plugged.set(slot, camera);
        } else if (op < 88) {
            // The camera raises a state event of its own, one the application answers with a
            // start of the SDK now and then.
            EdsdkSim.raiseStateEvent(plugged.get(r.nextInt(2)), 0x301, r.nextInt(2));
        } else {
            canon.GetSetting(s, TV);
        }
    }

    private void worker(long seed, int thread) {
        Random r = new Random(seed * 31 + thread);
        callStarted[thread] = new AtomicLong();
        try {
            while (running) {
                long began = System.currentTimeMillis();
                callStarted[thread].set(began);
                // Some callers make their calls inside the monitor the handlers take.
                if (thread % 2 == 0 && r.nextInt(3) == 0) {
                    synchronized (MONITOR) {
                        step(r, thread, true);
                    }
                } else {
                    step(r, thread, false);
                }
                callStarted[thread].set(0);
                calls.incrementAndGet();
                long took = System.currentTimeMillis() - began;
                if (took > slowest.get()) {
                    slowest.set(took);
                    slowestCall = lastOp[thread];
                }
            }
        } catch (Throwable e) {
            report("thread " + thread + " threw " + e);
        }
    }

    @Test
    void randomNativesFromSeveralThreadsUnderOneMonitorNeverHang() throws Exception {
        long seed = System.getenv("CANON_SOAK_SEED") != null
                ? Long.parseLong(System.getenv("CANON_SOAK_SEED")) : System.nanoTime();
        long seconds = System.getenv("CANON_SOAK_SECONDS") != null
                ? Long.parseLong(System.getenv("CANON_SOAK_SECONDS")) : 4;
        System.out.println("Canon soak: seed " + seed + ", " + seconds + " s"
                + " (CANON_SOAK_SEED, CANON_SOAK_SECONDS)");

        LogCapture.install();
        Map<String, Integer> downloadErrors = new ConcurrentHashMap<>();
        LogCapture.listen(line -> {
            synchronized (MONITOR) {
                if (line.startsWith("CanonEds: Download error")) {
                    downloadErrors.merge(line.substring(25), 1, Integer::sum);
                }
            }
        });
        assertEquals(0, canon.InitializeSDK());
        EdsdkSim.reset();
        for (int slot = 0; slot < 2; slot++) {
            int camera = EdsdkSim.addCamera(MODELS[slot], 1);
            EdsdkSim.setProperty(camera, ISO, EdsdkSim.TYPE_UINT32, 0x48);
            EdsdkSim.setPropertyDesc(camera, ISO, new int[] {0x48, 0x50, 0x58});
            EdsdkSim.setDownloadStepDelay(camera, 500);
            plugged.set(slot, camera);
        }

        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            int thread = t;
            Thread worker = new Thread(() -> worker(seed, thread), "soak caller " + t);
            worker.setDaemon(true);
            threads.add(worker);
            worker.start();
        }
        long end = System.currentTimeMillis() + seconds * 1000;
        while (running && System.currentTimeMillis() < end) {
            Thread.sleep(50);
            LogCapture.take(); // the lines are not looked at: only their handler's monitor counts
            long now = System.currentTimeMillis();
            for (int t = 0; t < THREADS; t++) {
                AtomicLong started = callStarted[t];
                long since = started == null ? 0 : started.get();
                if (since != 0 && now - since > STUCK_MILLIS) {
                    report("a call of soak caller " + t + " has not returned for "
                            + (now - since) + " ms (seed " + seed + "); threads:\n"
                            + ThreadDump.allStacks());
                }
            }
        }
        running = false;
        for (Thread worker : threads) {
            long deadline = System.currentTimeMillis() + STUCK_MILLIS;
            worker.join(Math.max(1, deadline - System.currentTimeMillis()));
            if (worker.isAlive()) {
                report("soak callers did not end (seed " + seed + "); threads:\n"
                        + ThreadDump.allStacks());
                break;
            }
        }
        if (failure.get() != null) {
            fail(failure.get());
        }

        for (int session : sessions) {
            canon.CloseSession(session);
        }
        LogCapture.listen(null);
        // Downloads still running finish on the EDSDK thread; then nothing of the SDK is held.
        long settle = System.currentTimeMillis() + 20_000;
        while (EdsdkSim.liveObjectCount() != 0 && System.currentTimeMillis() < settle) {
            Thread.sleep(20);
        }
        assertEquals(0, EdsdkSim.liveObjectCount(), "SDK objects left behind (seed " + seed + ")");

        int whole = 0;
        int cut = 0;
        try (Stream<Path> files = Files.list(dir)) {
            for (Path file : files.filter(f -> f.getFileName().toString().startsWith("shot"))
                    .toList()) {
                byte[] bytes = Files.readAllBytes(file);
                if (bytes.length < 4) {
                    cut++;
                    continue;
                }
                // A shot whose queued picture another shot of the camera took delivers a
                // picture of the camera's own, a JPEG image of 320 x 240.
                if ((bytes[0] & 0xFF) == 0xFF && (bytes[1] & 0xFF) == 0xD8) {
                    java.awt.image.BufferedImage image = null;
                    try {
                        image = javax.imageio.ImageIO.read(file.toFile());
                    } catch (IOException e) {
                        image = null;
                    }
                    boolean complete = image != null && (bytes[bytes.length - 2] & 0xFF) == 0xFF
                            && (bytes[bytes.length - 1] & 0xFF) == 0xD9;
                    if (complete) {
                        assertEquals(320, image.getWidth(), file.toString());
                        whole++;
                    } else {
                        cut++;
                    }
                    continue;
                }
                byte[] expected = pictures.get(ByteBuffer.wrap(bytes).getInt());
                assertTrue(expected != null, file + " holds no shot's picture (seed " + seed + ")");
                assertTrue(bytes.length <= expected.length
                        && Arrays.equals(bytes, Arrays.copyOf(expected, bytes.length)),
                        file + " differs from the camera's picture (seed " + seed + ")");
                if (bytes.length == expected.length) {
                    whole++;
                } else {
                    cut++;
                }
            }
        }
        assertTrue(cut <= failedDownloads.get(),
                cut + " files cut short, " + failedDownloads.get() + " failed downloads (seed "
                        + seed + ")");
        System.out.println("Canon soak: " + calls.get() + " calls, " + shots.get() + " shots ("
                + shotsTaken.get() + " taken), " + whole + " files whole, " + cut + " cut short, "
                + failedDownloads.get() + " failed downloads, " + frames.get()
                + " live-view frames; slowest call " + slowest.get() + " ms (" + slowestCall
                + "); download errors " + downloadErrors);
    }
}
