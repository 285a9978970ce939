package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The camera an application finds when no scenario is given, left as it is (no reset): its
 * settings come with their option lists, and it refuses a value outside them.
 */
class DefaultCameraSettingsTest {
    private static final CanonEdsWrapper canon = new CanonEdsWrapper();
    private static final int TV = 0x406;
    private static final int AV = 0x405;
    private static final int ISO = 0x402;

    private static int session;

    @BeforeAll
    static void open() throws Exception {
        CanonSdk.start(canon);
        int[] cameras = canon.GetCameraList();
        assertEquals(1, cameras.length);
        session = canon.DoOpenSession(cameras[0]);
        assertNotEquals(0, session);
    }

    @AfterAll
    static void close() {
        canon.CloseSession(session);
    }

    /** Whole stops from first to last (eighths of a stop apart) with the thirds between them. */
    private static int[] thirdStops(int first, int last) {
        int[] values = new int[(last - first) / 8 * 3 + 1];
        int n = 0;
        for (int stop = first; stop < last; stop += 8) {
            values[n++] = stop;
            values[n++] = stop + 3;
            values[n++] = stop + 5;
        }
        values[n] = last;
        return values;
    }

    @Test
    void tvAvAndIsoListTheirValuesAndTheCurrentOneIsAmongThem() {
        int[] tv = canon.GetSettingOptions(session, TV);
        assertArrayEquals(thirdStops(0x10, 0xA0), tv, "30\" to 1/8000 in thirds");
        int[] av = canon.GetSettingOptions(session, AV);
        assertArrayEquals(thirdStops(0x20, 0x50), av, "f/2.8 to f/22 in thirds");
        int[] iso = canon.GetSettingOptions(session, ISO);
        assertEquals(0, iso[0], "auto first");
        assertArrayEquals(thirdStops(0x48, 0x70), Arrays.copyOfRange(iso, 1, iso.length),
                "ISO 100 to 3200 in thirds");

        assertEquals(0x60, canon.GetSetting(session, TV));
        assertEquals(0x30, canon.GetSetting(session, AV));
        assertEquals(0x48, canon.GetSetting(session, ISO));
    }

    @Test
    void aValueOutsideTheListIsRefusedAndReported() {
        LogCapture.take();
        EdsdkSim.takeCallLog();
        int before = canon.GetSetting(session, ISO);
        assertFalse(canon.SetSetting(session, ISO, 0x49), "not a third stop");
        List<String> log = LogCapture.take();
        assertTrue(log.contains("CanonEds: Error setting property id=402, error=96"), log.toString());
        assertEquals(1, EdsdkSim.takeCallLog().lines()
                .filter(l -> l.startsWith("EdsSetPropertyData 1 0x402")).count(),
                "a refusal is not a busy camera: written once");
        assertEquals(before, canon.GetSetting(session, ISO));

        assertTrue(canon.SetSetting(session, ISO, 0x4B));
        assertEquals(0x4B, canon.GetSetting(session, ISO));
        assertTrue(canon.SetSetting(session, ISO, before), "the camera as the other test finds it");
    }
}
