package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.brelon.sim.MaidSim;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/** Natives called from several threads at once, while cameras are released and the module closes. */
class ConcurrencyTest {
    private final NikonMaid nikon = new NikonMaid();
    private final AtomicLong module = new AtomicLong();

    @Test
    void camerasSelectedAndReleasedWhileTheModuleClosesAndRestarts() throws Exception {
        MaidSim.reset();
        for (int i = 0; i < 3; i++) {
            MaidSim.addCamera(0x10 + i, "Nikon");
        }
        module.set(nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001));
        assertNotEquals(0, module.get());
        ExecutorService pool = Executors.newFixedThreadPool(6);
        List<AtomicLong> shared = List.of(new AtomicLong(), new AtomicLong(), new AtomicLong());
        for (int round = 0; round < 20; round++) {
            List<Future<?>> work = new ArrayList<>();
            for (int t = 0; t < 5; t++) {
                int index = t % 3;
                work.add(pool.submit(() -> {
                    for (int i = 0; i < 20; i++) {
                        long m = module.get();
                        long camera = nikon.selectCameraAtIndex(m, index);
                        nikon.getCameraTypeAtIndex(m, (index + 1) % 3);
                        nikon.getCameraCount(m);
                        // Another thread's camera, released here or by its owner, whichever is first.
                        nikon.releaseCamera(shared.get(index).getAndSet(camera));
                    }
                }));
            }
            work.add(pool.submit(() -> {
                long m = module.get();
                assertEquals(0, nikon.TerminateSDK(m));
                module.set(nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001));
                nikon.TerminateSDK(m);
            }));
            for (Future<?> f : work) {
                f.get();
            }
        }
        pool.shutdown();
        for (AtomicLong camera : shared) {
            nikon.releaseCamera(camera.get());
        }
        assertEquals(0, nikon.TerminateSDK(module.get()));
        assertEquals(0, MaidSim.openCount());
    }
}
