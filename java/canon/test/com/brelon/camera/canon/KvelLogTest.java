package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.brelon.test.LogCapture;
import com.brelon.test.NativeLog;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class KvelLogTest {
    @BeforeEach
    void clear() {
        LogCapture.install();
        LogCapture.take();
    }

    private static String repeat(char c, int n) {
        return String.valueOf(c).repeat(n);
    }

    static Stream<Arguments> lines() {
        return Stream.of(
                Arguments.of("one trailing newline is dropped", "hello\n", "hello"),
                Arguments.of("of two trailing newlines one stays", "hello\n\n", "hello\n"),
                Arguments.of("a newline inside stays", "a\nb\n", "a\nb"),
                Arguments.of("empty message keeps the blank", "", ""),
                Arguments.of("219 bytes pass whole", repeat('a', 219), repeat('a', 219)),
                Arguments.of("300 bytes are cut to 219", repeat('b', 300), repeat('b', 219)),
                Arguments.of("a newline among the cut-off bytes is not seen",
                        repeat('c', 219) + "\n" + repeat('d', 80), repeat('c', 219)),
                Arguments.of("a newline as byte 219 is the last byte and is dropped",
                        repeat('e', 218) + "\n" + repeat('f', 10), repeat('e', 218)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("lines")
    void lineReachesTheFennorLogger(String name, String message, String expected) {
        NativeLog.debug(message);
        assertEquals(List.of("CanonEds: " + expected), LogCapture.take());
    }

    @Test
    void bridgeLineWithFormattedValue() {
        NativeLog.debugPicture(0);
        assertEquals(List.of("CanonEds: picture 0"), LogCapture.take());
    }

    @Test
    void linesFromAnotherThreadArriveToo() throws Exception {
        Thread t = new Thread(() -> NativeLog.debug("from a thread\n"));
        t.start();
        t.join();
        assertEquals(List.of("CanonEds: from a thread"), LogCapture.take());
    }
}
