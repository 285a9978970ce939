package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.brelon.sim.EdsdkSim;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer.OrderAnnotation;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

@TestMethodOrder(OrderAnnotation.class)
class CameraListTest {
    private static final CanonEdsWrapper canon = new CanonEdsWrapper();

    @BeforeAll
    static void start() throws Exception {
        CanonSdk.start(canon);
    }

    private static String[] names(int[] cameras) {
        String[] names = new String[cameras.length];
        for (int i = 0; i < cameras.length; i++) {
            names[i] = canon.GetCameraName(cameras[i]);
        }
        return names;
    }

    @Test
    @Order(1)
    void withoutAScenarioOneEos50DIsConnected() {
        int[] cameras = canon.GetCameraList();
        assertArrayEquals(new String[] {"Canon EOS 50D"}, names(cameras));
    }

    @Test
    void noCameraGivesAnEmptyArray() {
        EdsdkSim.reset();
        int[] cameras = canon.GetCameraList();
        assertNotNull(cameras);
        assertEquals(0, cameras.length);
    }

    @Test
    void twoCamerasInTheSdksOrderWithTheirNames() {
        EdsdkSim.reset();
        EdsdkSim.addCamera("Canon EOS 7D", 1);
        EdsdkSim.addCamera("Canon EOS 450D", 0);
        int[] cameras = canon.GetCameraList();
        assertEquals(2, cameras.length);
        assertNotEquals(0, cameras[0]);
        assertNotEquals(0, cameras[1]);
        assertNotEquals(cameras[0], cameras[1]);
        assertArrayEquals(new String[] {"Canon EOS 7D", "Canon EOS 450D"}, names(cameras));
    }

    @Test
    void everyListGivesNewReferencesToTheSameCameras() {
        EdsdkSim.reset();
        EdsdkSim.addCamera("Canon EOS 40D", 1);
        int[] first = canon.GetCameraList();
        int[] second = canon.GetCameraList();
        assertNotEquals(first[0], second[0]);
        assertArrayEquals(names(first), names(second));
    }

    @Test
    void cameraZeroAndReferencesNeverIssuedHaveNoName() {
        EdsdkSim.takeCallLog();
        assertNull(canon.GetCameraName(0));
        assertFalse(EdsdkSim.takeCallLog().contains("EdsGetDeviceInfo"), "camera 0 asks EDSDK nothing");
        assertNull(canon.GetCameraName(0x7FFF0000));
        assertNull(canon.GetCameraName(-1));
    }

    @Test
    void aFailedDeviceInformationReadGivesNoName() {
        EdsdkSim.reset();
        EdsdkSim.addCamera("Canon EOS 50D", 1);
        int[] cameras = canon.GetCameraList();
        EdsdkSim.fail("EdsGetDeviceInfo", 0, 0xC1, 1);
        assertNull(canon.GetCameraName(cameras[0]));
        assertEquals("Canon EOS 50D", canon.GetCameraName(cameras[0]));
    }

    @Test
    void aFailedListGivesNullAndAFailedChildGivesZero() {
        EdsdkSim.reset();
        EdsdkSim.addCamera("Canon EOS 50D", 1);
        EdsdkSim.addCamera("Canon EOS 7D", 1);
        EdsdkSim.fail("EdsGetCameraList", 0, 0x02, 1);
        assertNull(canon.GetCameraList());
        EdsdkSim.fail("EdsGetChildAtIndex", 0, 0x02, 1);
        int[] cameras = canon.GetCameraList();
        assertEquals(2, cameras.length);
        assertEquals(0, cameras[0]);
        assertEquals("Canon EOS 7D", canon.GetCameraName(cameras[1]));
    }

    @Test
    void listingLeavesNoListObjectBehind() {
        EdsdkSim.reset();
        EdsdkSim.addCamera("Canon EOS 50D", 1);
        int before = EdsdkSim.liveObjectCount();
        canon.GetCameraList();
        assertEquals(before, EdsdkSim.liveObjectCount());
    }
}
