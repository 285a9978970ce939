package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

class SettingsTest {
    private static final RecordingWrapper canon = new RecordingWrapper();
    private static final int TV = 0x406;
    private static final int DOF_PREVIEW = 0x504;
    private static final int ISO = 0x402;
    private static final int QUALITY = 0x100;

    private int session;

    @BeforeAll
    static void start() throws Exception {
        CanonSdk.start(canon);
    }

    private void open(String model, int subtype) {
        session = CanonSdk.openOnly(canon, model, subtype);
    }

    @AfterEach
    void close() {
        canon.CloseSession(session);
    }

    private static long writes(String calls, String what) {
        return calls.lines().filter(l -> l.startsWith("EdsSetPropertyData 1 " + what)).count();
    }

    @Test
    void getSettingAnswersWordsAndZeroForEverythingElse() {
        open("Canon EOS 50D", 1);
        EdsdkSim.setProperty(1, ISO, EdsdkSim.TYPE_UINT32, 0x48);
        assertEquals(0x48, canon.GetSetting(session, ISO));
        assertTrue(LogCapture.take().contains("CanonEds: Property 402, value 72"));
        EdsdkSim.setProperty(1, 0x401, EdsdkSim.TYPE_BOOL, 1);
        assertEquals(1, canon.GetSetting(session, 0x401));
        EdsdkSim.setProperty(1, 0x500, EdsdkSim.TYPE_STRING, 3);      // whatever type it reports
        assertEquals(3, canon.GetSetting(session, 0x500));
        EdsdkSim.setPropertyText(1, 0x7, "1.2.3");
        LogCapture.take();
        assertEquals(0, canon.GetSetting(session, 0x7));
        assertTrue(LogCapture.take().contains("CanonEds: dataType 2"));
        assertEquals(0, canon.GetSetting(session, 0x999), "unknown property");
        EdsdkSim.setPropertySize(1, 0x403, EdsdkSim.TYPE_UINT32, 8);
        assertEquals(0, canon.GetSetting(session, 0x403), "never read through four bytes");
    }

    @Test
    void anUnchangedOrdinarySettingIsNotWrittenButTvAndPreviewAlwaysAre() {
        open("Canon EOS 50D", 1);
        EdsdkSim.setProperty(1, ISO, EdsdkSim.TYPE_UINT32, 0x48);
        assertTrue(canon.SetSetting(session, ISO, 0x48));
        String calls = EdsdkSim.takeCallLog();
        assertEquals(0, writes(calls, "0x402"));
        assertTrue(canon.SetSetting(session, TV, 0x60));      // the camera's own value
        assertTrue(canon.SetSetting(session, DOF_PREVIEW, 0));
        calls = EdsdkSim.takeCallLog();
        assertEquals(1, writes(calls, "0x406"));
        assertEquals(1, writes(calls, "0x504"));
        List<String> log = LogCapture.take();
        assertTrue(log.contains("CanonEds: Property id=406, was=96, setting to 96"), log.toString());
    }

    @Test
    void aCameraAlwaysBusyGetsExactly100WritesAndTvIsPendingAllTheSame() {
        open("Canon EOS 50D", 1);
        EdsdkSim.fail("EdsSetPropertyData", 1, 0x81, -1);
        assertFalse(canon.SetSetting(session, TV, 0x68));
        assertEquals(100, writes(EdsdkSim.takeCallLog(), "0x406"));
        assertTrue(LogCapture.take().contains("CanonEds: Error setting property id=406, error=129"));
        EdsdkSim.fail("EdsSetPropertyData", 1, 0x81, 0);

        // The pending value reaches the camera with the next live-view fetch.
        canon.DoGetLiveViewImageData(session);
        assertEquals(0x68, EdsdkSim.property(1, TV));
    }

    @Test
    void aBusyCameraIsWrittenAgainUntilItAccepts() {
        open("Canon EOS 50D", 1);
        EdsdkSim.setProperty(1, ISO, EdsdkSim.TYPE_UINT32, 0x48);
        EdsdkSim.fail("EdsSetPropertyData", 1, 0x81, 3);
        assertTrue(canon.SetSetting(session, ISO, 0x50));
        assertEquals(4, writes(EdsdkSim.takeCallLog(), "0x402"));
        assertEquals(0x50, EdsdkSim.property(1, ISO));
    }

    @Test
    void aCameraThatNeverReportsTheValueIsReadBack200TimesAndStillAnswersTrue() {
        open("Canon EOS 50D", 1);
        EdsdkSim.setProperty(1, ISO, EdsdkSim.TYPE_UINT32, 0);
        EdsdkSim.setStaleReads(1, ISO, -1);
        long start = System.nanoTime();
        assertTrue(canon.SetSetting(session, ISO, 0x58));
        long millis = (System.nanoTime() - start) / 1_000_000;
        List<String> log = LogCapture.take();
        assertEquals(200, log.stream().filter(l -> l.startsWith("CanonEds: read back ")).count());
        assertTrue(log.contains("CanonEds: read back 199: property 402 set to 88, reads 0"), log.toString());
        assertTrue(millis >= 1500, "about 200 x 10 ms, took " + millis + " ms");
    }

