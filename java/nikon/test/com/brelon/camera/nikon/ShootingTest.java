package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.brelon.camera.nikon.ShotTable.Shot;
import com.brelon.sim.MaidSim;
import com.brelon.test.LogCapture;
import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Shots and image downloads through libMaidLink, with progress passed up to Java. */
class ShootingTest {
    static final int SOURCE = 0x1001;

    /** Records the percents; optionally notes whether a file existed at each, or throws. */
    static final class Recording extends NikonMaid {
        final List<Integer> percents = Collections.synchronizedList(new ArrayList<>());
        final List<Boolean> existed = Collections.synchronizedList(new ArrayList<>());
        final AtomicInteger removed = new AtomicInteger();
        volatile Path watched;
        volatile boolean fail;

        @Override
        public boolean progressCallback(int percent) {
            percents.add(percent);
            if (watched != null) {
                existed.add(Files.exists(watched));
            }
            if (fail) {
                throw new IllegalStateException("progress refused");
            }
            return true;
        }

        @Override
        public void cameraRemovedCallback() {
            removed.incrementAndGet();
        }

        List<Integer> take() {
            synchronized (percents) {
                List<Integer> copy = new ArrayList<>(percents);
                percents.clear();
                return copy;
            }
        }
    }

    private final Recording nikon = new Recording();
    private long module;
    private long camera;
    private Path folder;

