package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.brelon.test.ThreadDump;
import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Proxy;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;

/**
 * Random natives from several threads on two simulated cameras, as the application makes them:
 * shots, image checks, live view, settings, battery, selection and release, some calls made inside
 * the monitor the upcall handlers take and some not, while the module answers "pending" at random
 * and replaces cameras at random. A watchdog fails the soak with every thread's stack when a call
 * does not return in time. Afterwards every file written must be its camera's picture, and every
 * shot's progress, where the road tells it per shot, must run 0, then up, to 100.
 *
 * Seeded (NIKON_SOAK_SEED repeats a run; the seed is printed); NIKON_SOAK_SECONDS runs it longer.
 */
public final class NikonSoakRun {
    /** The bridge's calls the soak makes: NikonMaid and the helper's wire client both have them. */
    public interface Api {
        long selectCameraAtIndex(long module, int index);
        void releaseCamera(long camera);
        int CaptureImage(long camera, String path);
        int preCaptureImage(long camera, String path);
        int checkForImages(long camera);
        boolean SetLiveView(long camera, boolean on);
        byte[] getLiveViewImage(long camera);
        void driveFocus(long camera, int step);
        int GetSetting(long camera, int capabilityId);
        void SetSetting(long camera, int capabilityId, int value);
        String[] GetSettingOptions(long camera, int capabilityId);
        int getBatteryLevel(long camera);
        boolean getBracketing(long camera);
    }

    /** The methods of the same names on the target. */
    public static Api forward(Object target) {
        return forward(Api.class, target);
    }

    /**
     * The interface `api` over `target`, a class that declares the same methods without
     * implementing it (a bridge's JNI class or its wire client): each call goes to the method of
     * the same name and parameters, and what it throws is thrown as it is.
     */
    public static <T> T forward(Class<T> api, Object target) {
        return api.cast(Proxy.newProxyInstance(api.getClassLoader(), new Class<?>[] {api},
                (proxy, method, args) -> {
                    try {
                        return target.getClass()
                                .getMethod(method.getName(), method.getParameterTypes())
                                .invoke(target, args);
                    } catch (InvocationTargetException e) {
                        throw e.getCause();
                    }
                }));
    }

    /** One way into the bridge and the monitor its upcall handlers take. */
    public record Client(Api api, Object monitor) {}

    /** The shots' images of the two cameras (and of those that replace them): NEF and TIFF. */
    static final int[] FIRST_SHOT = {4, 3001, 3, 0, 1};
    static final int[] SECOND_SHOT = {2, 4002, 4, 0, 1};
    public static final String SCENARIO = "camera 0x10 Nikon D90\nshot 4 3001 3 0 1\n"
            + "camera 0x22 Nikon D300\nshot 2 4002 4 0 1\n";
    static final int PENDING_PERCENT = 30;
    static final int PENDING_CALLS = 3;
    static final int REPLACE_ONE_IN = 1000;

    private static final int EXPOSURE_MODE = 0x8111;
    private static final int BUSY = -70;
    private static final long LIMIT_NANOS = 30_000_000_000L;

    /** A shooting call: its path, answer and the progress given on its thread. */
    static final class Shot {
        final String path;
        final boolean capture;
        volatile int result;
        // A camera was released or removed while the call ran: its picture may come, late, with
        // its progress no longer given.
        boolean cameraLost;
        final List<Integer> progress = new ArrayList<>();

        Shot(String path, boolean capture) {
            this.path = path;
            this.capture = capture;
        }
    }

    private static final ThreadLocal<Shot> CURRENT = new ThreadLocal<>();

    final long seed;
    final long nanos;
    private final Path dir;
    private final boolean progressPerShot;
    private List<Client> clients;
    private long module;
    private final List<Shot> shots = new ArrayList<>();
    private final Map<Thread, String> inFlight = new ConcurrentHashMap<>();
    private final Map<Thread, Long> since = new ConcurrentHashMap<>();
    private final AtomicLong[] cameras = {new AtomicLong(), new AtomicLong()};
    private final AtomicInteger names = new AtomicInteger();
    final AtomicInteger strayProgress = new AtomicInteger();
    final AtomicInteger outOfRange = new AtomicInteger();
    final AtomicInteger upcalls = new AtomicInteger();
    final AtomicInteger busy = new AtomicInteger();
    // Losses of a camera (a removal, or a selection again and the old handle's release) begun and
    // ended: a shot overlapped one when more had begun by its end than had ended by its start.
    private final AtomicInteger lossesBegun = new AtomicInteger();
    private final AtomicInteger lossesEnded = new AtomicInteger();

