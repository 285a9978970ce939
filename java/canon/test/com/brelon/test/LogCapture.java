package com.brelon.test;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/** Collects what the native libraries log to the "Fennor" logger. */
public final class LogCapture {
    // Held strongly: the logging framework keeps loggers only weakly.
    private static final Logger LOGGER = Logger.getLogger("Fennor");
    private static final List<String> MESSAGES = new ArrayList<>();
    private static volatile Consumer<String> listener;

    static {
        LOGGER.setUseParentHandlers(false);
        LOGGER.addHandler(new Handler() {
            @Override
            public void publish(LogRecord record) {
                Consumer<String> l = listener;
                if (l != null) {
                    l.accept(record.getMessage());
                }
                synchronized (MESSAGES) {
                    MESSAGES.add(record.getMessage());
                    MESSAGES.notifyAll();
                }
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        });
    }

    private LogCapture() {}

    /** Adds an entry of the test's own (an upcall, say) to the same ordered list as the log lines. */
    public static void note(String entry) {
        synchronized (MESSAGES) {
            MESSAGES.add(entry);
            MESSAGES.notifyAll();
        }
    }

    /**
     * Has every log line passed to l first, on the thread that logs it, as an application's own
     * handler would see it; null stops that.
     */
    public static void listen(Consumer<String> l) {
        listener = l;
    }

    /** Makes sure the handler is installed. */
    public static void install() {}

    public static List<String> messages() {
        synchronized (MESSAGES) {
            return new ArrayList<>(MESSAGES);
        }
    }

    /** The messages so far, which are then forgotten. */
    public static List<String> take() {
        synchronized (MESSAGES) {
            List<String> copy = new ArrayList<>(MESSAGES);
            MESSAGES.clear();
            return copy;
        }
    }

    /** Waits up to timeoutMillis for a message equal to text; true when it arrived. */
    public static boolean await(String text, long timeoutMillis) throws InterruptedException {
        long end = System.currentTimeMillis() + timeoutMillis;
        synchronized (MESSAGES) {
            while (!MESSAGES.contains(text)) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) {
                    return false;
                }
                MESSAGES.wait(left);
            }
            return true;
        }
    }
}
