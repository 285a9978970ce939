package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.MaidSim;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.List;
import org.junit.jupiter.api.Test;

/** Settings, their option texts, the battery level and bracketing of a selected camera. */
class SettingsTest extends SelectedCamera {
    static final int EXPOSURE_MODE = 0x8111;
    static final int ENUM_OPS = 2 | 4 | 8;

    /** An enum capability of the camera with these elements, and the bridge told of it. */
    private void setEnum(int id, int arrayType, byte[] elements, int count, int bytes) {
        MaidSim.setCapability(SOURCE, 0, 0, id, MaidSim.CAPTYPE_ENUM, ENUM_OPS, 0, "");
        MaidSim.setElements(SOURCE, 0, 0, id, elements, count, bytes);
        MaidSim.setArrayType(SOURCE, 0, 0, id, arrayType);
        MaidSim.raiseEvent(SOURCE, 0, 0, 4, 0);
        MaidSim.defer(MaidSim.CAP_GET, 1); // the notice arrives during the wait
        nikon.getCameraCount(module);
        MaidSim.defer(MaidSim.CAP_GET, 0);
    }

    @Test
    void theDefaultCamerasExposureMode() {
        assertEquals(0, nikon.GetSetting(camera, EXPOSURE_MODE));
        assertArrayEquals(new String[] {"Program", "Aperture", "Speed", "Manual"},
                          nikon.GetSettingOptions(camera, EXPOSURE_MODE));
        nikon.SetSetting(camera, EXPOSURE_MODE, 3);
        assertEquals(3, nikon.GetSetting(camera, EXPOSURE_MODE));
        assertArrayEquals(new String[] {"4288x2848", "3216x2136", "2144x1424"},
                          nikon.GetSettingOptions(camera, MaidSim.CAP_IMAGE_SIZE));
    }

    @Test
    void packedStrings() {
        setEnum(0x9001, MaidSim.ARRAY_PACKED_STRING, new byte[] {'A', 0, 'B', 'B', 0}, 5, 1);
        assertArrayEquals(new String[] {"A", "BB"}, nikon.GetSettingOptions(camera, 0x9001));
    }

    @Test
    void unsignedEnumTextsFromTheTable() throws Exception {
        List<TableFiles.EnumTexts> enums = TableFiles.enums();
        assertFalse(enums.isEmpty());
        for (TableFiles.EnumTexts e : enums) {
            ByteBuffer elements = ByteBuffer.allocate(4 * e.values().size()).order(ByteOrder.nativeOrder());
            for (int value : e.values()) {
                elements.putInt(value);
            }
            setEnum(e.capability(), MaidSim.ARRAY_UNSIGNED, elements.array(), e.values().size(), 4);
            assertArrayEquals(e.texts().toArray(new String[0]),
                              nikon.GetSettingOptions(camera, e.capability()),
                              "capability 0x" + Integer.toHexString(e.capability()));
        }
    }

    @Test
    void listsThatCannotBeRead() {
        assertEquals(-1, nikon.GetSetting(camera, 0x9999));
        assertNull(nikon.GetSettingOptions(camera, 0x9999));
        setEnum(0x9008, 8, new byte[8], 2, 4);
        assertArrayEquals(new String[0], nikon.GetSettingOptions(camera, 0x9008));
    }

    @Test
    void batteryAndBracketing() {
        assertEquals(87, nikon.getBatteryLevel(camera));
        MaidSim.setCapability(SOURCE, 0, 0, 0x81AF, MaidSim.CAPTYPE_BOOLEAN, 2 | 4, 1, "");
        MaidSim.setCapability(SOURCE, 0, 0, 0x81B3, MaidSim.CAPTYPE_UNSIGNED, 2, 3, "");
        assertTrue(nikon.getBracketing(camera));
        assertEquals(0, MaidSim.capabilityValue(SOURCE, 0, 0, 0x81AF), "switched off");
        MaidSim.setCapability(SOURCE, 0, 0, 0x81B3, MaidSim.CAPTYPE_UNSIGNED, 2, 0, "");
        assertFalse(nikon.getBracketing(camera));
    }

    @Test
    void neutralAnswersForCamerasThatAreNotThere() {
        for (long handle : handlesOfNoCamera()) {
            assertEquals(0, nikon.GetSetting(handle, EXPOSURE_MODE));
            nikon.SetSetting(handle, EXPOSURE_MODE, 1);
            assertNull(nikon.GetSettingOptions(handle, EXPOSURE_MODE));
            assertEquals(0, nikon.getBatteryLevel(handle));
            assertFalse(nikon.getBracketing(handle));
        }
        assertEquals("", MaidSim.takeCallLog());
    }
}
