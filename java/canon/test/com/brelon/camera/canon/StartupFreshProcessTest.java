package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import org.junit.jupiter.api.MethodOrderer.OrderAnnotation;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * The SDK's start-up flag lives as long as the process, so these steps run in order in a JVM of
 * their own: before any start, a start whose thread cannot be created, then a real start.
 */
@TestMethodOrder(OrderAnnotation.class)
class StartupFreshProcessTest {
    private static final CanonEdsWrapper canon = new CanonEdsWrapper();

    @Test
    @Order(1)
    void terminateBeforeInitializeAnswersZero() {
        LogCapture.install();
        LogCapture.take();
        assertEquals(0, canon.TerminateSDK());
        assertEquals(java.util.List.of("CanonEds: TerminateSDK 0"), LogCapture.take());
        assertFalse(EdsdkSim.takeCallLog().contains("EdsTerminateSDK"));
    }

    @Test
    @Order(2)
    void listBeforeInitializeIsNull() {
        assertEquals(null, canon.GetCameraList());
    }

    @Test
    @Order(3)
    void initializeAnswersZeroWithoutWaitingWhenTheThreadCannotBeCreated() {
        EdsdkSim.failTaskCreation(1);
        long start = System.nanoTime();
        assertEquals(0, canon.InitializeSDK());
        long millis = (System.nanoTime() - start) / 1_000_000;
        // The wait for the thread would take 10 s; without a thread there is none.
        assertTrue(millis < 5000, "InitializeSDK waited " + millis + " ms");
        assertTrue(LogCapture.take().contains("CanonEds: Creating thread -29294"));

        EdsdkSim.takeCallLog();
        int[] cameras = canon.GetCameraList();
        assertNotNull(cameras, "the flag is set, so the list calls EDSDK");
        assertTrue(EdsdkSim.takeCallLog().contains("EdsGetCameraList"));
        assertFalse(EdsdkSim.takeCallLog().contains("EdsInitializeSDK"));
    }

    @Test
    @Order(4)
    void aLaterInitializeStartsTheSdkThread() throws Exception {
        assertEquals(0, canon.InitializeSDK());
        assertTrue(LogCapture.await("CanonEds: Initialized EDSDK 0", 10_000));
        assertTrue(LogCapture.messages().contains("CanonEds: Creating thread 0"));
    }

    @Test
    @Order(5)
    void terminateAfterStartEndsTheSdk() {
        LogCapture.take();
        assertEquals(0, canon.TerminateSDK());
        assertEquals(java.util.List.of("CanonEds: TerminateSDK 1"), LogCapture.take());
        assertTrue(EdsdkSim.takeCallLog().contains("EdsTerminateSDK"));
        assertNotNull(canon.GetCameraList(), "the flag stays set after TerminateSDK");
    }
}
