package com.brelon.camhelper;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.brelon.camera.nikon.NikonSoakRun;
import com.brelon.sim.MaidSim;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The Nikon soak on the CamHelper road: two connections of one helper process call its Nikon
 * channel at random, their upcall handlers synchronized on the client objects, while the helper's
 * module answers "pending" and replaces cameras at random. Progress comes on the callback
 * connection, not per shot: it is checked for its range only.
 */
class NikonSoakTest {
    private static final int TYPE0001 = 8;

    @TempDir
    Path dir;

    /** A connection whose handlers take its monitor, as the application's do. */
    static final class Client extends NikonWireClient {
        final NikonSoakRun soak;

        Client(int port, NikonSoakRun soak) throws IOException {
            super(port);
            this.soak = soak;
        }

        @Override
        public synchronized boolean progressCallback(int percent) {
            soak.progress(percent);
            return false;
        }

        @Override
        public synchronized void cameraRemovedCallback() {
            soak.removed();
        }
    }

    @Test
    void twoConnectionsCallingAtRandom() throws Exception {
        Path files = Files.createDirectories(dir.resolve("shots"));
        NikonSoakRun soak = new NikonSoakRun(files, false);
        Path scenario = Files.writeString(dir.resolve("soak.scenario"),
                NikonSoakRun.SCENARIO + soak.randomScenario());
        Road.CamHelper.Launched helper =
                Road.CamHelper.launch(Map.of("MAID_SIM_SCENARIO", scenario.toString()));
        try (Client first = new Client(helper.port(), soak);
                Client second = new Client(helper.port(), soak)) {
            // The module answers "pending" at random from the start: a start-up whose module mode
            // was answered so fails, and is tried again.
            long module = 0;
            for (int i = 0; i < 20 && module == 0; i++) {
                module = first.InitializeSDK(MaidSim.moduleFolder(), TYPE0001);
            }
            assertNotEquals(0, module);
            soak.run(List.of(new NikonSoakRun.Client(NikonSoakRun.forward(first), first),
                             new NikonSoakRun.Client(NikonSoakRun.forward(second), second)),
                    module, 4);
            first.TerminateSDK(module);
        } finally {
            assertEquals(0, Road.CamHelper.endThroughLifeline(helper.process(), helper.port()));
        }
    }
}