    @BeforeEach
    void start() throws Exception {
        LogCapture.install();
        MaidSim.reset();
        MaidSim.addCamera(0x10, "Nikon D90");
        module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module);
        camera = nikon.selectCameraAtIndex(module, 0);
        assertNotEquals(0, camera);
        folder = Files.createTempDirectory("nikon-shots");
        nikon.take();
    }

    @AfterEach
    void close() throws Exception {
        nikon.releaseCamera(camera);
        assertEquals(0, nikon.TerminateSDK(module));
        assertEquals(0, MaidSim.openCount(), "every test closes what it opened");
        assertEquals(0, MaidSim.pendingCount(), "no completion is still owed");
        try (var files = Files.walk(folder)) {
            files.sorted(Collections.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }

    private void checkFiles(Shot shot, String base) throws Exception {
        ShotTable.assertFiles(shot, base);
        for (String[] file : shot.files()) {
            Files.delete(Path.of(base + file[0]));
        }
        try (var left = Files.list(folder)) {
            assertEquals(0, left.count(), shot.name() + ": no other file");
        }
        assertEquals(2, MaidSim.openCount(), shot.name() + ": downloaded items leave the tree");
    }

    @Test
    void theShotTable() throws Exception {
        String base = folder.resolve("shot").toString();
        for (Shot shot : ShotTable.read()) {
            MaidSim.setShotImages(SOURCE, shot.images());
            assertEquals(0, nikon.CaptureImage(camera, base), shot.name());
            assertEquals(shot.progress(), nikon.take(), shot.name());
            checkFiles(shot, base);

            MaidSim.takeShot(SOURCE);
            assertEquals(0, nikon.preCaptureImage(camera, base));
            assertEquals(0, nikon.preCaptureImage(camera, base));
            assertEquals(shot.count(), nikon.checkForImages(camera), shot.name());
            checkFiles(shot, base);
            nikon.take();
        }
    }

    @Test
    void pathsUpTo1013ModifiedUtf8Bytes() throws Exception {
        MaidSim.setShotImages(SOURCE, new int[] {0x101, 10, 1, 0, 1});
        // "é" is two bytes in modified UTF-8; "\0" too.
        String dir = folder.toString() + "/";
        String name = "é\0" + "a".repeat(1013 - 4 - dir.length());
        String accepted = dir + name;
        assertEquals(-2, nikon.preCaptureImage(camera, accepted + "b"));
        assertEquals(-2, nikon.CaptureImage(camera, accepted + "b"));
        assertEquals(-2, nikon.CaptureImage(camera, null));
        assertEquals(0, nikon.preCaptureImage(camera, accepted));
        assertEquals(0, nikon.CaptureImage(camera, dir + "short"));
        assertEquals(10, Files.size(Path.of(dir + "short.ndf")));
        assertEquals(-2, nikon.preCaptureImage(camera, accepted + "b"));
        MaidSim.takeShot(SOURCE);
        assertEquals(0, nikon.preCaptureImage(camera, dir + "short2"));
        assertEquals(-2, nikon.preCaptureImage(camera, accepted + "b"), "refused: the path stays");
        assertEquals(0, nikon.preCaptureImage(camera, dir + "short2"));
        assertEquals(-2, nikon.preCaptureImage(camera, accepted + "b"));
        assertEquals(1, nikon.checkForImages(camera));
        assertTrue(Files.exists(Path.of(dir + "short2.ndf")));
    }

    @Test
    void handlesThatAreNotLiveAnswer0() {
        for (long handle : new long[] {0, camera + 1000}) {
            assertEquals(0, nikon.CaptureImage(handle, "/tmp/x"));
            assertEquals(0, nikon.preCaptureImage(handle, "/tmp/x"));
            assertEquals(0, nikon.checkForImages(handle));
        }
        assertEquals(0, nikon.checkForImages(camera), "no new item");
        assertEquals(List.of(), nikon.take());
    }

    @Test
    void anImageInManyPiecesIsWrittenOnceAfterTheLast() throws Exception {
        Path file = folder.resolve("once.nef");
        MaidSim.setShotImages(SOURCE, new int[] {4, 100000, 37, 0, 1});
        nikon.watched = file;
        assertEquals(0, nikon.CaptureImage(camera, folder.resolve("once").toString()));
        List<Integer> percents = nikon.take();
        assertEquals(40, percents.size());
        assertEquals(100, percents.get(39));
        assertFalse(nikon.existed.subList(0, 39).contains(true), "no file before the last piece");
        assertTrue(nikon.existed.get(39));
        assertArrayEquals(ShotTable.generated(4, 100000), Files.readAllBytes(file));
    }

    @Test
    void aProgressCallbackThatThrowsChangesNothing() throws Exception {
        nikon.fail = true;
        assertEquals(0, nikon.CaptureImage(camera, folder.resolve("t").toString()));
        assertNotNull(ImageIO.read(folder.resolve("t.jpg").toFile()));
        assertEquals(7, nikon.take().size());
    }

    @Test
    void aCameraRemovedWhileCaptureImageWaitsEndsIt() throws Exception {
        MaidSim.setShotImages(SOURCE, new int[0]);
        Thread remover = new Thread(() -> {
            try {
                Thread.sleep(100);
            } catch (InterruptedException e) {
                return;
            }
            MaidSim.removeCamera(SOURCE);
        });
        remover.start();
        assertEquals(0, nikon.CaptureImage(camera, folder.resolve("w").toString()));
        remover.join();
        assertEquals(1, nikon.removed.get());
    }

    /**
     * The module would not give the image's capability list when the image was opened (its count,
     * or its entries): the shot still downloads it, where it used to poll for ever.
     */
    @Test
    void anImageWhoseCapabilitiesCouldNotBeReadWhenOpenedIsStillDownloaded() throws Exception {
        assertEquals(0, nikon.CaptureImage(camera, folder.resolve("plain").toString()));
        List<Integer> plain = nikon.take();
        for (int command : new int[] {MaidSim.GET_CAP_COUNT, MaidSim.GET_CAP_INFO}) {
            MaidSim.fail(command, MaidSim.DATA, -5, 1);
            String base = folder.resolve("c" + command).toString();
            AtomicInteger result = new AtomicInteger(99);
            Thread shooter = new Thread(() -> result.set(nikon.CaptureImage(camera, base)));
            shooter.start();
            shooter.join(30000);
            if (shooter.isAlive()) {
                nikon.releaseCamera(camera); // ends the wait
                shooter.join();
                fail("command " + command + ": the capture did not return");
            }
            assertEquals(0, result.get(), "command " + command);
            assertNotNull(ImageIO.read(new File(base + ".jpg")), "command " + command);
            assertEquals(plain, nikon.take(), "command " + command + ": the progress of a shot");
        }
    }

    /** Release or removal while a capture waits or an image arrives in pieces; many times. */
    @Test
    void releaseOrRemovalWhileACaptureWaitsOrAnImageArrives() throws Exception {
        for (int round = 0; round < 16; round++) {
            boolean slowImage = round % 2 == 1;
            boolean removal = round % 3 == 0;
            MaidSim.setShotImages(SOURCE, slowImage ? new int[] {4, 50000, 12, 0, 1} : new int[0]);
            long shot = camera;
            String path = folder.resolve("r" + round).toString();
            AtomicInteger result = new AtomicInteger(99);
            Thread shooter = new Thread(() -> result.set(nikon.CaptureImage(shot, path)));
            shooter.start();
            Thread.sleep(5 + 7 * (round % 5));
            if (removal) {
                MaidSim.removeCamera(SOURCE);
            } else {
                nikon.releaseCamera(camera);
            }
            shooter.join(30000);
            assertFalse(shooter.isAlive(), "round " + round + ": the capture returned");
            int r = result.get();
            assertTrue(r == 0 || (removal && (r == -3 || r == -31)), "round " + round + ": " + r);
            nikon.releaseCamera(camera);
            MaidSim.reset();
            MaidSim.addCamera(0x10, "Nikon D90");
            camera = nikon.selectCameraAtIndex(module, 0);
            assertNotEquals(0, camera);
        }
    }
}
