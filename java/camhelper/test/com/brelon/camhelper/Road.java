package com.brelon.camhelper;

import com.brelon.camera.canon.CanonEdsWrapper;
import com.brelon.camera.nikon.NikonSoakRun;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

/**
 * One road to the Canon bridge: the JNI library in this JVM, or a CamHelper child process over its
 * wire protocol. Each records the upcalls it receives, in order, as "object S 0x208", "progress S
 * P", "state S 0xE P" and "property S 0xE 0xID P".
 */
abstract class Road extends EventLog {
    final CanonApi canon;

    Road(String name, Object target) {
        super(name);
        this.canon = forward(CanonApi.class, target);
    }

    /**
     * The interface `api` over `target`, a class that declares the same methods without
     * implementing it (a bridge's JNI class or its wire client): each call goes to the method of
     * the same name and parameters, and what it throws is thrown as it is.
     */
    static <T> T forward(Class<T> api, Object target) {
        return NikonSoakRun.forward(api, target);
    }

    private static String hex(int v) {
        return "0x" + Integer.toHexString(v);
    }

    // The upcalls of either road, recorded alike.
    int objectEvent(int session, int event) {
        note("object " + session + " " + hex(event));
        return 0;
    }

    int propertyEvent(int session, int event, int propertyId, int param) {
        note("property " + session + " " + hex(event) + " " + hex(propertyId) + " " + param);
        return 0;
    }

    int stateEvent(int session, int event, int param) {
        note("state " + session + " " + hex(event) + " " + param);
        return 0;
    }

    boolean progress(int session, int percent) {
        note("progress " + session + " " + percent);
        return false;
    }

    /** The JNI library, libEosLink, in this JVM. */
    static final class Jni extends Road {
        private Jni(Recorder recorder) {
            super("JNI", recorder);
            recorder.road = this;
        }

        static Jni start() {
            return new Jni(new Recorder());
        }

        /** The JNI class with its upcalls recorded. */
        static final class Recorder extends CanonEdsWrapper {
            volatile Road road;

            @Override
            public int handleObjectEvent(int session, int event, int objectRef) {
                return road.objectEvent(session, event);
            }

            @Override
            public int handlePropertyEvent(int session, int event, int propertyId, int param) {
                return road.propertyEvent(session, event, propertyId, param);
            }

            @Override
            public int handleStateEvent(int session, int event, int param) {
                return road.stateEvent(session, event, param);
            }

            @Override
            public boolean progressCallback(int session, int percent) {
                return road.progress(session, percent);
            }
        }
    }

    /** A CamHelper child process on a free port of its own, spoken to by CanonWireClient. */
    static final class CamHelper extends Road {
        final Process process;
        final Path log;
        final int port;
        /** The road's own client: a second client would take the callback connection over. */
        final CanonWireClient client;

        private CamHelper(Process process, Path log, int port, Recorder client) {
            super("CamHelper", client);
            this.process = process;
            this.log = log;
            this.port = port;
            this.client = client;
            client.road = this;
        }

        static CamHelper start() throws Exception {
            Launched helper = launch(java.util.Map.of());
            return new CamHelper(helper.process, helper.log, helper.port,
                    new Recorder(helper.port));
        }

        /** A CamHelper child process that has started its server. */
        record Launched(Process process, Path log, int port) {}

        /** Starts CamHelper on a free port with these environment variables added. */
        static Launched launch(java.util.Map<String, String> env) throws Exception {
            Path dir = Files.createTempDirectory("camhelper-road");
            Path log = dir.resolve("err");
            for (int attempt = 0;; attempt++) {
                int port;
                InetAddress loopback = InetAddress.getLoopbackAddress();
                try (ServerSocket probe = new ServerSocket(0, 1, loopback)) {
                    port = probe.getLocalPort();
                }
                ProcessBuilder builder = new ProcessBuilder(System.getenv("CAMHELPER_PROGRAM"));
                builder.environment().putAll(env);
                builder.environment().put("CAMHELPER_TEST_PORT", Integer.toString(port));
                builder.redirectError(log.toFile()).redirectOutput(dir.resolve("out").toFile());
                Process process = builder.start();
                long end = System.currentTimeMillis() + 20_000;
                while (System.currentTimeMillis() < end && process.isAlive()
                        && !Files.readString(log).contains("Starting server\n")) {
                    Thread.sleep(10);
                }
                if (process.isAlive() && Files.readString(log).contains("Starting server\n")) {
                    return new Launched(process, log, port);
                }
                process.destroyForcibly();
                if (attempt == 4) {
                    throw new IllegalStateException(
                            "CamHelper did not start: " + Files.readString(log));
                }
            }
        }

        /** Ends a helper through its lifeline; answers its exit status. */
        static int endThroughLifeline(Process process, int port) throws Exception {
            try (Socket lifeline = new Socket(InetAddress.getLoopbackAddress(), port)) {
                OutputStream out = lifeline.getOutputStream();
                out.write(66);
                out.write(1);
                if (!process.waitFor(20, TimeUnit.SECONDS)) {
                    process.destroyForcibly();
                    return -1;
                }
            }
            return process.exitValue();
        }

        /** Ends the helper through its lifeline; answers its exit status. */
        int endThroughLifeline() throws Exception {
            client.close();
            return endThroughLifeline(process, port);
        }

        /** The wire client with its upcalls recorded. */
        static final class Recorder extends CanonWireClient {
            volatile Road road;

            Recorder(int port) throws IOException {
                super(port);
            }

            @Override
            public int handleObjectEvent(int session, int event, int objectRef) {
                return road.objectEvent(session, event);
            }

            @Override
            public int handlePropertyEvent(int session, int event, int propertyId, int param) {
                return road.propertyEvent(session, event, propertyId, param);
            }

            @Override
            public int handleStateEvent(int session, int event, int param) {
                return road.stateEvent(session, event, param);
            }

            @Override
            public boolean progressCallback(int session, int percent) {
                return road.progress(session, percent);
            }
        }
    }
}
