package com.brelon.examples;

import com.brelon.camera.qtkit.QTKitCapture;
import com.brelon.camhelper.NikonWireClient;
import com.brelon.qtkit.movie.QTKitMovie;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.logging.ConsoleHandler;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;
import javax.imageio.ImageIO;

/**
 * The application's main job from end to end, on the simulated devices: shots from a Canon camera
 * through libEosLink and from a Nikon camera through a CamHelper child process, a frame from the
 * video device through libFrameGrab, the shots made into a reference movie with SeqMovie, a frame
 * of that movie read back through libClipRead, and the movie exported with MovieRecode.
 *
 * <p>Arguments: [-v] [output folder]; -v shows the bridges', CamHelper's and the tools' lines. The
 * run writes into a new folder inside the output folder (the system property endtoend.output when
 * none is given). System properties name the programs (endtoend.camhelper, endtoend.seqmovie,
 * endtoend.movierecode) and the Nikon module folder (nikon.modules); endtoend.terminal=true shows
 * the export's progress on one line.
 */
public final class EndToEndDemo {
    // Held strongly so the handler set here stays on the logger the bridges write to.
    private static final Logger FENNOR = Logger.getLogger("Fennor");
    private static final int SHOTS_PER_CAMERA = 3;
    private static final int TYPE0001_MODULE = 8;
    private static final int FPS = 6;

    private final Take take;
    private final boolean verbose;

    private EndToEndDemo(Take take, boolean verbose) {
        this.take = take;
        this.verbose = verbose;
    }

    public static void main(String[] args) throws Exception {
        boolean verbose = args.length > 0 && args[0].equals("-v");
        String output = args.length > (verbose ? 1 : 0) ? args[verbose ? 1 : 0]
                                                        : System.getProperty("endtoend.output");
        FENNOR.setUseParentHandlers(false);
        if (verbose) {
            ConsoleHandler handler = new ConsoleHandler();
            handler.setFormatter(new SimpleFormatter());
            FENNOR.addHandler(handler);
        }
        if (output == null) {
            System.err.println("No output folder: give one, or set endtoend.output");
            System.exit(2);
        }
        try {
            Take take = Take.create(Path.of(output).toAbsolutePath());
            System.out.println("Output folder: " + take.folder);
            new EndToEndDemo(take, verbose).run();
            System.out.println("Done: every file above is in " + take.folder);
        } catch (IOException e) {
            System.out.flush();
            // The file system's own exceptions name only the path: their kind says what went wrong.
            String what = e.getClass() == IOException.class ? e.getMessage() : e.toString();
            System.err.println("The example stopped: " + what);
            System.exit(1);
        }
    }

    private void run() throws IOException, InterruptedException {
        shootCanon();
        shootNikon(System.getProperty("endtoend.camhelper"), System.getProperty("nikon.modules"));
        grabVideoFrame();

        MovieTools tools = new MovieTools(System.getProperty("endtoend.seqmovie"),
                                          System.getProperty("endtoend.movierecode"), verbose);
        Path movie = take.folder.resolve("take.mov");
        tools.makeMovie(take.first(), movie, FPS);
        System.out.printf("SeqMovie: the %d shots as a reference movie at %d frames per second%n",
                          take.count(), FPS);
        System.out.println("  " + take.name(movie));

        readFrameBack(movie, take.folder.resolve("frame.tiff"));

        // Where the application keeps the export-settings dialog's choices; none were made here,
        // so MovieRecode takes the exporter's defaults (H.264, the source's size and rate).
        Path settings = take.folder.resolve("export.settings");
        Path export = take.folder.resolve("export.mov");
        System.out.println("MovieRecode: take.mov exported with the exporter's default settings");
        boolean terminal = Boolean.getBoolean("endtoend.terminal");
        tools.export(movie, export, settings, new MovieTools.Progress("exporting", terminal));
        System.out.println("  " + take.name(export));
    }

    /** Shots with the first Canon camera, in this process through libEosLink. */
    private void shootCanon() throws IOException, InterruptedException {
        CanonCamera canon = new CanonCamera();
        canon.InitializeSDK();
        try {
            int[] cameras = canon.GetCameraList();
            if (cameras == null || cameras.length == 0) {
                throw new IOException("no Canon camera is connected");
            }
            System.out.println(canon.GetCameraName(cameras[0]) + " through libEosLink:");
            int session = canon.DoOpenSession(cameras[0]);
            if (session == 0) {
                throw new IOException("the Canon camera's session could not be opened");
            }
            try {
                for (int i = 0; i < SHOTS_PER_CAMERA; i++) {
                    canon.download.expect();
                    int result = canon.DoCaptureImage(session, take.nextBase().toString());
                    if (result != 0 || !canon.download.await()) {
                        throw new IOException("the Canon shot failed: DoCaptureImage " + result);
                    }
                    System.out.println("  " + take.name(take.taken()));
                }
            } finally {
                canon.CloseSession(session);
            }
        } finally {
            canon.TerminateSDK();
        }
    }

