import com.brelon.camera.canon.CanonEdsWrapper;
import com.brelon.sim.EdsdkSim;
import java.lang.management.ManagementFactory;
import java.util.Arrays;
import java.util.logging.Logger;

/**
 * Fetches live-view frames (720 x 480 JPEG) through libEosLink and, in the same run, copies the same
 * bytes with System.arraycopy (a memcpy): the simulated camera's frames, each at its own length, in
 * the order the camera hands them out, into an array as long as the longest, which is what a fetch
 * copies into the session's kept array. The two sides take turns in rounds, each round timing a few
 * rotations of the camera's frames on one side and then on the other, the side going first changing
 * from round to round. Prints the median time per frame of each side, the ratio of the medians and
 * the spread of the rounds' ratios, frames per second, and the Java heap allocated per fetch.
 *
 * Usage: LiveViewBench [seconds]   (how long the rounds run; default 5)
 */
public final class LiveViewBench {
    private static final Logger FENNOR = Logger.getLogger("Fennor");
    private static final int ROTATIONS_PER_ROUND = 16;
    private static final int MAX_ROUNDS = 1 << 17;

    private LiveViewBench() {}

    /** The length of the JPEG stream at the start of b: up to and including its end-of-image marker. */
    static int jpegLength(byte[] b) {
        int i = 2; // after the start-of-image marker
        while (i + 1 < b.length) {
            if ((b[i] & 0xFF) != 0xFF) {
                throw new IllegalStateException("no marker at " + i);
            }
            int marker = b[i + 1] & 0xFF;
            if (marker == 0xD9) {
                return i + 2;
            }
            if (marker == 0xFF) { // fill byte
                i++;
                continue;
            }
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length of their own
                i += 2;
                continue;
            }
            if (i + 3 >= b.length) {
                break;
            }
            i += 2 + (((b[i + 2] & 0xFF) << 8) | (b[i + 3] & 0xFF));
            if (marker == 0xDA) { // entropy-coded data runs to the next marker that is not a restart
                while (i + 1 < b.length) {
                    int next = b[i + 1] & 0xFF;
                    if ((b[i] & 0xFF) == 0xFF && next != 0 && (next < 0xD0 || next > 0xD7)) {
                        break;
                    }
                    i++;
                }
            }
        }
        throw new IllegalStateException("no end of image");
    }

    static long median(long[] values, int n) {
        long[] sorted = Arrays.copyOf(values, n);
        Arrays.sort(sorted);
        return sorted[n / 2];
    }

    static double percentile(double[] values, int n, double p) {
        double[] sorted = Arrays.copyOf(values, n);
        Arrays.sort(sorted);
        return sorted[Math.min(n - 1, (int) (p * n))];
    }

    public static void main(String[] args) throws Exception {
        double seconds = args.length > 0 ? Double.parseDouble(args[0]) : 5;
        FENNOR.setUseParentHandlers(false); // the bridge's lines are not what is measured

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
        for (int i = 0; i < 500; i++) {
            canon.DoGetLiveViewImageData(session);
        }

        // The camera's rotation: each frame's bytes at its own length, in the order they come. The
        // next fetch after these brings the first of them again.
        byte[][] frames = new byte[8][];
        int rotation = 0;
        int capacity = 0;
        while (rotation < frames.length) {
            byte[] kept = canon.DoGetLiveViewImageData(session);
            capacity = kept.length;
            byte[] frame = Arrays.copyOf(kept, jpegLength(kept));
            if (rotation > 0 && Arrays.equals(frame, frames[0])) {
                break;
            }
            frames[rotation++] = frame;
        }
        if (rotation < 2 || rotation == frames.length) {
            throw new IllegalStateException("the fetch does not bring a rotation of new frames");
        }
        frames = Arrays.copyOf(frames, rotation);
        int position = 1; // the frame the next fetch brings
        long bytesPerRotation = 0;
        for (byte[] f : frames) {
            bytesPerRotation += f.length;
        }
        int perSide = ROTATIONS_PER_ROUND * rotation;
        // Both sides start each round at the same frame of the rotation.
        for (; position != 0; position = (position + 1) % rotation) {
            canon.DoGetLiveViewImageData(session);
        }
        byte[] target = new byte[capacity]; // the copy's kept array

        long[] fetchNanos = new long[MAX_ROUNDS];
        long[] copyNanos = new long[MAX_ROUNDS];
        double[] ratios = new double[MAX_ROUNDS];
        com.sun.management.ThreadMXBean threads =
                (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
        long checksum = 0;
        int rounds = 0;
        long heapBefore = threads.getCurrentThreadAllocatedBytes();
        long end = System.nanoTime() + (long) (seconds * 1e9);
        do {
            for (int side = 0; side < 2; side++) {
                boolean fetching = (side == 0) == (rounds % 2 == 0);
                long start = System.nanoTime();
                if (fetching) {
                    for (int i = 0; i < perSide; i++) {
                        byte[] frame = canon.DoGetLiveViewImageData(session);
                        checksum += frame[i & 1023];
                    }
                    fetchNanos[rounds] = System.nanoTime() - start;
                } else {
                    for (int i = 0; i < perSide; i++) {
                        byte[] frame = frames[i % rotation];
                        System.arraycopy(frame, 0, target, 0, frame.length);
                        checksum += target[i & 1023];
                    }
                    copyNanos[rounds] = System.nanoTime() - start;
                }
            }
            ratios[rounds] = (double) fetchNanos[rounds] / copyNanos[rounds];
            rounds++;
        } while (System.nanoTime() < end && rounds < MAX_ROUNDS);
        long fetches = (long) rounds * perSide;
        long heapPerFetch = (threads.getCurrentThreadAllocatedBytes() - heapBefore) / fetches;

        // Still in step: the next fetch brings the first frame of the rotation.
        byte[] next = canon.DoGetLiveViewImageData(session);
        if (!Arrays.equals(Arrays.copyOf(next, jpegLength(next)), frames[0])) {
            throw new IllegalStateException("the fetches left the camera's rotation");
        }

        double fetchPerFrame = (double) median(fetchNanos, rounds) / perSide;
        double copyPerFrame = (double) median(copyNanos, rounds) / perSide;
        StringBuilder lengths = new StringBuilder();
        for (byte[] f : frames) {
            lengths.append(lengths.length() == 0 ? "" : ", ").append(f.length);
        }
        System.out.printf("frames in the rotation      %d: %s bytes (mean %d)%n", rotation, lengths,
                bytesPerRotation / rotation);
        System.out.printf("rounds                      %d of %d frames a side, %.1f s%n", rounds,
                perSide, seconds);
        System.out.printf("frames per second           %.0f%n", 1e9 / fetchPerFrame);
        System.out.printf("fetch, median per frame     %.2f us%n", fetchPerFrame / 1000);
        System.out.printf("copy of the same bytes      %.2f us%n", copyPerFrame / 1000);
        System.out.printf("ratio fetch / copy          %.2f (rounds: 10%% %.2f, median %.2f, 90%% %.2f)%n",
                fetchPerFrame / copyPerFrame, percentile(ratios, rounds, 0.1),
                percentile(ratios, rounds, 0.5), percentile(ratios, rounds, 0.9));
        System.out.printf("Java heap per fetch         %d bytes%n", heapPerFetch);
        System.out.printf("(checksum %d)%n", checksum);
        canon.CloseSession(session);
        canon.TerminateSDK();
    }
}
