package com.brelon.camera.nikon;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import com.brelon.sim.MaidSim;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import javax.imageio.ImageIO;

/**
 * The shot table (tests/Nikon/shots.txt) that the Nikon bridge's tests draw on, on every road: the
 * images each shot delivers, the files written for it and the percents reported.
 */
public final class ShotTable {
    private ShotTable() {}

    /**
     * One row. {@code images} holds five values per image as the simulation takes them: file type
     * (or {@link MaidSim#IMAGE_FORM}), bytes, pieces, bytes per row, the remove-object flag.
     * {@code files} holds an extension and its bytes ("jpeg": a JPEG picture) per file.
     */
    public record Shot(String name, int[] images, List<String[]> files, int count,
            List<Integer> progress) {
        /** The simulation's scenario lines for this shot's images. */
        public List<String> scenarioLines() {
            List<String> lines = new ArrayList<>();
            for (int i = 0; i < images.length; i += 5) {
                lines.add(String.format("shot %d %d %d %d %d", images[i], images[i + 1],
                        images[i + 2], images[i + 3], images[i + 4]));
            }
            return lines;
        }
    }

    /** The rows of the table named by NIKON_SHOTS. */
    public static List<Shot> read() throws IOException {
        List<Shot> shots = new ArrayList<>();
        for (String row : Files.readAllLines(Path.of(System.getenv("NIKON_SHOTS")))) {
            if (row.isBlank() || row.startsWith("#")) {
                continue;
            }
            String[] f = row.split("\\|");
            List<Integer> images = new ArrayList<>();
            for (String spec : f[1].trim().split(" +")) {
                String[] v = spec.split(",");
                images.add(v[0].equals("image") ? MaidSim.IMAGE_FORM : Integer.decode(v[0]));
                images.add(Integer.parseInt(v[1]));
                images.add(Integer.parseInt(v[2]));
                images.add(v.length > 3 ? Integer.parseInt(v[3]) : 0);
                images.add(1);
            }
            List<String[]> files = new ArrayList<>();
            String[] w = f[2].trim().split(" +");
            for (int i = 0; i + 1 < w.length; i += 2) {
                files.add(new String[] {w[i], w[i + 1]});
            }
            List<Integer> progress = new ArrayList<>();
            for (String p : f[4].trim().split(" +")) {
                progress.add(Integer.parseInt(p));
            }
            shots.add(new Shot(f[0].trim(), images.stream().mapToInt(Integer::intValue).toArray(),
                    files, Integer.parseInt(f[3].trim()), progress));
        }
        return shots;
    }

    /** The bytes the simulation delivers for an image of that type and size. */
    public static byte[] generated(int fileType, int size) {
        byte[] bytes = new byte[size];
        for (int i = 0; i < size; i++) {
            bytes[i] = (byte) (i * 7 + fileType);
        }
        return bytes;
    }

    /** Checks the files of the shot at that base path: a JPEG picture, or the image's bytes. */
    public static void assertFiles(Shot shot, String base) throws IOException {
        for (int i = 0; i < shot.files().size(); i++) {
            String[] file = shot.files().get(i);
            Path path = Path.of(base + file[0]);
            if (file[1].equals("jpeg")) {
                assertNotNull(ImageIO.read(path.toFile()), shot.name() + ": a JPEG picture");
            } else {
                assertArrayEquals(generated(shot.images()[5 * i], Integer.parseInt(file[1])),
                        Files.readAllBytes(path), shot.name() + " " + file[0]);
            }
        }
    }
}
