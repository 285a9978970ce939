package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.MaidSim;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;

/** Live view, zoom and focus drive of a selected camera. */
class LiveViewTest extends SelectedCamera {
    static final int CONTRAST_AF_AREA = 0x824A;

    private int[] zoomArea(long handle) {
        return new int[] {nikon.GetLiveViewZoomPositionX(handle), nikon.GetLiveViewZoomPositionY(handle),
                          nikon.GetLiveViewZoomWidth(handle), nikon.GetLiveViewZoomHeight(handle)};
    }

    @Test
    void framesFromTheTable() throws Exception {
        List<TableFiles.Frame> frames = TableFiles.frames();
        assertFalse(frames.isEmpty());
        for (TableFiles.Frame f : frames) {
            String row = f.row();
            nikon.releaseCamera(camera);
            camera = nikon.selectCameraAtIndex(module, 0);
            nikon.SetLiveView(camera, true);
            assertTrue(nikon.IsLiveView(camera), row);
            MaidSim.queueLiveViewFrame(SOURCE, f.bytes());
            byte[] image = nikon.getLiveViewImage(camera);
            if (f.from() < 0) {
                assertNull(image, row);
            } else {
                assertNotNull(image, row);
                assertArrayEquals(Arrays.copyOfRange(f.bytes(), f.from(), f.bytes().length), image, row);
            }
            assertArrayEquals(f.zoom(), zoomArea(camera), row);
        }
    }

    @Test
    void theCamerasOwnFramesAreJpeg() {
        assertNull(nikon.getLiveViewImage(camera), "live view is off");
        assertTrue(nikon.SetLiveView(camera, true));
        assertTrue(nikon.IsLiveView(camera));
        MaidSim.takeCallLog();
        assertFalse(nikon.SetLiveView(camera, true), "already on");
        assertFalse(MaidSim.takeCallLog().contains("CapSet"));
        MaidSim.setLiveView(SOURCE, 128, 640, 424, 4288, 2848);
        byte[] image = nikon.getLiveViewImage(camera);
        assertNotNull(image);
        assertTrue(image.length > 1000);
        assertEquals((byte) 0xFF, image[0]);
        assertEquals((byte) 0xD8, image[1]);
        assertEquals((byte) 0xD9, image[image.length - 1]);
        assertArrayEquals(new int[] {240, 159, 160, 106}, zoomArea(camera));
        assertTrue(nikon.SetLiveView(camera, false));
        assertFalse(nikon.IsLiveView(camera));
    }

    @Test
    void aZoomPositionIsSentInFullImagePixels() {
        nikon.SetLiveViewZoomPosition(camera, 320, 212);
        assertFalse(MaidSim.takeCallLog().contains("0x824A"), "no frame has told the sizes yet");
        nikon.SetLiveView(camera, true);
        nikon.getLiveViewImage(camera);
        nikon.SetLiveViewZoomPosition(camera, 320, 212);
        assertArrayEquals(new int[] {2144, 1424}, MaidSim.pointValue(SOURCE, 0, 0, CONTRAST_AF_AREA));
    }

    @Test
    void focusDriveSteps() {
        int[][] cases = {{3, 500, 0}, {-3, 500, 1}, {2, 50, 0}, {-1, 5, 1}, {0, 77, 0}, {-9, 77, 1}};
        for (int[] c : cases) {
            MaidSim.setRange(SOURCE, 0, 0, 0x8248, 77, 1, 32767);
            nikon.driveFocus(camera, c[0]);
            assertEquals(c[1], MaidSim.rangeValue(SOURCE, 0, 0, 0x8248), "step " + c[0]);
            assertEquals(c[2], MaidSim.capabilityValue(SOURCE, 0, 0, 0x8249), "step " + c[0]);
        }
    }

    @Test
    void neutralAnswersForCamerasThatAreNotThere() {
        for (long handle : handlesOfNoCamera()) {
            assertFalse(nikon.SetLiveView(handle, true));
            assertFalse(nikon.IsLiveView(handle));
            assertNull(nikon.getLiveViewImage(handle));
            nikon.driveFocus(handle, 1);
            nikon.SetLiveViewZoomPosition(handle, 1, 1);
            assertArrayEquals(new int[] {0, 0, 0, 0}, zoomArea(handle));
        }
        assertEquals("", MaidSim.takeCallLog());
    }

    /** A frame fetched on one thread while another releases the camera or the camera leaves. */
    @Test
    void fetchingWhileTheCameraIsReleasedOrRemoved() throws Exception {
        for (int round = 0; round < 30; round++) {
            nikon.releaseCamera(camera);
            assertEquals(0, nikon.TerminateSDK(module));
            MaidSim.reset();
            int source = MaidSim.addCamera(0x10, "Nikon D90");
            module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
            long handle = nikon.selectCameraAtIndex(module, 0);
            camera = handle;
            assertTrue(nikon.SetLiveView(handle, true));
            MaidSim.defer(MaidSim.CAP_GET_ARRAY, round % 3);
            AtomicBoolean stop = new AtomicBoolean();
            AtomicReference<String> fault = new AtomicReference<>();
            Thread fetcher = new Thread(() -> {
                while (!stop.get()) {
                    byte[] image = nikon.getLiveViewImage(handle);
                    if (image != null && image[0] != (byte) 0xFF) {
                        fault.set("a frame that is not JPEG");
                    }
                    nikon.GetLiveViewZoomWidth(handle);
                }
            });
            fetcher.start();
            Thread.sleep(round % 5);
            if (round % 2 == 1) {
                nikon.releaseCamera(handle);
            } else {
                MaidSim.removeCamera(source);
            }
            Thread.sleep(5);
            stop.set(true);
            fetcher.join();
            MaidSim.defer(MaidSim.CAP_GET_ARRAY, 0);
            assertNull(fault.get());
        }
    }
}
