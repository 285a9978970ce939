package com.brelon.camhelper;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.brelon.sim.MaidSim;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Two connections of a CamHelper process shoot on one camera at once, each to its own paths (the
 * application's timed shot beside another shot): the shots take turns (a shot while the other
 * connection's shoots answers -70 at once and is tried again), and every file is written once with
 * a picture of its own.
 */
class NikonShotTurnsTest {
    private static final int TYPE0001 = 8;
    private static final int ROUNDS = 12;

    @TempDir
    Path dir;

    @Test
    void twoConnectionsShootingOnOneCameraEachGetTheirOwnFiles() throws Exception {
        Path scenario = Files.writeString(dir.resolve("turns.scenario"),
                "camera 0x10 Nikon D90\nshot 1 0 4\n");
        Road.CamHelper.Launched helper =
                Road.CamHelper.launch(Map.of("MAID_SIM_SCENARIO", scenario.toString()));
        ExecutorService pool = Executors.newFixedThreadPool(2, r -> {
            Thread t = new Thread(r);
            t.setDaemon(true);
            return t;
        });
        try (NikonWireClient first = new NikonWireClient(helper.port());
                NikonWireClient second = new NikonWireClient(helper.port())) {
            long module = first.InitializeSDK(MaidSim.moduleFolder(), TYPE0001);
            assertNotEquals(0, module);
            long camera = first.selectCameraAtIndex(module, 0);
            assertNotEquals(0, camera);
            List<Future<?>> work = new ArrayList<>();
            for (NikonWireClient client : List.of(first, second)) {
                String name = client == first ? "a" : "b";
                work.add(pool.submit(() -> {
                    for (int i = 0; i < ROUNDS; i++) {
                        int result;
                        while ((result = client.CaptureImage(camera,
                                        dir.resolve(name + i).toString())) == -70) {
                            Thread.sleep(1);
                        }
                        assertEquals(0, result);
                    }
                    return null;
                }));
            }
            for (Future<?> f : work) {
                f.get(60, TimeUnit.SECONDS);
            }
            Set<ByteBuffer> pictures = new HashSet<>();
            for (String name : List.of("a", "b")) {
                for (int i = 0; i < ROUNDS; i++) {
                    byte[] picture = Files.readAllBytes(dir.resolve(name + i + ".jpg"));
                    assertEquals((byte) 0xFF, picture[0]);
                    assertEquals((byte) 0xD8, picture[1]);
                    pictures.add(ByteBuffer.wrap(picture));
                }
            }
            assertEquals(2 * ROUNDS, pictures.size(), "no picture written twice");
            first.releaseCamera(camera);
            assertEquals(0, first.TerminateSDK(module));
        } finally {
            pool.shutdownNow();
            assertEquals(0, Road.CamHelper.endThroughLifeline(helper.process(), helper.port()));
        }
    }
}
