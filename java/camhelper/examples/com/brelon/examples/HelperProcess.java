package com.brelon.examples;

import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.util.concurrent.TimeUnit;

/**
 * A CamHelper child process held by its lifeline, as the application keeps it: started, connected
 * to once it listens, the lifeline byte sent; letting go of the lifeline ends it. The helper
 * listens on its own port; CAMHELPER_TEST_PORT, where set, names another one.
 */
final class HelperProcess implements AutoCloseable {
    private static final int PORT = 54839;
    private static final int LIFELINE = 66;

    final int port;
    private final Process process;
    private final Socket lifeline;

    private HelperProcess(int port, Process process, Socket lifeline) {
        this.port = port;
        this.process = process;
        this.lifeline = lifeline;
    }

    /** Starts the program; its log lines go to this process's own output when verbose. */
    static HelperProcess start(String program, boolean verbose)
            throws IOException, InterruptedException {
        String env = System.getenv("CAMHELPER_TEST_PORT");
        int port = env == null || env.isEmpty() ? PORT : Integer.parseInt(env);
        ProcessBuilder builder = new ProcessBuilder(program);
        if (verbose) {
            builder.inheritIO();
        } else {
            builder.redirectOutput(ProcessBuilder.Redirect.DISCARD);
            builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        }
        Process process = builder.start();
        try {
            Socket lifeline = connect(port, process);
            OutputStream out = lifeline.getOutputStream();
            out.write(LIFELINE);
            out.flush();
            return new HelperProcess(port, process, lifeline);
        } catch (IOException | InterruptedException e) {
            process.destroyForcibly();
            throw e;
        }
    }

    /** The first connection once the helper listens; it may take a moment to start. */
    private static Socket connect(int port, Process helper)
            throws IOException, InterruptedException {
        for (int attempt = 0; attempt < 100; attempt++) {
            try {
                return new Socket(InetAddress.getLoopbackAddress(), port);
            } catch (IOException notYet) {
                if (!helper.isAlive()) {
                    throw new IOException("CamHelper ended with status " + helper.exitValue());
                }
                Thread.sleep(100);
            }
        }
        throw new IOException("CamHelper is not listening on port " + port);
    }

    /**
     * Lets go of the lifeline, which ends CamHelper, and waits for it: its exit status, or -1 when
     * it did not end within ten seconds (it is then killed).
     */
    int end() throws IOException, InterruptedException {
        lifeline.close();
        if (process.waitFor(10, TimeUnit.SECONDS)) {
            return process.exitValue();
        }
        process.destroyForcibly();
        return -1;
    }

    @Override
    public void close() throws IOException, InterruptedException {
        if (!lifeline.isClosed()) {
            end();
        }
    }
}
