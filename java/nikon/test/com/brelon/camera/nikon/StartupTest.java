package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.MaidSim;
import com.brelon.test.LogCapture;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Loading the module from the module folder by type, and closing it. */
class StartupTest {
    private final NikonMaid nikon = new NikonMaid();

    @TempDir Path tmp;

    @BeforeEach
    void fresh() {
        LogCapture.install();
        MaidSim.reset();
        MaidSim.addCamera(0x10, "Nikon D90");
        LogCapture.take();
    }

    @AfterEach
    void noModuleLeftOpen() {
        assertEquals(0, MaidSim.openCount(), "every test closes what it opened");
    }

    private record PathCase(int type, String failure, String name) {}

    private static List<PathCase> table() throws Exception {
        List<PathCase> cases = new ArrayList<>();
        for (String line : Files.readAllLines(Path.of(System.getenv("NIKON_MODULE_PATHS")))) {
            if (line.isBlank() || line.startsWith("#")) {
                continue;
            }
            String[] words = line.split(" ", 3);
            cases.add(new PathCase(Integer.parseInt(words[0]), words[1], words[2]));
        }
        return cases;
    }

    @Test
    void everyModuleTypeLoadsItsBundleFromTheFolderAndOnlyWhenItExists() throws Exception {
        for (PathCase c : table()) {
            Path folder = Files.createDirectory(tmp.resolve("type" + c.type()));
            String bundle = c.name().equals("-") ? folder.toString() : folder + c.name();
            assertEquals(0, nikon.InitializeSDK(folder.toString(), c.type()), "type " + c.type());
            List<String> lines = Fixtures.lines();
            String cf = c.failure().equals("create") ? "Can't CFBundleCreate" : "Can't CFBundleLoadExecutable";
            assertEquals(List.of(cf, "Failed in loading " + bundle + "."), lines, "type " + c.type());

            Fixtures.makeBundle(Path.of(bundle));
            long module = nikon.InitializeSDK(folder.toString(), c.type());
            assertNotEquals(0, module, "type " + c.type());
            assertEquals(1, nikon.getCameraCount(module));
            assertEquals(0, nikon.TerminateSDK(module));
        }
    }

    @Test
    void besideTheCanonLibraryEachBridgeKeepsItsOwnNames() {
        System.loadLibrary("EosLink");
        assertEquals(0, nikon.InitializeSDK("", 8));
        List<String> messages = LogCapture.take();
        assertEquals(List.of("NikonMaid: Can't CFBundleCreate",
                "NikonMaid: Failed in loading /Type0001 Module.bundle."), messages);
    }

    @Test
    void anEmptyFolderNamesBundlesAtTheRoot() {
        assertEquals(0, nikon.InitializeSDK("", 8));
        assertEquals(List.of("Can't CFBundleCreate", "Failed in loading /Type0001 Module.bundle."),
                Fixtures.lines());
        assertEquals(0, nikon.InitializeSDK("", 99));
        assertEquals(List.of("Failed in loading ."), Fixtures.lines(), "no path, no URL: -10");
    }

    @Test
    void pathsThatNameNoBundle() throws Exception {
        Path file = Files.writeString(tmp.resolve("plain.bundle"), "not a bundle");
        assertEquals(0, nikon.InitializeSDK(file.toString(), 99));
        assertEquals(List.of("Can't CFBundleCreate", "Failed in loading " + file + "."), Fixtures.lines());

        Path noEntry = tmp.resolve("Other.bundle");
        Fixtures.makeBundle(noEntry, Path.of(FOLDER_DRIVER));
        assertEquals(0, nikon.InitializeSDK(noEntry.toString(), 99));
        assertEquals(List.of("Can't CFBundleGetFunctionPointerForName",
                "Failed in loading " + noEntry + "."), Fixtures.lines());
    }

    @Test
    void aModuleFolderNamedWithAccentsLoads() throws Exception {
        Path folder = tmp.resolve("Modules caf\u00e9 \u00c5ngstr\u00f6m");
        String bundle = folder + "/Type0001 Module.bundle";
        assertEquals(0, nikon.InitializeSDK(folder.toString(), 8));
        assertEquals(List.of("Can't CFBundleCreate", "Failed in loading " + bundle + "."), Fixtures.lines());
        Fixtures.makeBundle(Path.of(bundle));
        long module = nikon.InitializeSDK(folder.toString(), 8);
        assertNotEquals(0, module);
        assertEquals(1, nikon.getCameraCount(module));
        assertEquals(0, nikon.TerminateSDK(module));
    }

    private static final String FOLDER_DRIVER = Fixtures.FOLDER + "/libNkPTPDriver.dylib";

