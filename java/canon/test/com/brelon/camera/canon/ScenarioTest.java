package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.locks.LockSupport;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

/**
 * The scenario table shared with the helper build's test (tests/CanonEds/scenarios.txt, named by
 * the environment variable CANON_SCENARIOS), run against libEosLink. The file describes its steps.
 */
class ScenarioTest {
    private static final RecordingWrapper canon = new RecordingWrapper();

    @BeforeAll
    static void start() throws Exception {
        CanonSdk.start(canon);
    }

    record Scenario(String name, List<String> steps) {}

    static List<Scenario> load() throws Exception {
        List<Scenario> scenarios = new ArrayList<>();
        for (String raw : Files.readAllLines(Path.of(System.getenv("CANON_SCENARIOS")))) {
            String line = raw.strip();
            if (line.isEmpty() || line.startsWith("#")) {
                continue;
            }
            if (line.startsWith("scenario ")) {
                scenarios.add(new Scenario(line.substring(9), new ArrayList<>()));
            } else {
                scenarios.get(scenarios.size() - 1).steps().add(line);
            }
        }
        return scenarios;
    }

    @TestFactory
    Stream<DynamicTest> scenarios() throws Exception {
        return load().stream().map(s -> DynamicTest.dynamicTest(s.name(), () -> new Run().all(s)));
    }

    static int number(String text) {
        return (int) (long) Long.decode(text);
    }

    /** The words of a step and the text after its first n words. */
    static String rest(String line, int n) {
        String s = line;
        for (int i = 0; i < n; i++) {
            s = s.strip();
            int space = s.indexOf(' ');
            s = space < 0 ? "" : s.substring(space + 1);
        }
        return s.strip();
    }

    /** One scenario's state: its camera, session, the last fetched array, the logs since a mark. */
    static final class Run {
        int camera;
        int session;
        boolean opened;
        byte[] fetched;
        final StringBuilder calls = new StringBuilder();
        final List<String> log = new ArrayList<>();

        void all(Scenario s) throws Exception {
            try {
                for (String step : s.steps()) {
                    try {
                        step(step);
                    } catch (AssertionError e) {
                        throw new AssertionError("at \"" + step + "\": " + e.getMessage(), e);
                    }
                }
            } finally {
                closeOpened();
            }
        }

        void closeOpened() {
            if (opened) {
                canon.CloseSession(session);
            }
            opened = false;
        }

        void mark() {
            EdsdkSim.takeCallLog();
            LogCapture.take();
            calls.setLength(0);
            log.clear();
        }

        String calls() {
            calls.append(EdsdkSim.takeCallLog());
            return calls.toString();
        }

        List<String> log() {
            for (String m : LogCapture.take()) {
                if (m.startsWith("CanonEds: ")) {
                    log.add(m.substring(10));
                }
            }
            return log;
        }

        void camera(int subtype, String model) {
            closeOpened();
            EdsdkSim.reset();
            EdsdkSim.addCamera(model, subtype);
            camera = canon.GetCameraList()[0];
            mark();
        }

        void step(String line) throws Exception {
            String[] w = line.split("\\s+");
            switch (w[0]) {
                case "camera" -> camera(number(w[1]), rest(line, 2));
                case "open" -> {
                    camera(number(w[1]), rest(line, 2));
                    session = canon.DoOpenSession(camera);
                    assertNotEquals(0, session, "the session did not open");
                    opened = true;
                    mark();
                }
                case "use" -> session = number(w[1]);
                case "sim" -> sim(w, line);
                case "call" -> call(line);
                case "expect" -> expect(w, line);
                case "await" -> assertTrue(LogCapture.await("CanonEds: " + rest(line, 2), 10_000),
                        "never logged: " + rest(line, 2));
                case "mark" -> mark();
                case "race" -> race(number(w[2]));
                default -> fail("unknown step");
            }
        }

