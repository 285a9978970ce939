package com.brelon.camera.canon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.EdsdkSim;
import com.brelon.test.LogCapture;
import com.brelon.test.ThreadDump;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.jupiter.api.MethodOrderer.OrderAnnotation;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * Starts of the SDK from two threads at once, one of them the application's event thread, under
 * the log handler named by CANON_LOG_HANDLER: "invokeAndWait" hands every log line to the event
 * thread and waits until it has taken it; "synchronized" takes the line under a monitor that the
 * event thread holds around its own calls. The first start runs in this JVM, so the steps run in
 * order in a JVM of their own. A call that does not return fails the test with every thread's
 * stack.
 */
@TestMethodOrder(OrderAnnotation.class)
class StartupHandlersTest {
    private static final boolean INVOKE_AND_WAIT =
            "invokeAndWait".equals(System.getenv("CANON_LOG_HANDLER"));
    private static final Object MONITOR = new Object();
    private static final ExecutorService EVENT_THREAD = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "event thread");
        t.setDaemon(true);
        return t;
    });
    private static final ExecutorService OTHER_THREAD = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "other caller");
        t.setDaemon(true);
        return t;
    });
    private static volatile Thread eventThread;
    private static final CompletableFuture<Boolean> startedInUpcall = new CompletableFuture<>();
    /** Counted down as a caller logs that it created the EDSDK thread. */
    private static final CountDownLatch creatorLogs = new CountDownLatch(1);

    /** Ends the SDK and starts it again from inside a state-event upcall, on the EDSDK thread. */
    private static final CanonEdsWrapper canon = new CanonEdsWrapper() {
        @Override
        public int handleStateEvent(int session, int event, int param) {
            synchronized (MONITOR) {
                if (event == 0x302) {
                    int result = TerminateSDK() | InitializeSDK();
                    startedInUpcall.complete(result == 0 && EdsdkSim.sdkStarted());
                }
                return 0;
            }
        }
    };

    static {
        try {
            eventThread = EVENT_THREAD.submit(Thread::currentThread).get();
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
        LogCapture.install();
        LogCapture.listen(line -> {
            if (line.startsWith("CanonEds: Creating thread")) {
                creatorLogs.countDown();
            }
            if (!INVOKE_AND_WAIT) {
                synchronized (MONITOR) {
                    Thread.yield();
                }
            } else if (Thread.currentThread() != eventThread) {
                try {
                    EVENT_THREAD.submit(Thread::yield).get();
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            }
        });
    }

    private static <T> T within(Future<T> call, String what) throws Exception {
        try {
            return call.get(30, TimeUnit.SECONDS);
        } catch (TimeoutException e) {
            throw new AssertionError(
                    what + " did not return; threads:\n" + ThreadDump.allStacks());
        }
    }

    /** The call on the event thread, inside the monitor under the synchronized handler. */
    private static <T> Future<T> onEventThread(Callable<T> call) {
        return EVENT_THREAD.submit(() -> {
            if (INVOKE_AND_WAIT) {
                return call.call();
            }
            synchronized (MONITOR) {
                return call.call();
            }
        });
    }

    /** InitializeSDK from the event thread and from another thread at the same moment. */
    private static void startFromBothThreads() throws Exception {
        CyclicBarrier together = new CyclicBarrier(2);
        Future<Integer> event = onEventThread(() -> {
            together.await();
            return canon.InitializeSDK();
        });
        Future<Integer> other = OTHER_THREAD.submit(() -> {
            together.await();
            return canon.InitializeSDK();
        });
        assertEquals(0, within(event, "InitializeSDK on the event thread"));
        assertEquals(0, within(other, "InitializeSDK on the other thread"));
        assertTrue(EdsdkSim.sdkStarted(), "the SDK runs once both calls have returned");
    }

    private static long logged(String line) {
        return LogCapture.messages().stream().filter(line::equals).count();
    }

    /**
     * Waits until the SDK has been started `starts` times in all and each start has been logged:
     * the EDSDK thread is then done with the round. (While it logs a start, under either handler,
     * it waits for the event thread; a start the event thread asks for meanwhile waits in turn,
     * up to 10 s, for the EDSDK thread. Rounds begin with the thread free, as an application's
     * restarts do.)
     */
    private static void awaitStartsLogged(int starts) throws InterruptedException {
        long end = System.currentTimeMillis() + 10_000;
        while ((EdsdkSim.initializeCount() != starts
                || logged("CanonEds: Initialized EDSDK 0") != starts)
                && System.currentTimeMillis() < end) {
            Thread.sleep(5);
        }
        assertEquals(starts, EdsdkSim.initializeCount());
        assertEquals(starts, logged("CanonEds: Initialized EDSDK 0"));
    }

    /**
     * The other thread starts first and creates the EDSDK thread; while it logs that, waiting for
     * the event thread (or for the monitor the event thread holds), the event thread starts too.
     */
    @Test
    @Order(1)
    void theFirstStartFromTwoThreadsReturnsOnBoth() throws Exception {
        CountDownLatch eventThreadReady = new CountDownLatch(1);
        Future<Integer> event = onEventThread(() -> {
            eventThreadReady.countDown();
            assertTrue(creatorLogs.await(30, TimeUnit.SECONDS));
            return canon.InitializeSDK();
        });
        eventThreadReady.await();
        Future<Integer> other = OTHER_THREAD.submit(() -> canon.InitializeSDK());
        assertEquals(0, within(event, "InitializeSDK on the event thread"));
        assertEquals(0, within(other, "InitializeSDK on the other thread"));
        assertTrue(EdsdkSim.sdkStarted(), "the SDK runs once both calls have returned");
        assertTrue(LogCapture.await("CanonEds: Initialized EDSDK 0", 10_000));
        assertEquals(1, logged("CanonEds: Creating thread 0"));
    }

    @Test
    @Order(2)
    void restartsFromTwoThreadsReturnOnBoth() throws Exception {
        for (int round = 0; round < 20; round++) {
            assertEquals(0, canon.TerminateSDK());
            // Once the SDK has ended, no start asked for before is made any more.
            int before = EdsdkSim.initializeCount();
            awaitStartsLogged(before);
            startFromBothThreads();
            awaitStartsLogged(before + 2); // each of the two calls starts the SDK once
        }
    }

    @Test
    @Order(3)
    void aStartFromAnEventUpcallIsMadeAtOnce() throws Exception {
        EdsdkSim.reset();
        int camera = EdsdkSim.addCamera("Canon EOS 50D", 1);
        int session = canon.DoOpenSession(canon.GetCameraList()[0]);
        try {
            int before = EdsdkSim.initializeCount();
            EdsdkSim.raiseStateEvent(camera, 0x302, 0);
            assertTrue(within(startedInUpcall, "InitializeSDK in the state-event upcall"),
                    "the SDK runs when InitializeSDK returns in the upcall");
            awaitStartsLogged(before + 1);
        } finally {
            canon.CloseSession(session);
        }
    }
}