    @Test
    void aFolderTooLongForThePathsIsRefusedWithoutLoading() {
        // 1000 bytes leave room for "/Type0001 Module.bundle" (23) and the terminator.
        String fits = "/" + "a".repeat(999);
        assertEquals(0, nikon.InitializeSDK(fits, 8));
        List<String> lines = Fixtures.lines();
        assertEquals(2, lines.size(), lines.toString());
        assertEquals("Can't CFBundleCreate", lines.get(0), "the bundle path was built and looked for");
        assertEquals(0, nikon.InitializeSDK(fits + "a", 8));
        assertEquals(List.of("Module folder path is too long."), Fixtures.lines());
        // Two bytes a character in modified UTF-8: 600 characters are 1200 bytes.
        assertEquals(0, nikon.InitializeSDK("/" + "\u00e9".repeat(600), 99));
        assertEquals(List.of("Module folder path is too long."), Fixtures.lines());
        assertEquals(0, nikon.InitializeSDK("/" + "b".repeat(5000), 99));
        assertEquals(List.of("Module folder path is too long."), Fixtures.lines());
    }

    @Test
    void terminateClosesEverythingAndASecondTerminateAnswersZero() {
        long module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module);
        assertEquals(0x10, nikon.getCameraTypeAtIndex(module, 0));
        assertTrue(MaidSim.isOpen(0, 0, 0));
        assertEquals(2, MaidSim.openCount(), "the module and its camera");
        assertEquals(0, nikon.TerminateSDK(module));
        assertEquals(0, MaidSim.openCount());
        MaidSim.takeCallLog();
        assertEquals(0, nikon.TerminateSDK(module));
        assertEquals(0, nikon.getCameraCount(module));
        assertEquals(65535, nikon.getCameraTypeAtIndex(module, 0));
        assertEquals(0, nikon.selectCameraAtIndex(module, 0));
        assertEquals("", MaidSim.takeCallLog(), "a closed module is not called");
        assertEquals(0, nikon.TerminateSDK(0));
        assertEquals(0, nikon.TerminateSDK(0x7fff_0000_0001L));
    }

    @Test
    void aModuleThatFailsAfterOpeningIsClosedBeforeItsRecordsGo() {
        record Fault(int command, int times, String line) {}
        List<Fault> faults = List.of(
                new Fault(MaidSim.OPEN, 1, "Module object can't be opened."),
                new Fault(MaidSim.GET_CAP_COUNT, 1, "Failed in enumeration of capabilities."),
                new Fault(MaidSim.CAP_SET, 1, "Failed in setting a call back function."));
        for (Fault f : faults) {
            MaidSim.fail(f.command(), MaidSim.MODULE, -5, f.times());
            assertEquals(0, nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001));
            assertEquals(List.of(f.line()), Fixtures.lines());
            assertFalse(MaidSim.isOpen(0, 0, 0), f.line());
        }
        MaidSim.setCapability(0, 0, 0, 0x8101, 3, 2, 0, "Module mode, read only");
        long module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module, "a module mode that cannot be set is left alone");
        assertEquals(0, MaidSim.capabilityValue(0, 0, 0, 0x8101));
        assertEquals(0, nikon.TerminateSDK(module));

        MaidSim.reset();
        long again = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, again);
        assertEquals(1, MaidSim.capabilityValue(0, 0, 0, 0x8101), "module mode 1 is set");
        assertTrue(MaidSim.hasEventProc(0, 0, 0));
        assertEquals(0, nikon.TerminateSDK(again));
    }

    @Test
    void aCountThatChangedIsAskedForAgain() {
        MaidSim.fail(MaidSim.GET_CAP_COUNT, MaidSim.MODULE, -124, 1);
        MaidSim.fail(MaidSim.GET_CAP_INFO, MaidSim.MODULE, -124, 1);
        long module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module);
        String log = MaidSim.takeCallLog();
        assertEquals(3, Fixtures.countLines(log, "GetCapCount 1 "), log);
        assertEquals(2, Fixtures.countLines(log, "GetCapInfo 1 "), log);
        assertEquals(1, nikon.getCameraCount(module), "the list came through");
        assertEquals(0, nikon.TerminateSDK(module));
    }

    @Test
    void aPendingCommandIsPolledEvery10MsUntilItCompletes() {
        MaidSim.defer(MaidSim.GET_CAP_COUNT, 3);
        int before = MaidSim.asyncCount();
        long module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module, "the count answered 1 and completed later: enumeration succeeds");
        assertEquals(3, MaidSim.asyncCount() - before);
        assertTrue(MaidSim.minAsyncGapMicros() >= 10000, "gap " + MaidSim.minAsyncGapMicros());
        MaidSim.defer(MaidSim.GET_CAP_COUNT, 0);

        MaidSim.defer(MaidSim.CAP_GET, 2);
        before = MaidSim.asyncCount();
        assertEquals(0, nikon.getCameraCount(module), "a read answered 1 counts as failed");
        assertEquals(2, MaidSim.asyncCount() - before);
        MaidSim.defer(MaidSim.CAP_GET, 0);
        before = MaidSim.asyncCount();
        assertEquals(1, nikon.getCameraCount(module));
        assertEquals(0, MaidSim.asyncCount() - before, "a command completed at once is not polled");
        assertEquals(0, nikon.TerminateSDK(module));
    }
}
