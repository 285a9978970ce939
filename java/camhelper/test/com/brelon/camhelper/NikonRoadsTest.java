package com.brelon.camhelper;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.camera.nikon.NikonMaid;
import com.brelon.sim.MaidSim;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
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
 * <p>Where the roads differ by design: the helper's upcalls come on a callback connection of their
 * own, so progress and the camera's removal are awaited rather than found on return; and every
 * array the helper's bridge answers (a live-view frame, an option list) is freed by the channel
 * once sent, so an absent one arrives as an empty one.
 */
class NikonRoadsTest {
    private static final int TYPE0001 = 8;
    private static final int EXPOSURE_MODE = 0x8111;
    private static final int ZOOM_RATE = 0x823F;
    private static final int IMAGE_SIZE = 0x8170;
    private static final int BRACKETING_COUNT = 0x81B3;
    /** The scenario's cameras before those of the shot table. */
    private static final int D90 = 0;
    private static final int D300 = 1;
    private static final int FIRST_SHOT_CAMERA = 2;

    /** One road: the bridge's methods and its upcalls, recorded as "progress P" and "removed". */
    static final class NikonRoad extends EventLog {
        final NikonApi nikon;
        private final AutoCloseable end;

        NikonRoad(String name, Object target, AutoCloseable end) {
            super(name);
            this.nikon = Road.forward(NikonApi.class, target);
            this.end = end;
        }

        /** libMaidLink in this JVM, its simulated module loaded with the scenario. */
        static NikonRoad jni(Path scenario) {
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
            }, () -> {});
        }

        /** A CamHelper child process whose simulated module has the scenario's cameras. */
        static NikonRoad helper(Path scenario) throws Exception {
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
            });
        }

        void end() throws Exception {
            end.close();
        }
    }

    /** One row of the shot table: its images as scenario lines, the files and the percents. */
    record Shot(String name, List<String> images, List<String[]> files, List<String> progress) {}

    private static final List<Shot> SHOTS = new ArrayList<>();
    private static Path scenario;
    private static NikonRoad jni;
    private static NikonRoad helper;

    @TempDir
    Path dir;

    @BeforeAll
    static void start() throws Exception {
        for (String row : Files.readAllLines(Path.of(System.getenv("NIKON_SHOTS")))) {
            if (row.isBlank() || row.startsWith("#")) {
                continue;
            }
            String[] f = row.split("\\|");
            List<String> images = new ArrayList<>();
            for (String spec : f[1].trim().split(" +")) {
                String[] v = spec.split(",");
                String type = v[0].equals("image") ? "0xFFFFFFFF" : v[0];
                images.add("shot " + type + " " + v[1] + " " + v[2] + " "
                        + (v.length > 3 ? v[3] : "0") + " 1");
            }
            List<String[]> files = new ArrayList<>();
            String[] w = f[2].trim().split(" +");
            for (int i = 0; i + 1 < w.length; i += 2) {
                files.add(new String[] {w[i], w[i + 1]});
            }
            List<String> progress = new ArrayList<>();
            for (String p : f[4].trim().split(" +")) {
                progress.add("progress " + p);
            }
            SHOTS.add(new Shot(f[0].trim(), images, files, progress));
        }
        StringBuilder text = new StringBuilder("camera 0x10 Nikon D90\n"
                + "camera 0x22 Nikon D300\ncapability " + BRACKETING_COUNT + " 3 2 3\n");
        for (Shot shot : SHOTS) {
            text.append("camera 0x10 Nikon D90 for ").append(shot.name()).append('\n');
            shot.images().forEach(line -> text.append(line).append('\n'));
        }
        scenario = Files.createTempFile("nikon-roads", ".scenario");
        Files.writeString(scenario, text);
        jni = NikonRoad.jni(scenario);
        helper = NikonRoad.helper(scenario);
    }

    @AfterAll
    static void end() throws Exception {
        helper.end();
        Files.delete(scenario);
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
        assertNotEquals(0, camera, road + ": camera " + index);
        try {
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
        assertEquals(FIRST_SHOT_CAMERA + SHOTS.size(), road.nikon.getCameraCount(module));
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
        for (int i = 0; i < SHOTS.size(); i++) {
            Shot shot = SHOTS.get(i);
            String name = road.name + i;
            String base = dir.resolve(name).toString();
            withCamera(road, FIRST_SHOT_CAMERA + i, (nikon, camera) -> {
                road.takeEvents();
                assertEquals(0, nikon.CaptureImage(camera, base), shot.name());
                assertEquals(shot.progress(), road.awaitEvent("progress 100"), shot.name());
                for (String[] file : shot.files()) {
                    Path path = Path.of(base + file[0]);
                    if (file[1].equals("jpeg")) {
                        assertNotNull(ImageIO.read(path.toFile()), shot.name() + ": a JPEG");
                    } else {
                        assertEquals(Long.parseLong(file[1]), Files.size(path), shot.name());
                    }
                }
                assertEquals(0, nikon.checkForImages(camera), shot.name() + ": no new shot");
            });
            try (Stream<Path> written = Files.list(dir)) {
                assertEquals(shot.files().size(),
                        written.filter(p -> p.getFileName().toString().startsWith(name + "."))
                                .count(), shot.name() + ": no other file");
            }
        }
    }
}
