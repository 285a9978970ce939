package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brelon.sim.MaidSim;
import com.brelon.test.LogCapture;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The camera list, selection, release, and the object tree that follows the module's events. */
class CameraTest {
    /** Counts the camera-removed upcalls and checks that each runs inside this object's monitor. */
    static final class Recording extends NikonMaid {
        final AtomicInteger removed = new AtomicInteger();
        volatile boolean outsideMonitor;

        @Override
        public void cameraRemovedCallback() {
            if (!Thread.holdsLock(this)) {
                outsideMonitor = true;
            }
            removed.incrementAndGet();
        }
    }

    private final Recording nikon = new Recording();
    private long module;

    /** A module with cameras of these types, in this order. */
    private long start(int... types) {
        MaidSim.reset();
        for (int type : types) {
            MaidSim.addCamera(type, "Nikon");
        }
        module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module);
        MaidSim.takeCallLog();
        LogCapture.take();
        return module;
    }

    /** Has the module deliver its queued events: one command answers 1, so the bridge polls. */
    private void deliverEvents() {
        MaidSim.defer(MaidSim.CAP_GET, 1);
        nikon.getCameraCount(module);
        MaidSim.defer(MaidSim.CAP_GET, 0);
    }

    @BeforeEach
    void install() {
        LogCapture.install();
    }

    @AfterEach
    void close() {
        if (module != 0) {
            assertEquals(0, nikon.TerminateSDK(module));
        }
        assertEquals(0, MaidSim.openCount(), "every test closes what it opened");
    }

    @Test
    void countAndTypesInTheModulesOrder() {
        start(0x11, 0x22, 0x33);
        assertEquals(3, nikon.getCameraCount(module));
        assertEquals(0x22, nikon.getCameraTypeAtIndex(module, 1));
        List<String> lines = Fixtures.lines();
        assertEquals(2, lines.size(), lines.toString());
        assertTrue(lines.get(0).startsWith("IN ADD CHILD 0x"), lines.toString());
        assertEquals("Source object is opened.", lines.get(1));
        assertEquals(0x22, nikon.getCameraTypeAtIndex(module, 1));
        assertEquals(List.of(), Fixtures.lines(), "an open source is not opened again");
        assertEquals(0x11, nikon.getCameraTypeAtIndex(module, 0));
        assertEquals(0x33, nikon.getCameraTypeAtIndex(module, 2));
        assertEquals(4, MaidSim.openCount());
    }

    @Test
    void indexesOutOfRangeAnswer65535AndOpenNothing() {
        start(0x11, 0x22);
        for (int index : new int[] {2, -1, Integer.MAX_VALUE, Integer.MIN_VALUE}) {
            assertEquals(65535, nikon.getCameraTypeAtIndex(module, index), "index " + index);
            assertEquals(0, nikon.selectCameraAtIndex(module, index), "index " + index);
        }
        assertEquals(1, MaidSim.openCount(), "only the module");
        assertFalse(MaidSim.takeCallLog().contains("Open"));
        assertEquals(0, nikon.getCameraCount(0));
        assertEquals(65535, nikon.getCameraTypeAtIndex(0, 0));
        assertEquals(65535, nikon.getCameraTypeAtIndex(module + 12345, 0));
    }

    @Test
    void aListOfOtherThanFourByteIdsHasNoTypes() {
        start(0x11);
        MaidSim.setElements(0, 0, 0, 7, new byte[] {1, 0, 2, 0}, 2, 2);
        assertEquals(2, nikon.getCameraCount(module));
        assertEquals(65535, nikon.getCameraTypeAtIndex(module, 0));
        assertEquals(1, MaidSim.openCount());
    }

    @Test
    void aSourceThatWillNotOpen() {
        start(0x11);
        MaidSim.fail(MaidSim.OPEN, MaidSim.SOURCE, -5, 1);
        assertEquals(0, nikon.getCameraTypeAtIndex(module, 0));
        assertEquals(List.of("Command_Open 0xFFFFFFFB", "Source object can't be opened."), Fixtures.lines());
        assertEquals(1, MaidSim.openCount(), "nothing changed");
        assertEquals(0x11, nikon.getCameraTypeAtIndex(module, 0), "the next try opens it");
    }

    @Test
    void anUnreadableTypeStillSelects() {
        start(0x11);
        MaidSim.fail(MaidSim.CAP_GET, MaidSim.SOURCE, -5, 1);
        assertEquals(65535, nikon.getCameraTypeAtIndex(module, 0));
        assertEquals(2, MaidSim.openCount(), "the source stays open");
        MaidSim.fail(MaidSim.CAP_GET, MaidSim.SOURCE, -5, 1);
        long camera = nikon.selectCameraAtIndex(module, 0);
        assertNotEquals(0, camera);
        nikon.releaseCamera(camera);
    }

    @Test
    void selectionSetsLiveViewModesAndReleaseClosesTheSource() {
        start(0x11);
        int source = 0x1001;
        long camera = nikon.selectCameraAtIndex(module, 0);
        assertNotEquals(0, camera);
        String log = MaidSim.takeCallLog();
        assertEquals(1, MaidSim.capabilityValue(source, 0, 0, 0x823C));
        assertFalse(log.contains("CapSet 2 0x1001 0x823D"), "the drive mode is 0 already: not sent\n" + log);
        assertTrue(log.contains("CapSet 2 0x1001 0x823C 3"), log);
        assertTrue(MaidSim.isOpen(source, 0, 0));
        assertTrue(MaidSim.hasEventProc(source, 0, 0));

        LogCapture.take();
        nikon.releaseCamera(camera);
        assertEquals(List.of("In release camera"), Fixtures.lines());
        assertFalse(MaidSim.isOpen(source, 0, 0));
        MaidSim.takeCallLog();
        nikon.releaseCamera(camera);
        nikon.releaseCamera(0);
        assertEquals(List.of("In release camera", "In release camera"), Fixtures.lines());
        assertEquals("", MaidSim.takeCallLog(), "released and unknown handles call nothing");
    }

    @Test
    void aSelectedCameraRemovedIsMarkedGoneThenReleased() {
        start(0x11);
        long camera = nikon.selectCameraAtIndex(module, 0);
        MaidSim.removeCamera(0x1001);
        LogCapture.take();
        deliverEvents();
        assertEquals(1, nikon.removed.get());
        assertFalse(nikon.outsideMonitor, "the upcall runs inside the object's monitor");
        List<String> lines = Fixtures.lines();
        assertEquals(1, lines.size(), lines.toString());
        assertTrue(lines.get(0).startsWith("IN REMOVE CHILD 0x"), lines.toString());
        assertTrue(MaidSim.isOpen(0x1001, 0, 0), "the record and its object stay");
        assertEquals(0, nikon.getCameraCount(module));

        MaidSim.raiseEvent(0, 0, 0, 1, 0x1001);
        deliverEvents();
        assertEquals(2, nikon.removed.get(), "each further removal repeats the notice");

        nikon.releaseCamera(camera);
        assertFalse(MaidSim.isOpen(0x1001, 0, 0), "release closes the gone source");
        assertEquals(1, MaidSim.openCount());
    }

    @Test
    void removingAnItemClosesItsDataObjectsFirst() {
        start(0x11);
        long camera = nikon.selectCameraAtIndex(module, 0);
        int item = MaidSim.addItem(0x1001, 2);
        deliverEvents();
        assertTrue(MaidSim.isOpen(0x1001, item, 0));
        assertTrue(MaidSim.isOpen(0x1001, item, 1));
        assertTrue(MaidSim.isOpen(0x1001, item, 2));
        MaidSim.takeCallLog();
        MaidSim.removeItem(0x1001, item);
        deliverEvents();
        assertFalse(MaidSim.isOpen(0x1001, item, 0));
        String closes = String.join("\n", MaidSim.takeCallLog().lines()
                .filter(l -> l.startsWith("Close")).toList());
        assertEquals("Close 4 0x1 0x0 0\nClose 4 0x2 0x0 0\nClose 3 0x" + Integer.toHexString(item).toUpperCase()
                + " 0x0 0", closes);
        assertEquals(0, nikon.removed.get());
        nikon.releaseCamera(camera);
    }

    @Test
    void terminateWithACameraSelectedLeavesItsHandleInert() {
        start(0x11);
        long camera = nikon.selectCameraAtIndex(module, 0);
        assertEquals(0, nikon.TerminateSDK(module));
        MaidSim.takeCallLog();
        nikon.releaseCamera(camera);
        assertEquals("", MaidSim.takeCallLog());
        module = nikon.InitializeSDK(Fixtures.FOLDER, Fixtures.TYPE0001);
        assertNotEquals(0, module, "the module can be started again");
    }

    @Test
    void aSecondSelectionOfOneSourceLeavesTheFirstInert() {
        start(0x11);
        long first = nikon.selectCameraAtIndex(module, 0);
        long second = nikon.selectCameraAtIndex(module, 0);
        assertNotEquals(0, second);
        assertNotEquals(first, second);
        nikon.releaseCamera(first);
        assertTrue(MaidSim.isOpen(0x1001, 0, 0), "the first release leaves the source to the second");
        nikon.releaseCamera(second);
        assertFalse(MaidSim.isOpen(0x1001, 0, 0));
    }

    @Test
    void eventsOnEachKindOfObject() throws Exception {
        start(0x11);
        long camera = nikon.selectCameraAtIndex(module, 0);
        int item = MaidSim.addItem(0x1001, 1);
        deliverEvents();
        LogCapture.take();
        List<TableFiles.Event> events = TableFiles.events();
        for (TableFiles.Event e : events) {
            int[] object = switch (e.object()) {
                case "module" -> new int[] {0, 0, 0};
                case "source" -> new int[] {0x1001, 0, 0};
                case "item" -> new int[] {0x1001, item, 0};
                default -> new int[] {0x1001, item, 1};
            };
            MaidSim.raiseEvent(object[0], object[1], object[2], e.event(), e.datum());
        }
        deliverEvents();
        assertEquals(TableFiles.lines(events), Fixtures.lines());
        assertTrue(MaidSim.isOpen(0x1001, item, 1), "child events on a data object change nothing");

        // A changed capability list is fetched again; on a data object the value line follows.
        MaidSim.setCapability(0x1001, item, 1, 0x5100, 3, 2, 7, "new");
        MaidSim.raiseEvent(0x1001, item, 1, 4, 0x5100);
        MaidSim.setCapability(0, 0, 0, 0x5101, 3, 2, 7, "new");
        MaidSim.raiseEvent(0, 0, 0, 4, 0);
        MaidSim.takeCallLog();
        deliverEvents();
        String log = MaidSim.takeCallLog();
        assertTrue(log.contains("GetCapInfo 4 0x1 0x5 18"), log);
        assertTrue(log.contains("GetCapInfo 1 0x0 0x6 18"), log);
        assertEquals(List.of("The value of Capability(CapID=0x5100) was changed."), Fixtures.lines());
        nikon.releaseCamera(camera);
    }

    @Test
    void aCameraArrivingIsOpenedThroughTheModulesEvents() {
        start(0x11);
        int source = MaidSim.addCamera(0x44, "Nikon");
        deliverEvents();
        assertTrue(MaidSim.isOpen(source, 0, 0));
        assertTrue(MaidSim.hasEventProc(source, 0, 0));
        assertEquals(2, nikon.getCameraCount(module));
        assertEquals(0x44, nikon.getCameraTypeAtIndex(module, 1));
    }
}
