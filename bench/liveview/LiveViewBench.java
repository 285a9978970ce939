import com.brelon.camera.canon.CanonEdsWrapper;
import com.brelon.sim.EdsdkSim;
import java.lang.management.ManagementFactory;
import java.util.logging.Logger;

/**
 * Fetches live-view frames of about 200 KB through libEosLink in a loop and prints, from one run:
 * frames per second, the native cost per frame as a ratio to one copy of the frame
 * (System.arraycopy, which is a memcpy), and the Java heap allocated per frame in the steady state.
 */
public final class LiveViewBench {
    private static final Logger FENNOR = Logger.getLogger("Fennor");

    private LiveViewBench() {}

    public static void main(String[] args) throws Exception {
        int frames = args.length > 0 ? Integer.parseInt(args[0]) : 3000;
        FENNOR.setUseParentHandlers(false);     // the bridge's lines are not what is measured

        CanonEdsWrapper canon = new CanonEdsWrapper();
        canon.InitializeSDK();
        EdsdkSim.reset();
        EdsdkSim.addCamera("Canon EOS 50D", 1);
        EdsdkSim.setEvfFrameSize(1, 720, 480);
        int session = canon.DoOpenSession(canon.GetCameraList()[0]);
        if (session == 0 || canon.DoStartLiveView(session) != 0) {
            throw new IllegalStateException("live view did not start");
        }

        // Warm-up: the kept array reaches the longest frame's length, the JIT settles.
        int longest = 0;
        for (int i = 0; i < 500; i++) {
            longest = Math.max(longest, canon.DoGetLiveViewImageData(session).length);
        }

        // The camera's frames differ from one to the next: a fetch that only answered the kept
        // array again would show one frame.
        java.util.Set<Integer> distinct = new java.util.HashSet<>();
        for (int i = 0; i < 8; i++) {
            distinct.add(java.util.Arrays.hashCode(canon.DoGetLiveViewImageData(session)));
        }
        if (distinct.size() < 2) {
            throw new IllegalStateException("the fetch does not deliver new frames");
        }

        com.sun.management.ThreadMXBean threads =
                (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
        long heapBefore = threads.getCurrentThreadAllocatedBytes();
        long start = System.nanoTime();
        long checksum = 0;
        for (int i = 0; i < frames; i++) {
            byte[] frame = canon.DoGetLiveViewImageData(session);
            checksum += frame[i % 1024];
        }
        long fetchNanos = System.nanoTime() - start;
        long heapPerFrame = (threads.getCurrentThreadAllocatedBytes() - heapBefore) / frames;

        byte[] source = new byte[longest];
        byte[] target = new byte[longest];
        for (int i = 0; i < 2000; i++) {
            System.arraycopy(source, 0, target, 0, longest);
        }
        int copies = frames * 4;
        start = System.nanoTime();
        for (int i = 0; i < copies; i++) {
            source[i % longest] = (byte) i;
            System.arraycopy(source, 0, target, 0, longest);
        }
        long copyNanos = System.nanoTime() - start;
        checksum += target[7];

        double perFrame = (double) fetchNanos / frames;
        double perCopy = (double) copyNanos / copies;
        System.out.printf("frame length (longest)      %d bytes%n", longest);
        System.out.printf("frames fetched              %d%n", frames);
        System.out.printf("frames per second           %.0f%n", 1e9 / perFrame);
        System.out.printf("native cost per frame       %.1f us%n", perFrame / 1000);
        System.out.printf("one copy of the frame       %.1f us%n", perCopy / 1000);
        System.out.printf("ratio fetch / copy          %.1f%n", perFrame / perCopy);
        System.out.printf("Java heap per frame         %d bytes%n", heapPerFrame);
        System.out.printf("(checksum %d)%n", checksum);
        canon.CloseSession(session);
        canon.TerminateSDK();
    }
}