    /**
     * Shots with the first Nikon camera, through a CamHelper child process that this run starts and
     * ends. A Nikon shot returns once its images are written.
     */
    private void shootNikon(String camHelper, String modules)
            throws IOException, InterruptedException {
        try (HelperProcess helper = HelperProcess.start(camHelper, verbose)) {
            try (NikonWireClient nikon = new NikonWireClient(helper.port)) {
                long module = nikon.InitializeSDK(modules, TYPE0001_MODULE);
                if (module == 0) {
                    throw new IOException("CamHelper loaded no Nikon module from " + modules);
                }
                try {
                    if (nikon.getCameraCount(module) == 0) {
                        throw new IOException("no Nikon camera is connected");
                    }
                    System.out.printf("Nikon camera type 0x%X through CamHelper (port %d):%n",
                                      nikon.getCameraTypeAtIndex(module, 0), helper.port);
                    shootNikon(nikon, nikon.selectCameraAtIndex(module, 0));
                } finally {
                    nikon.TerminateSDK(module);
                }
            }
            int status = helper.end();
            if (status != 0) {
                throw new IOException("CamHelper ended with status " + status);
            }
        }
    }

    private void shootNikon(NikonWireClient nikon, long camera) throws IOException {
        if (camera == 0) {
            throw new IOException("no Nikon camera could be selected");
        }
        try {
            for (int i = 0; i < SHOTS_PER_CAMERA; i++) {
                int result = nikon.CaptureImage(camera, take.nextBase().toString());
                if (result != 0) {
                    throw new IOException("the Nikon shot failed: CaptureImage " + result);
                }
                System.out.println("  " + take.name(take.taken()));
            }
        } finally {
            nikon.releaseCamera(camera);
        }
    }

    /**
     * A frame of the first video device through libFrameGrab, at the size of the first shot so that
     * it takes its place in the sequence as it is, saved as the sequence's next JPEG picture.
     */
    private void grabVideoFrame() throws IOException, InterruptedException {
        BufferedImage first = ImageIO.read(take.first().toFile());
        if (first == null) {
            throw new IOException(take.first() + " is not a picture Java can read");
        }
        int width = first.getWidth();
        int height = first.getHeight();
        QTKitCapture capture = new QTKitCapture();
        capture.Initialize();
        try {
            if (capture.GetCameraCount() == 0) {
                throw new IOException("no video device is connected");
            }
            System.out.println(capture.GetCameraName(0) + " through libFrameGrab:");
            long camera = capture.DoSelectCamera(0);
            if (camera == 0) {
                throw new IOException("the video device could not be opened");
            }
            int[] pixels;
            try {
                pixels = frameOfSize(capture, camera, width, height);
            } finally {
                capture.ReleaseCamera(camera);
            }
            if (pixels == null) {
                throw new IOException("no " + width + " x " + height + " frame came");
            }
            BufferedImage frame = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
            frame.setRGB(0, 0, width, height, pixels, 0, width);
            if (!ImageIO.write(frame, "jpg", take.nextPicture().toFile())) {
                throw new IOException("Java has no JPEG writer");
            }
            System.out.println("  " + take.name(take.taken()));
        } finally {
            capture.Terminate();
        }
    }

    /**
     * Asks the device for frames of that size and takes the first such frame that comes (a copy:
     * the camera's own array is reused for its next frame); null when none comes within 5 s.
     */
    private static int[] frameOfSize(QTKitCapture capture, long camera, int width, int height)
            throws InterruptedException {
        capture.SetImageDimensions(camera, width, height);
        for (int attempt = 0; attempt < 500; attempt++) {
            int[] frame = capture.GetImageData(camera);
            if (frame != null && frame.length == width * height
                    && capture.GetImageWidth(camera) == width
                    && capture.GetImageHeight(camera) == height) {
                return frame.clone();
            }
            Thread.sleep(10);
        }
        return null;
    }

    /** The frame in the middle of the movie, read through libClipRead as TIFF bytes and saved. */
    private void readFrameBack(Path movie, Path tiff) throws IOException {
        QTKitMovie reader = new QTKitMovie();
        long handle = reader.GetMovie(movie.toString());
        if (handle == 0) {
            throw new IOException("libClipRead could not open " + movie);
        }
        try {
            long duration = reader.GetDuration(handle);
            long scale = reader.GetTimeScale(handle);
            // The middle of the middle shot's time, well inside its frame.
            int shot = take.count() / 2;
            long time = duration * (2L * shot + 1) / (2L * take.count());
            byte[] bytes = reader.GetImageForTime(handle, time);
            if (bytes == null || bytes.length == 0) {
                throw new IOException("libClipRead gave no frame at " + time + "/" + scale + " s");
            }
            Files.write(tiff, bytes);
            System.out.printf("libClipRead: take.mov is %d x %d, %.3f s;"
                              + " shot %d read back at %.3f s%n",
                              reader.GetMovieWidth(handle), reader.GetMovieHeight(handle),
                              (double) duration / scale, shot + 1, (double) time / scale);
            System.out.println("  " + take.name(tiff));
        } finally {
            reader.FreeMovie(handle);
        }
    }
}