    /**
     * A soak on the module of these clients; with progressPerShot the progress of a shot comes on
     * the shooting thread (the JNI road) and is checked shot by shot.
     */
    public NikonSoakRun(Path dir, boolean progressPerShot) {
        this.dir = dir;
        this.progressPerShot = progressPerShot;
        String given = System.getenv("NIKON_SOAK_SEED");
        seed = given != null ? Long.parseLong(given) : System.nanoTime();
        String seconds = System.getenv("NIKON_SOAK_SECONDS");
        nanos = (long) (Double.parseDouble(seconds != null ? seconds : "3") * 1e9);
        System.out.println("Nikon soak seed " + seed + " (NIKON_SOAK_SEED=" + seed
                + " repeats it), " + nanos / 1_000_000 + " ms");
    }

    /** The seed for the module's own random answers. */
    int moduleSeed() {
        return (int) (seed ^ (seed >>> 32));
    }

    /** The scenario lines that make a helper's module answer and replace cameras at random. */
    public String randomScenario() {
        return "defer-random " + moduleSeed() + " " + PENDING_PERCENT + " " + PENDING_CALLS
                + "\nchurn " + moduleSeed() + " " + REPLACE_ONE_IN + "\n";
    }

    /** A camera-removed upcall. */
    public void removed() {
        lossesBegun.incrementAndGet();
        lossesEnded.incrementAndGet();
    }

    /** The camera handle now in a slot (0 or 1), for calls made from the upcall handlers. */
    long camera(int slot) {
        return cameras[slot].get();
    }

    /** A progress upcall: the current shot's on this thread, or only checked for its range. */
    public void progress(int percent) {
        upcalls.incrementAndGet();
        if (percent < 0 || percent > 100) {
            outOfRange.incrementAndGet();
        }
        if (!progressPerShot) {
            return;
        }
        Shot shot = CURRENT.get();
        if (shot == null) {
            strayProgress.incrementAndGet();
        } else {
            shot.progress.add(percent);
        }
    }

    /**
     * Runs the soak on the module through these clients and checks what it wrote; the cameras are
     * released at the end.
     */
    public void run(List<Client> clients, long module, int threads) throws Exception {
        this.clients = clients;
        this.module = module;
        for (int i = 0; i < 2; i++) {
            cameras[i].set(clients.get(0).api().selectCameraAtIndex(module, i));
        }
        ExecutorService pool = Executors.newFixedThreadPool(threads, r -> {
            Thread t = new Thread(r, "soak");
            t.setDaemon(true);
            return t;
        });
        List<Future<?>> work = new ArrayList<>();
        long end = System.nanoTime() + nanos;
        for (int t = 0; t < threads; t++) {
            Random random = new Random(seed * 31 + t);
            work.add(pool.submit(() -> {
                while (System.nanoTime() < end) {
                    step(random);
                }
                return null;
            }));
        }
        try {
            for (Future<?> f : work) {
                while (!f.isDone()) {
                    watch();
                    Thread.sleep(50);
                }
                f.get();
            }
        } finally {
            pool.shutdownNow();
        }
        for (AtomicLong camera : cameras) {
            clients.get(0).api().releaseCamera(camera.getAndSet(0));
        }
        check();
    }

    private void watch() {
        long now = System.nanoTime();
        for (Map.Entry<Thread, Long> e : since.entrySet()) {
            if (now - e.getValue() > LIMIT_NANOS) {
                String dump = "a call did not return: " + inFlight.get(e.getKey()) + " on "
                        + e.getKey() + " (seed " + seed + ")\n" + ThreadDump.allStacks();
                System.err.println(dump);
                fail(dump);
            }
        }
    }

    private interface Call {
        void run() throws Exception;
    }

    private void timed(String name, Call call) throws Exception {
        Thread me = Thread.currentThread();
        inFlight.put(me, name);
        since.put(me, System.nanoTime());
        try {
            call.run();
        } finally {
            since.remove(me);
            inFlight.remove(me);
        }
    }

