package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.brelon.sim.MaidSim;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/** What the live-view and settings tests share: a Nikon D90 on a fresh module, selected. */
abstract class SelectedCamera {
    static final int SOURCE = 0x1001;

    final NikonMaid nikon = newNikon();
    long module;
    long camera;

    @BeforeEach
    void start() {
        MaidSim.reset();
        MaidSim.addCamera(0x10, "Nikon D90");
        module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module);
        camera = nikon.selectCameraAtIndex(module, 0);
        assertNotEquals(0, camera);
        MaidSim.takeCallLog();
    }

    /** The object the module is started with; a test may record its upcalls. */
    NikonMaid newNikon() {
        return new NikonMaid();
    }

    /** The handles that find no live camera: 0, an inert one (its camera selected again), one never issued. */
    long[] handlesOfNoCamera() {
        long first = camera;
        camera = nikon.selectCameraAtIndex(module, 0);
        inert = first;
        MaidSim.takeCallLog();
        return new long[] {0, first, camera + 1000};
    }

    private long inert;

    @AfterEach
    void close() {
        nikon.releaseCamera(inert);
        nikon.releaseCamera(camera);
        assertEquals(0, nikon.TerminateSDK(module));
        assertEquals(0, MaidSim.openCount(), "every test closes what it opened");
    }
}
