package com.brelon.camera.nikon;

import com.brelon.sim.MaidSim;
import com.brelon.test.LogCapture;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.logging.Handler;
import java.util.logging.LogRecord;

/** What the Nikon tests share: the module folder, bundles made in test folders, the bridge's lines. */
final class Fixtures {
    private Fixtures() {}

    static final String FOLDER = MaidSim.moduleFolder();
    static final int TYPE0001 = 8;
    static final Path MODULE_EXECUTABLE =
            Path.of(FOLDER, "Type0001 Module.bundle", "Contents", "MacOS", "Type0001 Module");

    /**
     * A log handler that runs `action` inside `monitor`, as the application's synchronized handlers
     * do: a native that gives a line while another thread holds the monitor waits for it.
     */
    static Handler synchronizedHandler(Object monitor, Runnable action) {
        return new Handler() {
            @Override
            public void publish(LogRecord record) {
                synchronized (monitor) {
                    action.run();
                }
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
    }

    /** A bundle folder whose executable is a link to the given shared object. */
    static void makeBundle(Path bundle, Path executable) throws IOException {
        String name = bundle.getFileName().toString();
        int dot = name.lastIndexOf('.');
        if (dot > 0) {
            name = name.substring(0, dot);
        }
        Path macos = Files.createDirectories(bundle.resolve("Contents").resolve("MacOS"));
        Files.createSymbolicLink(macos.resolve(name), executable);
    }

    static void makeBundle(Path bundle) throws IOException {
        makeBundle(bundle, MODULE_EXECUTABLE);
    }

    /** The bridge's log lines since the last take, without the "NikonMaid: " tag. */
    static List<String> lines() {
        List<String> lines = new ArrayList<>();
        for (String message : LogCapture.take()) {
            if (message.startsWith("NikonMaid: ")) {
                lines.add(message.substring("NikonMaid: ".length()));
            }
        }
        return lines;
    }

    static int count(List<String> lines, String line) {
        int n = 0;
        for (String l : lines) {
            n += l.equals(line) ? 1 : 0;
        }
        return n;
    }

    /** Threads that never keep the virtual machine from ending, should a test give up on one. */
    static ExecutorService daemons() {
        return Executors.newCachedThreadPool(r -> {
            Thread t = new Thread(r);
            t.setDaemon(true);
            return t;
        });
    }

    static int countLines(String log, String prefix) {
        int n = 0;
        for (String line : log.split("\n")) {
            n += line.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }
}