    private void step(Random random) throws Exception {
        Client client = clients.get(random.nextInt(clients.size()));
        Api api = client.api();
        int slot = random.nextInt(2);
        long camera = cameras[slot].get();
        // A slot whose selection failed (its source still closing) is selected again first.
        int kind = camera == 0 ? 11 : random.nextInt(12);
        Call call;
        String name;
        if (kind < 3) {
            name = "CaptureImage";
            call = () -> shoot(api, camera, true);
        } else if (kind < 4) {
            name = "preCaptureImage, checkForImages";
            call = () -> shoot(api, camera, false);
        } else if (kind < 6) {
            name = "live view";
            call = () -> {
                api.SetLiveView(camera, random.nextInt(4) != 0);
                byte[] frame = api.getLiveViewImage(camera);
                if (frame != null && frame.length > 1) {
                    assertEquals((byte) 0xFF, frame[0]);
                    assertEquals((byte) 0xD8, frame[1]);
                }
                api.driveFocus(camera, random.nextInt(7) - 3);
            };
        } else if (kind < 8) {
            name = "settings";
            int choice = random.nextInt(4);
            call = () -> {
                api.GetSetting(camera, EXPOSURE_MODE);
                api.SetSetting(camera, EXPOSURE_MODE, choice);
                api.GetSettingOptions(camera, EXPOSURE_MODE);
            };
        } else if (kind < 11) {
            name = "battery";
            call = () -> {
                api.getBatteryLevel(camera);
                api.getBracketing(camera);
            };
        } else {
            name = "select and release";
            call = () -> {
                lossesBegun.incrementAndGet();
                long fresh = api.selectCameraAtIndex(module, slot);
                api.releaseCamera(cameras[slot].getAndSet(fresh));
                lossesEnded.incrementAndGet();
            };
        }
        if (random.nextInt(3) == 0) {
            timed(name + " inside the monitor", () -> {
                synchronized (client.monitor()) {
                    call.run();
                }
            });
        } else {
            timed(name, call);
        }
    }

    private void shoot(Api api, long camera, boolean capture) {
        Shot shot = new Shot(dir.resolve("s" + names.incrementAndGet()).toString(), capture);
        CURRENT.set(shot);
        int endedBefore = lossesEnded.get();
        try {
            if (capture) {
                shot.result = api.CaptureImage(camera, shot.path);
            } else {
                shot.result = api.preCaptureImage(camera, shot.path);
                if (shot.result == 0) {
                    shot.result = api.checkForImages(camera);
                }
            }
        } finally {
            CURRENT.remove();
        }
        shot.cameraLost = lossesBegun.get() != endedBefore;
        if (shot.result == BUSY) {
            busy.incrementAndGet();
        }
        synchronized (shots) {
            shots.add(shot);
        }
    }

    /** Byte i of the simulated camera's generated image of this type. */
    static byte[] generated(int fileType, int size) {
        byte[] bytes = new byte[size];
        for (int i = 0; i < size; i++) {
            bytes[i] = (byte) ((i * 7 + fileType) & 0xFF);
        }
        return bytes;
    }

    private void check() throws IOException {
        byte[] nef = generated(FIRST_SHOT[0], FIRST_SHOT[1]);
        byte[] tif = generated(SECOND_SHOT[0], SECOND_SHOT[1]);
        int written = 0;
        try (Stream<Path> files = Files.list(dir)) {
            for (Path file : (Iterable<Path>) files::iterator) {
                String name = file.getFileName().toString();
                if (name.endsWith(".nef")) {
                    assertArrayEquals(nef, Files.readAllBytes(file), name);
                } else if (name.endsWith(".tif")) {
                    assertArrayEquals(tif, Files.readAllBytes(file), name);
                } else {
                    fail("a file of no shot: " + name);
                }
                written++;
            }
        }
        int captured = 0;
        Map<Integer, Integer> answers = new java.util.TreeMap<>();
        for (Shot shot : shots) {
            answers.merge(shot.result, 1, Integer::sum);
            boolean hasNef = Files.exists(Path.of(shot.path + ".nef"));
            boolean hasTif = Files.exists(Path.of(shot.path + ".tif"));
            assertTrue(!(hasNef && hasTif), shot.path + ": pictures of two cameras");
            boolean hasFile = hasNef || hasTif;
            if (shot.capture && shot.result == 0 && hasFile) {
                captured++;
            }
            if (!progressPerShot || shot.progress.isEmpty()) {
                continue;
            }
            List<Integer> p = shot.progress;
            String what = shot.path + " answered " + shot.result + ", progress " + p;
            assertEquals(0, (int) p.get(0), what);
            for (int i = 1; i < p.size(); i++) {
                assertTrue(p.get(i) >= p.get(i - 1), what);
            }
            if (hasFile && !shot.cameraLost && (shot.result == 0 || shot.result == 1)) {
                assertEquals(100, (int) p.get(p.size() - 1), what);
            }
        }
        assertEquals(0, outOfRange.get(), "progress outside 0 to 100");
        assertEquals(0, strayProgress.get(), "progress outside its shot");
        System.out.println("Nikon soak: " + shots.size() + " shooting calls, " + captured
                + " shots written, " + written + " files, " + busy.get() + " answered busy, "
                + upcalls.get() + " progress upcalls; answers " + answers);
        assertTrue(captured > 0, "no shot was written");
    }
}
