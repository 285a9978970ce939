package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.MaidSim;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Several threads on the cameras of one module: shots on one camera take turns (a shot on a camera
 * another call shoots on answers -70 at once), a file that cannot be written shifts no later shot, and a command that never completes on one camera holds up
 * no other camera, nor that camera's release or the module's close.
 */
class ShotTurnsTest extends SelectedCamera {
    private static final int JPEG = 1;
    private static final int BUSY = -70;
    private static final long LIMIT_SECONDS = 30;

    static final class Removals extends NikonMaid {
        final AtomicInteger removed = new AtomicInteger();

        @Override
        public void cameraRemovedCallback() {
            removed.incrementAndGet();
        }
    }

    private final ExecutorService pool = Fixtures.daemons();

    @TempDir
    Path dir;

    @Override
    NikonMaid newNikon() {
        return new Removals();
    }

    @AfterEach
    void stop() {
        pool.shutdownNow();
        assertEquals(0, MaidSim.pendingCount());
    }

    private static <T> T within(Future<T> result) throws Exception {
        return result.get(LIMIT_SECONDS, TimeUnit.SECONDS);
    }

    private String path(String name) {
        return dir.resolve(name).toString();
    }

    /** Byte i of the simulated camera's generated image of this type. */
    private static byte[] generated(int fileType, int size) {
        byte[] bytes = new byte[size];
        for (int i = 0; i < size; i++) {
            bytes[i] = (byte) ((i * 7 + fileType) & 0xFF);
        }
        return bytes;
    }

    /** Shoots until the camera is free for it: -70 while another call shoots on it. */
    private int shoot(String name) throws InterruptedException {
        int result;
        while ((result = nikon.CaptureImage(camera, path(name))) == BUSY) {
            Thread.sleep(1);
        }
        return result;
    }

    @Test
    void twoThreadsShootingOnOneCameraEachGetTheirOwnFiles() throws Exception {
        int rounds = 15;
        List<Future<?>> work = new ArrayList<>();
        for (String name : List.of("a", "b")) {
            work.add(pool.submit(() -> {
                for (int i = 0; i < rounds; i++) {
                    assertEquals(0, shoot(name + i));
                }
                return null;
            }));
        }
        // Announced paths and image checks beside the shots move no shot's file.
        work.add(pool.submit(() -> {
            for (int i = 0; i < rounds * 4; i++) {
                int announced = nikon.preCaptureImage(camera, path("announced"));
                assertTrue(announced == 0 || announced == BUSY, "announced " + announced);
                int checked = nikon.checkForImages(camera);
                assertTrue(checked >= 0 || checked == BUSY, "checked " + checked);
            }
            return null;
        }));
        for (Future<?> f : work) {
            within(f);
        }
        Set<ByteBuffer> pictures = new HashSet<>();
        for (String name : List.of("a", "b")) {
            for (int i = 0; i < rounds; i++) {
                byte[] picture = Files.readAllBytes(dir.resolve(name + i + ".jpg"));
                assertEquals((byte) 0xFF, picture[0]);
                assertEquals((byte) 0xD8, picture[1]);
                pictures.add(ByteBuffer.wrap(picture));
            }
        }
        assertEquals(2 * rounds, pictures.size(), "no picture written twice");
    }

    @Test
    void aFileThatCannotBeWrittenShiftsNoLaterShot() throws Exception {
        Path plain = Files.writeString(dir.resolve("plain"), "a regular file");
        Files.createDirectories(dir.resolve("taken.jpg"));
        String[] unwritable = {
            path("missing/f"), // a folder that is missing
            plain.resolve("f").toString(), // a folder that is a regular file
            path("taken"), // a folder where the file should be
        };
        int size = 2000;
        for (String base : unwritable) {
            MaidSim.setShotImages(SOURCE, new int[] {JPEG, ++size, 3, 0, 1});
            assertEquals(-60, nikon.CaptureImage(camera, base), base);
            assertFalse(Files.isRegularFile(Path.of(base + ".jpg")), base);
            int good = ++size;
            MaidSim.setShotImages(SOURCE, new int[] {JPEG, good, 3, 0, 1});
            assertEquals(0, nikon.CaptureImage(camera, path("good" + good)));
            assertArrayEquals(generated(JPEG, good),
                    Files.readAllBytes(dir.resolve("good" + good + ".jpg")), base);
        }
        assertEquals(0, nikon.checkForImages(camera), "nothing is left in the camera");
    }

    @Test
    void aStuckCommandHoldsUpNoOtherCamera() throws Exception {
        MaidSim.addCamera(0x22, "Nikon D300");
        assertEquals(0, nikon.preCaptureImage(camera, path("x"))); // the module tells of it
        long other = nikon.selectCameraAtIndex(module, 1);
        assertNotEquals(0, other);
        assertTrue(nikon.SetLiveView(other, true));
        try {
            MaidSim.deferOn(SOURCE, MaidSim.CAP_GET, -1);
            Future<Integer> stuck = pool.submit(() -> nikon.getBatteryLevel(camera));
            while (MaidSim.pendingCount() == 0) {
                Thread.sleep(1);
            }
            for (int i = 0; i < 10; i++) {
                assertNotNull(within(pool.submit(() -> nikon.getLiveViewImage(other))));
            }
            assertFalse(stuck.isDone());
            within(pool.submit(() -> nikon.releaseCamera(camera)));
            assertEquals(-1, (int) within(stuck), "the wait ends with the release");
            MaidSim.deferOn(SOURCE, MaidSim.CAP_GET, 0);
            assertFalse(MaidSim.isOpen(SOURCE, 0, 0));

            // Stuck again, and the camera removed.
            camera = nikon.selectCameraAtIndex(module, 0);
            MaidSim.deferOn(SOURCE, MaidSim.CAP_GET, -1);
            stuck = pool.submit(() -> nikon.getBatteryLevel(camera));
            while (MaidSim.pendingCount() == 0) {
                Thread.sleep(1);
            }
            MaidSim.removeCamera(SOURCE);
            within(stuck);
            assertEquals(1, ((Removals) nikon).removed.get());
            assertEquals(0, nikon.getBatteryLevel(camera), "gone");
            MaidSim.deferOn(SOURCE, MaidSim.CAP_GET, 0);

            // Stuck on the other camera, and the module closed.
            MaidSim.deferOn(0x1002, MaidSim.CAP_GET, -1);
            stuck = pool.submit(() -> nikon.getBatteryLevel(other));
            while (MaidSim.pendingCount() == 0) {
                Thread.sleep(1);
            }
            assertEquals(0, (int) within(pool.submit(() -> nikon.TerminateSDK(module))));
            within(stuck);
            assertEquals(0, MaidSim.openCount());
        } finally {
            nikon.releaseCamera(other);
        }
    }
}