        void sim(String[] w, String line) {
            switch (w[1]) {
                case "property" -> EdsdkSim.setProperty(1, number(w[2]), number(w[3]), number(w[4]));
                case "text" -> EdsdkSim.setPropertyText(1, number(w[2]), rest(line, 3));
                case "size" -> EdsdkSim.setPropertySize(1, number(w[2]), number(w[3]), number(w[4]));
                case "desc" -> EdsdkSim.setPropertyDesc(1, number(w[2]),
                        Arrays.stream(w, 3, w.length).mapToInt(ScenarioTest::number).toArray());
                case "fail" -> EdsdkSim.fail(w[2], number(w[3]), number(w[4]), number(w[5]));
                case "stale" -> EdsdkSim.setStaleReads(1, number(w[2]), number(w[3]));
                case "frame" -> EdsdkSim.queueEvfFrame(1, frame(number(w[2]), number(w[3])));
                case "state-event" -> EdsdkSim.raiseStateEvent(1, number(w[2]), number(w[3]));
                case "remove" -> EdsdkSim.removeCamera(1);
                case "remove-at" -> EdsdkSim.removeCameraAt(1, w[2], number(w[3]));
                default -> fail("unknown sim step");
            }
        }

        static byte[] frame(int length, int fill) {
            byte[] data = new byte[length];
            Arrays.fill(data, (byte) fill);
            data[0] = (byte) 0xFF;
            data[1] = (byte) 0xD8;
            return data;
        }

        void call(String line) {
            int arrow = line.indexOf("=>");
            String[] w = (arrow < 0 ? line : line.substring(0, arrow)).strip().split("\\s+");
            String expected = arrow < 0 ? null : line.substring(arrow + 2).strip();
            Object answer = invoke(w);
            if (answer instanceof byte[] bytes) {
                fetched = bytes;
            }
            if (expected != null) {
                check(answer, expected);
            }
        }

        Object invoke(String[] w) {
            int s = session;
            return switch (w[1]) {
                case "DoOpenSession" -> {
                    session = canon.DoOpenSession(camera);
                    opened = session != 0;
                    yield session;
                }
                case "CloseSession" -> {
                    opened = false;
                    yield canon.CloseSession(s);
                }
                case "ExtendShutdownTimer" -> {
                    canon.ExtendShutdownTimer(s);
                    yield null;
                }
                case "DoStartLiveView" -> canon.DoStartLiveView(s);
                case "DoStopLiveView" -> canon.DoStopLiveView(s);
                case "DoGetLiveViewImageData" -> canon.DoGetLiveViewImageData(s);
                case "SetLiveViewZoom" -> {
                    canon.SetLiveViewZoom(s, number(w[2]) != 0);
                    yield null;
                }
                case "IsLiveViewZoom" -> canon.IsLiveViewZoom(s);
                case "SetLiveViewZoomPosition" -> {
                    canon.SetLiveViewZoomPosition(s, Float.parseFloat(w[2]), Float.parseFloat(w[3]));
                    yield null;
                }
                case "GetLiveViewZoomPositionX" -> canon.GetLiveViewZoomPositionX(s);
                case "GetLiveViewZoomPositionY" -> canon.GetLiveViewZoomPositionY(s);
                case "DriveFocus" -> {
                    canon.DriveFocus(s, number(w[2]));
                    yield null;
                }
                case "GetSetting" -> canon.GetSetting(s, number(w[2]));
                case "SetSetting" -> canon.SetSetting(s, number(w[2]), number(w[3]));
                case "GetSettingOptions" -> canon.GetSettingOptions(s, number(w[2]));
                case "GetFirmwareVersion" -> canon.GetFirmwareVersion(s);
                default -> throw new AssertionError("unknown native " + w[1]);
            };
        }

