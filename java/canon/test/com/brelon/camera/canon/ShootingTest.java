package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class ShootingTest {
    private static final RecordingWrapper canon = new RecordingWrapper();
    private static final int RAW_AND_JPEG = 0x00640013;
    private static final int JPEG_ONLY = 0x0013FF0F;

    @TempDir
    Path dir;
    private int session;

    @BeforeAll
    static void start() throws Exception {
        CanonSdk.start(canon);
    }

    @BeforeEach
    void open() {
        session = CanonSdk.openOnly(canon, "Canon EOS 50D", 1);
    }

    @AfterEach
    void close() throws Exception {
        LogCapture.listen(null);
        canon.CloseSession(session);
        canon.throwFromObjectEvent = false;
        canon.onProgress = null;
    }

    private static byte[] bytes(int size, long seed) {
        byte[] data = new byte[size];
        new Random(seed).nextBytes(data);
        return data;
    }

    /**
     * Waits until n downloads have ended, well ("Download complete") or not (the state event 0x305
     * has reached Java, which is the last thing a failed download does), and answers everything
     * seen meanwhile.
     */
    private static List<String> awaitDownloads(int n) throws Exception {
        long end = System.currentTimeMillis() + 20_000;
        while (System.currentTimeMillis() < end) {
            List<String> seen = LogCapture.messages();
            long ended = seen.stream().filter(m -> m.equals("CanonEds: Download complete")
                    || (m.startsWith("state ") && m.endsWith(" 0x305 0"))).count();
            if (ended >= n) {
                return LogCapture.take();
            }
            Thread.sleep(10);
        }
        throw new AssertionError("downloads did not end: " + LogCapture.messages());
    }

    /** The progress values of each file: a new list at every object event. */
    private static List<List<Integer>> progressByFile(List<String> seen) {
        List<List<Integer>> files = new ArrayList<>();
        for (String m : seen) {
            if (m.startsWith("object ")) {
                files.add(new ArrayList<>());
            } else if (m.startsWith("progress ")) {
                files.get(files.size() - 1).add(Integer.parseInt(m.substring(m.lastIndexOf(' ') + 1)));
            }
        }
        return files;
    }

    @Test
    void eachImageGoesToTheBasePathWithItsLowercasedExtensionAndItsExactBytes() throws Exception {
        byte[] raw = bytes(70_001, 1);
        byte[] jpeg = bytes(12_345, 2);
        String base = dir.resolve("a").toString();
        EdsdkSim.queueCaptureFile(1, "IMG_0001.CR2", raw);
        assertEquals(0, canon.DoCaptureImage(session, base));
        List<String> seen = awaitDownloads(1);
        assertArrayEquals(raw, Files.readAllBytes(dir.resolve("a.cr2")));
        assertTrue(seen.contains("CanonEds: directoryItemInfo: IMG_0001.CR2"));
        assertTrue(seen.contains("CanonEds: FILE: " + base + ".cr2"));
        assertTrue(seen.contains("CanonEds: picture 0"));

        EdsdkSim.queueCaptureFile(1, "img_0002.jpg", jpeg);
        assertEquals(0, canon.DoCaptureImage(session, base));
        awaitDownloads(1);
        assertArrayEquals(jpeg, Files.readAllBytes(dir.resolve("a.jpg")));
    }

    @Test
    void aLogHandlerThatStartsTheNextShotWhileADownloadLogsItsPathDoesNotHangIt() throws Exception {
        // The download logs its path on the EDSDK thread; an application's handler of that line
        // may well name the next shot's path, which takes the same lock the download reads under.
        String next = dir.resolve("next").toString();
        LogCapture.listen(m -> {
            if (m.startsWith("CanonEds: FILE: ")) {
                canon.PreCaptureImage(session, next);
            }
        });
        EdsdkSim.queueCaptureFile(1, "IMG_0001.JPG", bytes(3000, 6));
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("e").toString()));
        awaitDownloads(1);
        assertTrue(Files.exists(dir.resolve("e.jpg")));
    }

    @Test
    void twoFilesOfOneShotWithTheSameExtensionWriteTheSameFile() throws Exception {
        byte[] second = bytes(5000, 4);
        EdsdkSim.queueCaptureFile(1, "IMG_0001.JPG", bytes(9000, 3));
        EdsdkSim.queueCaptureFile(1, "IMG_0002.JPG", second);
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("b").toString()));
        awaitDownloads(2);
        assertArrayEquals(second, Files.readAllBytes(dir.resolve("b.jpg")));
    }

    @Test
    void aShortCameraFileNameIsAppendedWhole() throws Exception {
        EdsdkSim.queueCaptureFile(1, "AB", bytes(100, 5));
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("c").toString()));
        awaitDownloads(1);
        assertTrue(Files.exists(dir.resolve("cab")));
    }

    @Test
    void aPathWithAccentsAndEastAsianCharactersNamesTheFile() throws Exception {
        Path sub = Files.createDirectory(dir.resolve("prise de vue é 撮影"));
        assertEquals(0, canon.DoCaptureImage(session, sub.resolve("帧").toString()));
        awaitDownloads(1);
        assertTrue(Files.exists(sub.resolve("帧.jpg")));
    }

    @Test
    void rawAndJpegReportHalfTheRangeEach() throws Exception {
        EdsdkSim.setProperty(1, 0x100, EdsdkSim.TYPE_UINT32, RAW_AND_JPEG);
        assertEquals(0, canon.PreCaptureImage(session, dir.resolve("d").toString()));
        assertTrue(LogCapture.take().contains(
                "CanonEds: read imagequality = 0x640013, error=0, twoImages=1"));
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("d").toString()));
        List<List<Integer>> files = progressByFile(awaitDownloads(2));
        assertEquals(2, files.size());
        assertTrue(files.get(0).stream().allMatch(p -> p >= 0 && p <= 50), files.toString());
        assertEquals(50, files.get(0).get(files.get(0).size() - 1));
        assertTrue(files.get(1).stream().allMatch(p -> p >= 50 && p <= 100), files.toString());
        assertEquals(100, files.get(1).get(files.get(1).size() - 1));
        assertTrue(Files.exists(dir.resolve("d.cr2")) && Files.exists(dir.resolve("d.jpg")));
    }

    @Test
    void aSecondTransferWithoutTwoImagesCountsOnTo200() throws Exception {
        EdsdkSim.setProperty(1, 0x100, EdsdkSim.TYPE_UINT32, JPEG_ONLY);
        assertEquals(0, canon.PreCaptureImage(session, dir.resolve("e").toString()));
        EdsdkSim.queueCaptureFile(1, "IMG_0001.JPG", bytes(4000, 6));
        EdsdkSim.queueCaptureFile(1, "IMG_0001.CR2", bytes(4000, 7));
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("e").toString()));
        List<List<Integer>> files = progressByFile(awaitDownloads(2));
        assertEquals(100, files.get(0).get(files.get(0).size() - 1));
        assertTrue(files.get(1).stream().allMatch(p -> p > 100 && p <= 200), files.toString());
        assertEquals(200, files.get(1).get(files.get(1).size() - 1));
    }

    @Test
    void pathLimitsAndAMissingPath() throws Exception {
        // A path of exactly 1013 bytes, in folders short enough for the file system.
        Path folder = dir;
        while (folder.toString().length() < 1013 - 120) {
            folder = Files.createDirectory(folder.resolve("f".repeat(100)));
        }
        String ok = folder.resolve("g".repeat(1013 - folder.toString().length() - 1)).toString();
        assertEquals(1013, ok.getBytes(StandardCharsets.UTF_8).length);
        assertEquals(0, canon.PreCaptureImage(session, ok));
        assertEquals(-1, canon.PreCaptureImage(session, ok + "h"));
        assertEquals(-1, canon.PreCaptureImage(session, null));
        assertEquals(-1, canon.DoCaptureImage(session, null));
        assertFalse(EdsdkSim.takeCallLog().contains("EdsSendCommand"), "no picture without a path");

        EdsdkSim.pressShutter(1);
        awaitDownloads(1);
        assertTrue(Files.exists(Path.of(ok + ".jpg")), "the refused paths left the 1013-byte one");
    }

    @Test
    void aFailedDownloadIsReportedAsStateEvent0x305AfterTheObjectEvent() throws Exception {
        EdsdkSim.fail("EdsCreateFileStreamEx", 0, 0x23, 1);
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("h").toString()));
        List<String> seen = awaitDownloads(1);
        int object = seen.indexOf("object " + session + " 0x208");
        int error = seen.indexOf("CanonEds: Download error 0x23");
        int stateLine = seen.indexOf("CanonEds: handleStateEvent inEvent 773, inParam 0");
        int state = seen.indexOf("state " + session + " 0x305 0");
        assertTrue(object >= 0 && object < error && error < stateLine && stateLine < state,
                seen.toString());
    }

    @Test
    void aDownloadThatFailsPartWayLeavesWhatWasWritten() throws Exception {
        byte[] data = bytes(8000, 8);
        EdsdkSim.queueCaptureFile(1, "IMG_0001.JPG", data);
        EdsdkSim.fail("EdsDownload", 1, 0xC1, 1);
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("i").toString()));
        List<String> seen = awaitDownloads(1);
        assertTrue(seen.contains("CanonEds: Download error 0xC1"), seen.toString());
        assertTrue(seen.contains("state " + session + " 0x305 0"));
        assertEquals(4000, Files.size(dir.resolve("i.jpg")));
        assertTrue(EdsdkSim.takeCallLog().contains("EdsDownloadCancel"));
    }

    @Test
    void directoryInformationThatFailsIsADownloadError() throws Exception {
        EdsdkSim.fail("EdsGetDirectoryItemInfo", 1, 0x61, 1);
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("j").toString()));
        List<String> seen = awaitDownloads(1);
        assertTrue(seen.contains("CanonEds: Error get directory item info 0x61"));
        assertTrue(seen.contains("state " + session + " 0x305 0"));
    }

    @Test
    void aFailedTakePictureAnswersMinusOneAndTheNextShotAnnouncesTheCapacityAgain() {
        EdsdkSim.fail("EdsSendCommand", 1, 0x81, 1);
        assertEquals(-1, canon.DoCaptureImage(session, dir.resolve("k").toString()));
        assertTrue(LogCapture.take().contains("CanonEds: picture 81"));
        EdsdkSim.takeCallLog();
        assertEquals(0, canon.PreCaptureImage(session, dir.resolve("k").toString()));
        assertTrue(EdsdkSim.takeCallLog().contains("EdsSetCapacity"));
        assertEquals(0, canon.PreCaptureImage(session, dir.resolve("k").toString()));
        assertFalse(EdsdkSim.takeCallLog().contains("EdsSetCapacity"), "announced once");
    }

    @Test
    void anExceptionThrownByTheApplicationIsClearedAndTheImageStillComes() throws Exception {
        canon.throwFromObjectEvent = true;
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("l").toString()));
        List<String> seen = awaitDownloads(1);
        assertTrue(seen.contains("CanonEds: Download complete"));
        assertTrue(Files.exists(dir.resolve("l.jpg")));
    }

    @Test
    void closingWhileADownloadRunsIsSafe() throws Exception {
        EdsdkSim.setDownloadStepDelay(1, 20_000);
        for (int i = 0; i < 10; i++) {
            assertEquals(0, canon.DoCaptureImage(session, dir.resolve("m" + i).toString()));
            assertTrue(LogCapture.await("CanonEds: ProgressFunc 25", 10_000));
            assertEquals(0, canon.CloseSession(session));
            awaitDownloads(1);
            assertTrue(Files.exists(dir.resolve("m" + i + ".jpg")));
            session = canon.DoOpenSession(canon.GetCameraList()[0]);
            LogCapture.take();
        }
    }

    @Test
    void aCameraUnpluggedDuringADownloadEndsItWithAnErrorAndThenShutsDown() throws Exception {
        byte[] data = bytes(8000, 9);
        EdsdkSim.queueCaptureFile(1, "IMG_0001.JPG", data);
        EdsdkSim.setDownloadStepDelay(1, 20_000);
        // Unplugged once the first quarter is written, before the download goes on.
        canon.onProgress = percent -> {
            if (percent == 25) {
                EdsdkSim.removeCamera(1);
            }
        };
        assertEquals(0, canon.DoCaptureImage(session, dir.resolve("n").toString()));
        assertTrue(LogCapture.await("state " + session + " 0x301 0", 10_000));
        List<String> seen = LogCapture.take();
        int error = seen.indexOf("CanonEds: Download error 0xC1");
        int failed = seen.indexOf("state " + session + " 0x305 0");
        int shutdown = seen.indexOf("state " + session + " 0x301 0");
        assertTrue(error >= 0 && error < failed && failed < shutdown, seen.toString());
        assertFalse(seen.contains("progress " + session + " 50"), seen.toString());
        assertArrayEquals(java.util.Arrays.copyOf(data, 2000),
                Files.readAllBytes(dir.resolve("n.jpg")), "what was written stays");
        assertEquals(0x82, canon.DoCaptureImage(session, dir.resolve("o").toString()));
        assertEquals(0xC1, canon.CloseSession(session));
    }
}
