package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.brelon.sim.MaidSim;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Handler;
import java.util.logging.Logger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The soak of libMaidLink: every upcall handler (progress, camera removed, the Java logger's
 * handler) synchronized on the NikonMaid object, some progress handlers calling the bridge again.
 */
class SoakTest {
    @TempDir
    Path dir;

    static final class Handlers extends NikonMaid {
        NikonSoakRun soak;
        final AtomicInteger removed = new AtomicInteger();
        private int calls;

        @Override
        public synchronized boolean progressCallback(int percent) {
            soak.progress(percent);
            if (++calls % 3 == 0) {
                getBatteryLevel(soak.camera(calls % 2)); // a window asking the camera again
            }
            return false;
        }

        @Override
        public synchronized void cameraRemovedCallback() {
            removed.incrementAndGet();
            soak.removed();
        }
    }

    @Test
    void randomNativesFromSeveralThreadsWithSynchronizedHandlers() throws Exception {
        MaidSim.reset();
        int first = MaidSim.addCamera(0x10, "Nikon D90");
        int second = MaidSim.addCamera(0x22, "Nikon D300");
        MaidSim.setShotImages(first, NikonSoakRun.FIRST_SHOT);
        MaidSim.setShotImages(second, NikonSoakRun.SECOND_SHOT);
        Handlers nikon = new Handlers();
        nikon.soak = new NikonSoakRun(dir, true);
        AtomicInteger lines = new AtomicInteger();
        Handler logged = Fixtures.synchronizedHandler(nikon, lines::incrementAndGet);
        Logger.getLogger("Fennor").addHandler(logged);
        long module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module);
        MaidSim.deferAtRandom(nikon.soak.moduleSeed(), NikonSoakRun.PENDING_PERCENT,
                NikonSoakRun.PENDING_CALLS);
        MaidSim.churn(nikon.soak.moduleSeed(), NikonSoakRun.REPLACE_ONE_IN);
        try {
            nikon.soak.run(List.of(new NikonSoakRun.Client(NikonSoakRun.forward(nikon), nikon)), module,
                    5);
        } finally {
            MaidSim.deferAtRandom(0, 0, 0);
            MaidSim.churn(0, 0);
            Logger.getLogger("Fennor").removeHandler(logged);
        }
        System.out.println("cameras removed " + nikon.removed.get() + ", lines " + lines.get());
        nikon.TerminateSDK(module);
    }
}