        static void check(Object answer, String expected) {
            String[] w = expected.split("\\s+");
            switch (w[0]) {
                case "null" -> assertNull(answer);
                case "true", "false" -> assertEquals(Boolean.valueOf(w[0]), answer);
                case "nonzero" -> assertNotEquals(0, answer);
                case "jpeg" -> {
                    byte[] a = (byte[]) answer;
                    assertNotNull(a);
                    assertTrue(a.length > 2 && a[0] == (byte) 0xFF && a[1] == (byte) 0xD8);
                }
                case "array" -> {
                    assertNotNull(answer);
                    assertEquals(number(w[1]), ((byte[]) answer).length);
                }
                case "ints" -> assertArrayEquals(
                        Arrays.stream(w, 1, w.length).mapToInt(ScenarioTest::number).toArray(),
                        (int[]) answer);
                case "text" -> assertEquals(rest(expected, 1), answer);
                default -> {
                    if (answer instanceof Float f) {
                        boolean near = w[0].startsWith("~");
                        float value = Float.parseFloat(near ? w[0].substring(1) : w[0]);
                        assertEquals(value, f, near ? 1e-3f : 0f);
                    } else {
                        assertEquals(number(w[0]), answer);
                    }
                }
            }
        }

        void expect(String[] w, String line) {
            if (w[1].equals("byte")) {
                assertNotNull(fetched, "no array fetched");
                assertEquals((byte) number(w[3]), fetched[number(w[2])]);
            } else if (w[1].equals("property")) {
                assertEquals(number(w[3]), EdsdkSim.property(1, number(w[2])));
            } else if (w[1].equals("calls")) {
                String all = calls();
                if (w[2].equals("count")) {
                    String text = rest(line, 4);
                    assertEquals(number(w[3]), all.lines().filter(l -> l.startsWith(text)).count(), all);
                } else {
                    String text = rest(line, 3);
                    boolean has = all.lines().anyMatch(l -> l.startsWith(text));
                    assertEquals(w[2].equals("has"), has, all);
                }
            } else if (w[1].equals("log")) {
                List<String> lines = log();
                if (w[2].equals("count")) {
                    String text = rest(line, 4);
                    assertEquals(number(w[3]), lines.stream().filter(l -> l.startsWith(text)).count(),
                            lines.toString());
                } else {
                    assertTrue(lines.contains(rest(line, 3)), lines.toString());
                }
            } else {
                fail("unknown expectation");
            }
        }

        /**
         * Three threads fetch frames from one session while a fourth closes it, round after round:
         * every answer is null or a whole JPEG frame that stays readable, and nothing crashes.
         */
        void race(int rounds) throws Exception {
            for (int round = 0; round < rounds; round++) {
                camera(1, "Canon EOS 50D");
                int s = canon.DoOpenSession(camera);
                assertNotEquals(0, s);
                assertEquals(0, canon.DoStartLiveView(s));
                CountDownLatch go = new CountDownLatch(1);
                AtomicReference<String> wrong = new AtomicReference<>();
                List<Thread> threads = new ArrayList<>();
                for (int t = 0; t < 3; t++) {
                    threads.add(new Thread(() -> {
                        try {
                            go.await();
                            for (int i = 0; i < 50; i++) {
                                byte[] frame = canon.DoGetLiveViewImageData(s);
                                if (frame == null) {
                                    continue;
                                }
                                if (frame.length < 2 || frame[0] != (byte) 0xFF || frame[1] != (byte) 0xD8) {
                                    wrong.set("not a live-view frame");
                                }
                            }
                        } catch (Throwable e) {
                            wrong.set(e.toString());
                        }
                    }));
                }
                long delayNanos = ThreadLocalRandom.current().nextInt(500) * 1000L;
                threads.add(new Thread(() -> {
                    try {
                        go.await();
                        LockSupport.parkNanos(delayNanos);
                        int result = canon.CloseSession(s);
                        if (result != 0) {
                            wrong.set("close answered " + result);
                        }
                    } catch (Throwable e) {
                        wrong.set(e.toString());
                    }
                }));
                threads.forEach(Thread::start);
                go.countDown();
                for (Thread t : threads) {
                    t.join();
                }
                assertNull(wrong.get(), "round " + round);
                assertNull(canon.DoGetLiveViewImageData(s), "the session is closed");
            }
        }
    }
}