    @Test
    void aFailedReadOfTheCurrentValueLeavesTvAndPreviewAlone() {
        open("Canon EOS 50D", 1);
        EdsdkSim.fail("EdsGetPropertyData", 1, 0x50, 1);
        assertFalse(canon.SetSetting(session, TV, 0x70));
        assertTrue(LogCapture.take().contains("CanonEds: Error getting property id=406, error=80"));
        EdsdkSim.takeCallLog();
        canon.DoGetLiveViewImageData(session);
        assertEquals(0, writes(EdsdkSim.takeCallLog(), "0x406"), "nothing pending");
    }

    @Test
    void booleanSettingsAreWrittenOnceWithoutReadBack() {
        open("Canon EOS 50D", 1);
        EdsdkSim.setProperty(1, 0x411, EdsdkSim.TYPE_BOOL, 0);
        EdsdkSim.fail("EdsSetPropertyData", 1, 0x81, 1);
        assertTrue(canon.SetSetting(session, 0x411, 1), "the write's own answer is not looked at");
        assertEquals(1, writes(EdsdkSim.takeCallLog(), "0x411"));
    }

    @Test
    void aWiderPropertyIsNeverWrittenThroughFourBytes() {
        open("Canon EOS 50D", 1);
        EdsdkSim.setPropertySize(1, 0x403, EdsdkSim.TYPE_UINT32, 8);
        assertFalse(canon.SetSetting(session, 0x403, 5));
        assertEquals(0, writes(EdsdkSim.takeCallLog(), "0x403"));
    }

    @Test
    void aSuccessfulPreviewOfZeroIsSavedAndTheNextStartLeavesItOff() {
        open("Canon EOS 50D", 1);
        assertTrue(canon.SetSetting(session, DOF_PREVIEW, 1));
        assertTrue(canon.SetSetting(session, DOF_PREVIEW, 0));
        EdsdkSim.takeCallLog();
        canon.DoStartLiveView(session);
        assertEquals(1, writes(EdsdkSim.takeCallLog(), "0x504"), "only the start's own switch-off");
    }

    @Test
    void optionsComeFromTheDescriptionAndLegacyImageQualityHasItsOwnList() {
        open("Canon EOS 50D", 1);
        EdsdkSim.setPropertyDesc(1, ISO, new int[] {0x48, 0x50, 0x58});
        assertArrayEquals(new int[] {0x48, 0x50, 0x58}, canon.GetSettingOptions(session, ISO));
        assertArrayEquals(new int[0], canon.GetSettingOptions(session, 0x999));
        EdsdkSim.fail("EdsGetPropertyDesc", 1, 0x50, 1);
        assertArrayEquals(new int[0], canon.GetSettingOptions(session, QUALITY),
                "an ordinary camera never gets the fixed list");

        open("Canon EOS 40D", 0);
        EdsdkSim.fail("EdsGetPropertyDesc", 1, 0x50, 1);
        int[] legacy = canon.GetSettingOptions(session, QUALITY);
        assertArrayEquals(new int[] {0x00240000, 0x00240013, 0x00240113, 0x00240213, 0x00240012,
                0x00240112, 0x00240212, 0x00130000, 0x01130000, 0x02130000, 0x00120000, 0x01120000,
                0x02120000, 0x002f000f, 0x002f001f, 0x002f051f, 0x002f061f, 0x002f021f, 0x001f000f,
                0x051f000f, 0x061f000f, 0x021f000f}, legacy);
        assertArrayEquals(new int[0], canon.GetSettingOptions(session, QUALITY),
                "a description with no elements gives an empty list");
        String calls = EdsdkSim.takeCallLog();
        assertTrue(calls.contains("EdsSendStatusCommand 1 0x0") && calls.contains("EdsSendStatusCommand 1 0x1"),
                "bracketed by the UI lock on a legacy camera");
    }

    @Test
    void firmwareVersionOrNotAvailable() {
        open("Canon EOS 50D", 1);
        EdsdkSim.setPropertyText(1, 0x7, "3-1.0.9");
        assertEquals("3-1.0.9", canon.GetFirmwareVersion(session));
        EdsdkSim.fail("EdsGetPropertyData", 1, 0x50, 1);
        assertEquals("N/A", canon.GetFirmwareVersion(session));
    }

    @Test
    void closedSessionsGetTheNeutralAnswers() {
        open("Canon EOS 50D", 1);
        canon.CloseSession(session);
        EdsdkSim.takeCallLog();
        for (int s : new int[] {0, session, 0x4444}) {
            assertEquals(0, canon.GetSetting(s, TV));
            assertFalse(canon.SetSetting(s, TV, 1));
            assertNull(canon.GetSettingOptions(s, TV));
            assertNull(canon.GetFirmwareVersion(s));
        }
        assertEquals("", EdsdkSim.takeCallLog());
    }
}
