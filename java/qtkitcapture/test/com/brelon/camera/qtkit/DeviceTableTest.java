package com.brelon.camera.qtkit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.QTKitCaptureSim;
import com.brelon.test.LogCapture;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

/** The shared table of device lists and opened devices (tests/QTKitCapture/device_cases.txt). */
class DeviceTableTest {
    private static final QTKitCapture capture = new QTKitCapture();

    @TestFactory
    Stream<DynamicTest> deviceCases() throws Exception {
        Path table = Path.of(System.getenv("QTKITCAPTURE_CASES"));
        List<String> lines = Files.readAllLines(table, StandardCharsets.UTF_8);
        return lines.stream().filter(l -> !l.isBlank() && !l.startsWith("#"))
                .map(l -> DynamicTest.dynamicTest("[" + l.split("\\|")[0].trim() + "]", () -> run(l)));
    }

    private static void run(String line) throws Exception {
        String[] f = line.split("\\|", -1);
        assertEquals(7, f.length, line);
        LogCapture.install();
        assertTrue(QTKitCaptureSim.loadScenarioText(f[0].trim()));
        QTKitCaptureSim.takeSystemLog();
        LogCapture.take();

        int count = Integer.parseInt(f[1].trim());
        assertEquals(count, capture.GetCameraCount());
        String[] names = f[2].trim().isEmpty() ? new String[0] : f[2].trim().split(",");
        assertEquals(count, names.length);
        for (int i = 0; i < count; ++i) {
            assertEquals(names[i].equals("null") ? null : names[i], capture.GetCameraName(i));
        }
        assertNull(capture.GetCameraName(-1));
        assertNull(capture.GetCameraName(count));
        assertEquals(0, capture.DoSelectCamera(-1));
        assertEquals(0, capture.DoSelectCamera(count));

        long camera = capture.DoSelectCamera(0);
        try {
            opened(f, camera);
        } finally {
            capture.ReleaseCamera(camera);
        }
        assertEquals(0, QTKitCaptureSim.runningSessions());
    }

    private static void opened(String[] f, long camera) throws Exception {
        String frame = f[3].trim();
        if (frame.equals("-")) {
            assertEquals(0, camera);
        } else {
            assertNotEquals(0, camera);
            String[] size = frame.split("x");
            Cameras.awaitFrame(capture, camera, Integer.parseInt(size[0]), Integer.parseInt(size[1]));
        }
        check(f[4].trim(), QTKitCaptureSim::outputAttributes);
        check(f[5].trim(), QTKitCaptureSim::inputConnections);

        List<String> logged = LogCapture.take();
        String system = QTKitCaptureSim.takeSystemLog();
        if (!f[6].trim().equals("-")) {
            for (String expected : f[6].trim().split(";")) {
                if (expected.startsWith("syslog ")) {
                    assertTrue(system.contains(expected.substring(7) + "\n"), system);
                } else {
                    assertTrue(logged.contains("QTKitCapture: " + expected), logged.toString());
                }
            }
        }
    }

    /** "<device> <text>": the stand-in's text for that device; "-": nothing to check. */
    private static void check(String expected, java.util.function.IntFunction<String> query) {
        if (expected.equals("-")) {
            return;
        }
        int space = expected.indexOf(' ');
        int device = Integer.parseInt(expected.substring(0, space));
        assertEquals(expected.substring(space + 1), query.apply(device));
    }
}
