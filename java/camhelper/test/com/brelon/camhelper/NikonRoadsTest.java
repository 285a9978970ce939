package com.brelon.camhelper;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.camera.nikon.NikonMaid;
import com.brelon.camera.nikon.ShotTable;
import com.brelon.camera.nikon.ShotTable.Shot;
import com.brelon.camera.nikon.TableFiles;
import com.brelon.sim.MaidSim;
import com.brelon.test.LogCapture;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The same Nikon cases on both roads to the bridge: libMaidLink in this JVM and a CamHelper child
 * process over its wire protocol, each with the simulated cameras of one scenario file, which this
 * test writes from the shot table shared with the bridge's own tests.
 *
 * <p>The tables under tests/Nikon run whole on both roads: the option texts of every enum, every
 * live-view frame, every event and its line, every shot (taken with CaptureImage, and taken on the
 * camera and counted by checkForImages). What the scenario file cannot say in the helper's process
 * the simulated module stages there too: an enum's elements, queued frames, a shutter press and
 * events that wait until their object is open, and a file of the calls that reach the module
 * (each road's module writes its own), so both roads check what reaches the module alike.
 *
 * <p>Where the roads differ by design: the helper's upcalls come on a callback connection of their
 * own, so progress and the camera's removal are awaited rather than found on return; its log lines
 * are read from its standard output; and every array the helper's bridge answers (a live-view
 * frame, an option list) is freed by the channel once sent, so an absent one arrives as an empty
 * one (the frame table's "null" rows are checked as absent on both roads).
 */
class NikonRoadsTest {
    private static final int TYPE0001 = 8;
    private static final int EXPOSURE_MODE = 0x8111;
    private static final int ZOOM_RATE = 0x823F;
    private static final int IMAGE_SIZE = 0x8170;
    private static final int BRACKETING_COUNT = 0x81B3;
    private static final int MF_DRIVE_STEP = 0x8248;
    private static final int MF_DRIVE = 0x8249;
    private static final int CONTRAST_AF_AREA = 0x824A;
    /** The scenario's cameras: these three, one per frame of the frame table, two per shot. */
    private static final int D90 = 0;
    private static final int D300 = 1;
    /** Its enums hold the values of the enum table. */
    private static final int ENUMS = 2;
    private static final int FIRST_FRAME_CAMERA = 3;

    /** The cameras that take the shot table's shots with CaptureImage. */
    private static int firstShotCamera() {
        return FIRST_FRAME_CAMERA + frames.size();
    }

    /** The cameras whose shutter is pressed once they are open: their shots are checkForImages'. */
    private static int firstPressedCamera() {
        return firstShotCamera() + shots.size();
    }

    private static int cameraCount() {
        return firstPressedCamera() + shots.size();
    }

    /** One road: the bridge's methods and its upcalls, recorded as "progress P" and "removed". */
    static final class NikonRoad extends EventLog {
        final NikonApi nikon;
        /** The JNI object or the wire client the methods go to. */
        final Object target;
        private final AutoCloseable end;
        /** The helper's standard output; null on the JNI road, whose lines go to the logger. */
        private final Path out;
        /** The file the road's module writes the calls that reach it to, when its scenario says. */
        private final Path calls;
        private int outRead;
        private int callsRead;

        NikonRoad(String name, Object target, AutoCloseable end, Path out, Path calls) {
            super(name);
            this.nikon = Road.forward(NikonApi.class, target);
            this.target = target;
            this.end = end;
            this.out = out;
            this.calls = calls;
        }

        /** The bridge's log lines since the last take, without time stamp and tag. */
        List<String> takeLines() throws IOException {
            List<String> lines = new ArrayList<>();
            if (out == null) {
                for (String message : LogCapture.take()) {
                    if (message.startsWith("NikonMaid: ")) {
                        lines.add(message.substring("NikonMaid: ".length()));
                    }
                }
                return lines;
            }
            String text = Files.readString(out);
            for (String line : text.substring(outRead).split("\n")) {
                int tag = line.indexOf("  NikonMaid: ");
                if (tag >= 0) {
                    lines.add(line.substring(tag + "  NikonMaid: ".length()));
                }
            }
            outRead = text.length();
            return lines;
        }

        /** The calls that reached the road's module since the last take, one line each. */
        List<String> takeCalls() throws IOException {
            String text = Files.readString(calls);
            String fresh = text.substring(callsRead);
            callsRead = text.length();
            return fresh.isEmpty() ? List.of() : List.of(fresh.split("\n"));
        }

        /** libMaidLink in this JVM, its simulated module loaded with the scenario. */
        static NikonRoad jni(Path scenario, Path calls) {
            LogCapture.install();
            assertTrue(MaidSim.loadScenario(scenario.toString()));
            NikonRoad[] road = new NikonRoad[1];
            return road[0] = new NikonRoad("JNI", new NikonMaid() {
                @Override
                public void cameraRemovedCallback() {
                    road[0].note("removed");
                }

                @Override
                public boolean progressCallback(int percent) {
                    road[0].note("progress " + percent);
                    return false;
                }
            }, () -> {}, null, calls);
        }

        /** A CamHelper child process whose simulated module has the scenario's cameras. */
        static NikonRoad helper(Path scenario, Path calls) throws Exception {
            Road.CamHelper.Launched process =
                    Road.CamHelper.launch(Map.of("MAID_SIM_SCENARIO", scenario.toString()));
            NikonRoad[] road = new NikonRoad[1];
            NikonWireClient client = new NikonWireClient(process.port()) {
                @Override
                public void cameraRemovedCallback() {
                    road[0].note("removed");
                }

                @Override
                public boolean progressCallback(int percent) {
                    road[0].note("progress " + percent);
                    return false;
                }
            };
            return road[0] = new NikonRoad("CamHelper", client, () -> {
                client.close();
                assertEquals(0, Road.CamHelper.endThroughLifeline(process.process(),
                                     process.port()), "the lifeline ends the helper with 0");
            }, process.log().resolveSibling("out"), calls);
        }

        void end() throws Exception {
            end.close();
        }
    }

    private static List<Shot> shots;
    private static List<TableFiles.Frame> frames;
    private static List<TableFiles.EnumTexts> enums;
    /** The JNI road's scenario, and the helper's: the same cameras, each its own file of calls. */
    private static Path scenario;
    private static Path helperScenario;
    private static NikonRoad jni;
    private static NikonRoad helper;

    @TempDir
    Path dir;

    @BeforeAll
    static void start() throws Exception {
        shots = ShotTable.read();
        frames = TableFiles.frames();
        enums = TableFiles.enums();
        StringBuilder text = new StringBuilder("camera 0x10 Nikon D90\n"
                + "camera 0x22 Nikon D300\ncapability " + BRACKETING_COUNT + " 3 2 3\n"
                + "camera 0x10 Nikon D90 for the enum table\n");
        for (TableFiles.EnumTexts e : enums) {
            // An unsigned enum offering get, set and get array, its elements the table's values.
            text.append("capability ").append(e.capability()).append(" 12 14 0\nelements ")
                    .append(e.capability());
            e.values().forEach(v -> text.append(' ').append(v));
            text.append('\n');
        }
        for (TableFiles.Frame f : frames) {
            text.append("camera 0x10 Nikon D90 for frame ").append(f.row()).append("\nframe ")
                    .append(HexFormat.of().formatHex(f.bytes())).append('\n');
        }
        for (Shot shot : shots) {
            text.append("camera 0x10 Nikon D90 for ").append(shot.name()).append('\n');
            shot.scenarioLines().forEach(line -> text.append(line).append('\n'));
        }
        for (Shot shot : shots) {
            text.append("camera 0x10 Nikon D90 pressed for ").append(shot.name()).append('\n');
            shot.scenarioLines().forEach(line -> text.append(line).append('\n'));
            text.append("press\n");
        }
        Path folder = Files.createTempDirectory("nikon-roads");
        scenario = withCalls(folder, "jni", text);
        helperScenario = withCalls(folder, "helper", text);
        jni = NikonRoad.jni(scenario, folder.resolve("jni.calls"));
        helper = NikonRoad.helper(helperScenario, folder.resolve("helper.calls"));
    }

    /** The scenario in a file of the name, its module writing the calls to "name.calls". */
    private static Path withCalls(Path folder, String name, CharSequence text) throws IOException {
        return Files.writeString(folder.resolve(name + ".scenario"),
                text + "calls " + folder.resolve(name + ".calls") + "\n");
    }

    @AfterAll
    static void end() throws Exception {
        helper.end();
        try (Stream<Path> files = Files.list(scenario.getParent())) {
            for (Path file : files.toList()) {
                Files.delete(file);
            }
        }
        Files.delete(scenario.getParent());
    }

    static Stream<NikonRoad> roads() {
        return Stream.of(jni, helper);
    }

    private static boolean absent(Object value) {
        return value == null || (value instanceof byte[] b && b.length == 0)
                || (value instanceof String[] s && s.length == 0);
    }

    /** A camera selected on a freshly started module; the body gets its handle. */
    interface CameraCase {
        void run(NikonApi nikon, long camera) throws Exception;
    }

    private static void withCamera(NikonRoad road, int index, CameraCase body) throws Exception {
        long module = road.nikon.InitializeSDK(MaidSim.moduleFolder(), TYPE0001);
        assertNotEquals(0, module, road + ": the module");
        long camera = road.nikon.selectCameraAtIndex(module, index);
        try {
            assertNotEquals(0, camera, road + ": camera " + index);
            body.run(road.nikon, camera);
        } finally {
            road.nikon.releaseCamera(camera);
            assertEquals(0, road.nikon.TerminateSDK(module), road + ": the module closes");
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void theScenariosCamerasAreListedWithTheirTypes(NikonRoad road) throws Exception {
        long module = road.nikon.InitializeSDK(MaidSim.moduleFolder(), TYPE0001);
        assertNotEquals(0, module);
        assertEquals(cameraCount(), road.nikon.getCameraCount(module));
        assertEquals(0x10, road.nikon.getCameraTypeAtIndex(module, D90));
        assertEquals(0x22, road.nikon.getCameraTypeAtIndex(module, D300));
        assertEquals(65535, road.nikon.getCameraTypeAtIndex(module, 99), "no such camera");
        assertEquals(0, road.nikon.selectCameraAtIndex(module, 99));
        assertEquals(0, road.nikon.TerminateSDK(module));
        assertEquals(0, road.nikon.getCameraCount(module), "a closed module");
        assertEquals(0, road.nikon.TerminateSDK(module), "closed twice");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void aShotWritesItsFilesAndReportsItsProgress(NikonRoad road) throws Exception {
        for (int i = 0; i < shots.size(); i++) {
            Shot shot = shots.get(i);
            String name = road.name + i;
            String base = dir.resolve(name).toString();
            withCamera(road, firstShotCamera() + i, (nikon, camera) -> {
                road.takeEvents();
                assertEquals(0, nikon.CaptureImage(camera, base), shot.name());
                List<String> percents = new ArrayList<>();
                shot.progress().forEach(p -> percents.add("progress " + p));
                assertEquals(percents, road.awaitEvent("progress 100"), shot.name());
                ShotTable.assertFiles(shot, base);
                assertEquals(0, nikon.checkForImages(camera), shot.name() + ": no new shot");
            });
            try (Stream<Path> written = Files.list(dir)) {
                assertEquals(shot.files().size(),
                        written.filter(p -> p.getFileName().toString().startsWith(name + "."))
                                .count(), shot.name() + ": no other file");
            }
        }
    }

    /** The shot table's shots taken on the camera itself: checkForImages counts and writes them. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void aShotTakenOnTheCameraIsCountedAndWrittenByCheckForImages(NikonRoad road)
            throws Exception {
        for (int i = 0; i < shots.size(); i++) {
            Shot shot = shots.get(i);
            String base = dir.resolve(road.name + "-pressed" + i).toString();
            withCamera(road, firstPressedCamera() + i, (nikon, camera) -> {
                road.takeEvents();
                // The shutter is pressed in the first of these turns; its first item comes in the
                // second.
                assertEquals(0, nikon.preCaptureImage(camera, base), shot.name());
                assertEquals(0, nikon.preCaptureImage(camera, base), shot.name());
                assertEquals(shot.count(), nikon.checkForImages(camera), shot.name());
                road.awaitEvent("progress 100");
                ShotTable.assertFiles(shot, base);
                assertEquals(0, nikon.checkForImages(camera), shot.name() + ": no new shot");
            });
        }
    }

    /** A folder whose name is not ASCII: the bundle in it loads as any other. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void aModuleFolderNamedWithAccentsLoads(NikonRoad road) throws Exception {
        Path folder = dir.resolve(road.name + " caf\u00e9 \u00c5ngstr\u00f6m");
        Path macos = Files.createDirectories(
                folder.resolve("Type0001 Module.bundle").resolve("Contents").resolve("MacOS"));
        Files.createSymbolicLink(macos.resolve("Type0001 Module"), Path.of(MaidSim.moduleFolder(),
                "Type0001 Module.bundle", "Contents", "MacOS", "Type0001 Module"));
        long module = road.nikon.InitializeSDK(folder.toString(), TYPE0001);
        assertNotEquals(0, module);
        assertEquals(cameraCount(), road.nikon.getCameraCount(module));
        assertEquals(0, road.nikon.TerminateSDK(module));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void everyModuleTypeLoadsItsBundleFromTheFolderOnlyWhenItIsThere(NikonRoad road)
            throws Exception {
        Path executable = Path.of(MaidSim.moduleFolder(), "Type0001 Module.bundle", "Contents",
                "MacOS", "Type0001 Module");
        int rows = 0;
        for (String line : Files.readAllLines(Path.of(System.getenv("NIKON_MODULE_PATHS")))) {
            if (line.isBlank() || line.startsWith("#")) {
                continue;
            }
            String[] words = line.split(" ", 3);
            int type = Integer.parseInt(words[0]);
            Path folder = Files.createDirectory(dir.resolve(road.name + "-type" + rows++));
            assertEquals(0, road.nikon.InitializeSDK(folder.toString(), type), line);

            // A bundle named as the type asks, its executable the simulated module.
            Path bundle = Path.of(words[2].equals("-") ? folder.toString() : folder + words[2]);
            String name = bundle.getFileName().toString().replaceFirst("\\.bundle$", "");
            Path macos = Files.createDirectories(bundle.resolve("Contents").resolve("MacOS"));
            Files.createSymbolicLink(macos.resolve(name), executable);
            long module = road.nikon.InitializeSDK(folder.toString(), type);
            assertNotEquals(0, module, line);
            assertEquals(cameraCount(), road.nikon.getCameraCount(module), line);
            assertEquals(0, road.nikon.TerminateSDK(module), line);
        }
        assertTrue(rows > 0);
        assertEquals(0, road.nikon.InitializeSDK("/" + "b".repeat(5000), TYPE0001),
                "a folder too long for the paths, and for the wire");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void handlesThatFindNoCameraOrModuleGetTheNeutralAnswer(NikonRoad road) throws Exception {
        NikonApi nikon = road.nikon;
        long module = nikon.InitializeSDK(MaidSim.moduleFolder(), TYPE0001);
        assertNotEquals(0, module);
        long released = nikon.selectCameraAtIndex(module, D90);
        nikon.releaseCamera(released);
        long live = nikon.selectCameraAtIndex(module, D90);
        assertNotEquals(0, live);
        road.takeCalls();
        try {
            for (long handle : new long[] {0, released, live + 1000, -1}) {
                String what = "camera handle " + handle;
                assertEquals(0, nikon.CaptureImage(handle, "/tmp/x"), what);
                assertEquals(0, nikon.preCaptureImage(handle, "/tmp/x"), what);
                assertEquals(0, nikon.checkForImages(handle), what);
                assertFalse(nikon.SetLiveView(handle, true), what);
                assertFalse(nikon.IsLiveView(handle), what);
                assertTrue(absent(nikon.getLiveViewImage(handle)), what);
                nikon.driveFocus(handle, 1);
                nikon.SetLiveViewZoomPosition(handle, 1, 1);
                assertArrayEquals(new int[4], zoomArea(nikon, handle), what);
                assertEquals(0, nikon.GetSetting(handle, EXPOSURE_MODE), what);
                nikon.SetSetting(handle, EXPOSURE_MODE, 1);
                assertTrue(absent(nikon.GetSettingOptions(handle, EXPOSURE_MODE)), what);
                assertEquals(0, nikon.getBatteryLevel(handle), what);
                assertFalse(nikon.getBracketing(handle), what);
                nikon.releaseCamera(handle);
                assertEquals(List.of(), road.takeCalls(), what + ": nothing reaches the module");
            }
            assertEquals(0, nikon.GetSetting(live, EXPOSURE_MODE), "the live camera is untouched");
            road.takeCalls();
            for (long handle : new long[] {0, module + 1000, 0x7fff_0000_0001L}) {
                String what = "module handle " + handle;
                assertEquals(0, nikon.getCameraCount(handle), what);
                assertEquals(65535, nikon.getCameraTypeAtIndex(handle, 0), what);
                assertEquals(0, nikon.selectCameraAtIndex(handle, 0), what);
                assertEquals(0, nikon.TerminateSDK(handle), what);
                assertEquals(List.of(), road.takeCalls(), what + ": nothing reaches the module");
            }
        } finally {
            nikon.releaseCamera(live);
            assertEquals(0, nikon.TerminateSDK(module));
        }
    }

    private static int[] zoomArea(NikonApi nikon, long camera) {
        return new int[] {nikon.GetLiveViewZoomPositionX(camera),
            nikon.GetLiveViewZoomPositionY(camera), nikon.GetLiveViewZoomWidth(camera),
            nikon.GetLiveViewZoomHeight(camera)};
    }

    /** The option texts of the enum table for the first `count` values of a capability. */
    private static String[] texts(int capability, int count) {
        for (TableFiles.EnumTexts e : enums) {
            if (e.capability() == capability) {
                return e.texts().subList(0, count).toArray(new String[0]);
            }
        }
        throw new AssertionError("the table has no capability " + capability);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void everyEnumOfTheTableAnswersItsOptionTexts(NikonRoad road) throws Exception {
        withCamera(road, ENUMS, (nikon, camera) -> {
            for (TableFiles.EnumTexts e : enums) {
                assertArrayEquals(e.texts().toArray(new String[0]),
                        nikon.GetSettingOptions(camera, e.capability()),
                        "capability 0x" + Integer.toHexString(e.capability()));
            }
        });
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void settingsTheirOptionTextsBatteryAndBracketing(NikonRoad road) throws Exception {
        withCamera(road, D90, (nikon, camera) -> {
            assertEquals(0, nikon.GetSetting(camera, EXPOSURE_MODE));
            assertArrayEquals(texts(EXPOSURE_MODE, 4),
                    nikon.GetSettingOptions(camera, EXPOSURE_MODE));
            assertArrayEquals(texts(ZOOM_RATE, 6), nikon.GetSettingOptions(camera, ZOOM_RATE));
            assertArrayEquals(new String[] {"4288x2848", "3216x2136", "2144x1424"},
                    nikon.GetSettingOptions(camera, IMAGE_SIZE));
            road.takeCalls();
            nikon.SetSetting(camera, EXPOSURE_MODE, 3);
            assertTrue(road.takeCalls().contains(call("CapSet", EXPOSURE_MODE, 16) + " = 3"),
                    "the choice's record reaches the module");
            assertEquals(3, nikon.GetSetting(camera, EXPOSURE_MODE));
            nikon.SetSetting(camera, EXPOSURE_MODE, 9);
            assertEquals(3, nikon.GetSetting(camera, EXPOSURE_MODE), "a refused choice");
            nikon.SetSetting(camera, EXPOSURE_MODE, 0);
            assertEquals(-1, nikon.GetSetting(camera, 0x9999), "no such capability");
            assertTrue(absent(nikon.GetSettingOptions(camera, 0x9999)));
            assertEquals(87, nikon.getBatteryLevel(camera));
            assertFalse(nikon.getBracketing(camera));
        });
        withCamera(road, D300, (nikon, camera) -> assertTrue(nikon.getBracketing(camera),
                "the scenario's bracketing count"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void liveViewFramesTheZoomAreaAndTheFocusDrive(NikonRoad road) throws Exception {
        withCamera(road, D90, (nikon, camera) -> {
            assertTrue(absent(nikon.getLiveViewImage(camera)), "live view is off");
            assertTrue(nikon.SetLiveView(camera, true));
            assertFalse(nikon.SetLiveView(camera, true), "already on");
            assertTrue(nikon.IsLiveView(camera));
            assertArrayEquals(new int[4], zoomArea(nikon, camera), "before the first frame");
            byte[] frame = nikon.getLiveViewImage(camera);
            assertTrue(frame.length > 1000);
            assertEquals((byte) 0xFF, frame[0]);
            assertEquals((byte) 0xD8, frame[1]);
            assertEquals((byte) 0xD9, frame[frame.length - 1]);
            assertArrayEquals(new int[] {240, 159, 160, 106}, zoomArea(nikon, camera));
            road.takeCalls();
            nikon.SetLiveViewZoomPosition(camera, 100, 50);
            // In full-image pixels, whole: 100 x 4288 / 640 and 50 x 2848 / 424.
            assertEquals(List.of(call("CapSet", CONTRAST_AF_AREA, 8) + " = 670,335"),
                    road.takeCalls(), "the autofocus point");
            nikon.getLiveViewImage(camera);
            // The area keeps its size, centred on the point as far as the picture allows.
            assertArrayEquals(new int[] {20, 0, 160, 106}, zoomArea(nikon, camera),
                    "the zoom area moved to the autofocus point");
            // Steps of 1 to 3 either way drive by 5, 50 or 500 (any other keeps the step last
            // set); the direction is 1 for a step back.
            road.takeCalls();
            for (int[] c : new int[][] {{3, 500, 0}, {-3, 500, 1}, {2, 50, 0}, {-1, 5, 1},
                    {0, 5, 0}, {-9, 5, 1}}) {
                nikon.driveFocus(camera, c[0]);
                assertEquals(List.of(call("CapGet", MF_DRIVE_STEP, 14),
                        call("CapSet", MF_DRIVE_STEP, 14) + " = " + c[1],
                        call("CapSet", MF_DRIVE, 3) + " = " + c[2]), road.takeCalls(),
                        "step " + c[0]);
            }
            assertTrue(nikon.SetLiveView(camera, false));
            assertFalse(nikon.IsLiveView(camera));
            assertTrue(absent(nikon.getLiveViewImage(camera)), "no frame once off");
        });
    }

    /** A command on the D90 (source 0x1001) as the module's file of calls shows it. */
    private static String call(String command, int capability, int dataType) {
        return command + " 2 0x1001 0x" + Integer.toHexString(capability).toUpperCase() + " "
                + dataType;
    }

    /** Each frame of the table on a freshly selected camera: the answer and the zoom area. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void everyFrameOfTheTable(NikonRoad road) throws Exception {
        for (int i = 0; i < frames.size(); i++) {
            TableFiles.Frame f = frames.get(i);
            withCamera(road, FIRST_FRAME_CAMERA + i, (nikon, camera) -> {
                assertTrue(nikon.SetLiveView(camera, true), f.row());
                byte[] image = nikon.getLiveViewImage(camera);
                if (f.from() < 0) {
                    assertTrue(absent(image), f.row());
                } else {
                    assertArrayEquals(Arrays.copyOfRange(f.bytes(), f.from(), f.bytes().length),
                            image, f.row());
                }
                assertArrayEquals(f.zoom(), zoomArea(nikon, camera), f.row());
                assertTrue(nikon.SetLiveView(camera, false), f.row());
            });
        }
    }

    /**
     * Each event of the table on its object, on both roads with a scenario of their own: the events
     * wait in the module until their object is open (the item is the shot of a shutter press), and
     * go out in the table's order as the bridge turns the module.
     */
    @Test
    void eachEventLogsItsLine() throws Exception {
        List<TableFiles.Event> events = TableFiles.events();
        StringBuilder text = new StringBuilder("camera 0x10 Nikon D90\npress\n");
        for (TableFiles.Event e : events) {
            String object = switch (e.object()) {
                case "module" -> "0 0 0";
                case "source" -> "0x1001 0 0";
                case "item" -> "0x1001 0x10001 0";
                default -> "0x1001 0x10001 1";
            };
            text.append("event ").append(object).append(' ').append(e.event()).append(' ')
                    .append(e.datum()).append('\n');
        }
        onBothRoadsOfTheirOwn(Files.writeString(dir.resolve("events.scenario"), text),
                (road, module, camera) -> {
                    for (int turn = 0; turn < 20; turn++) {
                        assertEquals(0, road.nikon.preCaptureImage(camera,
                                dir.resolve("e").toString()));
                    }
                    // The camera's selection and the shot's item and data object arriving are
                    // logged too.
                    List<String> lines = road.takeLines().stream()
                            .filter(line -> !line.startsWith("IN ADD CHILD ")
                                    && !line.equals("Source object is opened."))
                            .toList();
                    assertEquals(TableFiles.lines(events), lines, road.name);
                });
    }

    /** A case on a road whose module is started and whose first camera is selected. */
    interface SelectedCase {
        void run(NikonRoad road, long module, long camera) throws Exception;
    }

    /**
     * The case on both roads with a scenario of their own (the JNI road's module then goes back
     * to the class's scenario), each road's log lines taken from before its module starts.
     */
    private static void onBothRoadsOfTheirOwn(Path file, SelectedCase body) throws Exception {
        NikonRoad[] roads = {NikonRoad.jni(file, null), NikonRoad.helper(file, null)};
        try {
            for (NikonRoad road : roads) {
                road.takeLines();
                long module = road.nikon.InitializeSDK(MaidSim.moduleFolder(), TYPE0001);
                long camera = road.nikon.selectCameraAtIndex(module, 0);
                try {
                    assertNotEquals(0, camera, road.name);
                    body.run(road, module, camera);
                } finally {
                    road.nikon.releaseCamera(camera);
                    assertEquals(0, road.nikon.TerminateSDK(module), road.name);
                }
            }
        } finally {
            roads[1].end();
            assertTrue(MaidSim.loadScenario(scenario.toString()));
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("roads")
    void pathsUpTo1013BytesAreTaken(NikonRoad road) throws Exception {
        String folder = dir.toString() + "/";
        String longest = folder + "a".repeat(1013 - folder.length());
        withCamera(road, D90, (nikon, camera) -> {
            assertEquals(0, nikon.preCaptureImage(camera, longest));
            assertEquals(-2, nikon.preCaptureImage(camera, longest + "b"));
            assertEquals(-2, nikon.CaptureImage(camera, longest + "b"));
            assertEquals(-2, nikon.CaptureImage(camera, folder + "c".repeat(3000)),
                    "longer than the wire's strings too");
            assertEquals(0, nikon.CaptureImage(camera, folder + "short"));
            assertNotNull(ImageIO.read(dir.resolve("short.jpg").toFile()));
        });
        road.awaitEvent("progress 100");
    }

    /** Both roads on a scenario of their own: its camera leaves while a shot waits for images. */
    @Test
    void aCameraRemovedWhileCaptureImageWaitsEndsTheWaitAndTellsJava() throws Exception {
        // The removal comes during the module's 40th turn from the start: the module's start-up
        // and the selection take fewer, the shot's wait polls until it comes.
        Path removal = Files.writeString(dir.resolve("removal.scenario"),
                "camera 0x10 Nikon D90\nshot none\nremove 0x1001 40\n");
        onBothRoadsOfTheirOwn(removal, (road, module, camera) -> {
            NikonApi nikon = road.nikon;
            if (road.target instanceof NikonMaid) {
                assertTrue(MaidSim.asyncCount() < 40, "selected before the removal");
            }
            assertEquals(0, nikon.CaptureImage(camera, dir.resolve("w").toString()));
            assertEquals(List.of("progress 0", "removed"), road.awaitEvent("removed"),
                    road.name + ": the transfer's start, then the removal");
            assertEquals(0, nikon.getBatteryLevel(camera), road.name + ": inert");
            assertEquals(0, nikon.getCameraCount(module), road.name);
        });
    }

    @Test
    void aTimedShotOverTheWireIsTakenAtItsMoment() throws Exception {
        NikonWireClient wire = (NikonWireClient) helper.target;
        withCamera(helper, D90, (nikon, camera) -> {
            long when = System.currentTimeMillis() * 1000 + 300_000;
            assertEquals(0, wire.CaptureImageAt(camera, dir.resolve("timed").toString(), when));
            assertTrue(System.currentTimeMillis() * 1000 >= when, "answered after its moment");
            assertNotNull(ImageIO.read(dir.resolve("timed.jpg").toFile()));
        });
        helper.awaitEvent("progress 100");
    }

    /**
     * Cameras selected, read and released from several threads while another closes and restarts
     * the module: on the JNI road threads sharing one object, on a CamHelper of its own (so that
     * the other cases keep their callback connection) a client, and so a connection, each.
     */
    @Test
    void callsFromSeveralThreadsWhileTheModuleClosesAndRestarts() throws Exception {
        race(List.of(jni.nikon, jni.nikon, jni.nikon, jni.nikon, jni.nikon), "JNI");
        Road.CamHelper.Launched process =
                Road.CamHelper.launch(Map.of("MAID_SIM_SCENARIO", scenario.toString()));
        List<NikonWireClient> clients = new ArrayList<>();
        try {
            for (int i = 0; i < 5; i++) {
                clients.add(new NikonWireClient(process.port()));
            }
            race(clients.stream().map(c -> Road.forward(NikonApi.class, c)).toList(),
                    "CamHelper");
        } finally {
            for (NikonWireClient client : clients) {
                client.close();
            }
            assertEquals(0, Road.CamHelper.endThroughLifeline(process.process(), process.port()));
        }
    }

    private static void race(List<NikonApi> callers, String road) throws Exception {
        String folder = MaidSim.moduleFolder();
        NikonApi closer = callers.get(0);
        AtomicLong module = new AtomicLong(closer.InitializeSDK(folder, TYPE0001));
        assertNotEquals(0, module.get(), road);
        List<AtomicLong> shared = List.of(new AtomicLong(), new AtomicLong(), new AtomicLong());
        ExecutorService pool = Executors.newFixedThreadPool(callers.size());
        try {
            for (int round = 0; round < 10; round++) {
                List<Future<?>> work = new ArrayList<>();
                for (int t = 1; t < callers.size(); t++) {
                    NikonApi nikon = callers.get(t);
                    int index = t % 3;
                    work.add(pool.submit(() -> {
                        for (int i = 0; i < 10; i++) {
                            long m = module.get();
                            long camera = nikon.selectCameraAtIndex(m, index);
                            nikon.getCameraTypeAtIndex(m, (index + 1) % 3);
                            nikon.GetSetting(camera, EXPOSURE_MODE);
                            nikon.GetSettingOptions(camera, IMAGE_SIZE);
                            // Another thread's camera, released here or by its owner.
                            nikon.releaseCamera(shared.get(index).getAndSet(camera));
                        }
                        return null;
                    }));
                }
                work.add(pool.submit(() -> {
                    long m = module.get();
                    assertEquals(0, closer.TerminateSDK(m), road);
                    module.set(closer.InitializeSDK(folder, TYPE0001));
                    assertEquals(0, closer.TerminateSDK(m), road + ": closed already");
                    return null;
                }));
                for (Future<?> f : work) {
                    f.get();
                }
            }
        } finally {
            pool.shutdownNow();
        }
        for (AtomicLong camera : shared) {
            closer.releaseCamera(camera.get());
        }
        assertNotEquals(0, module.get(), road + ": the module restarted");
        assertEquals(0, closer.TerminateSDK(module.get()), road);
    }
}
