package com.brelon.examples;

import java.io.IOException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;

/**
 * One run's output folder and the numbered sequence of its shots: "shots/take0001.jpg",
 * "take0002.jpg", ... in the order they were taken, as SeqMovie reads a sequence. Each run gets a
 * folder of its own inside the output folder, named by the time it started, so that no run adds
 * its shots to an earlier run's sequence or replaces its files.
 */
final class Take {
    private static final DateTimeFormatter STAMP = DateTimeFormatter.ofPattern("yyyyMMdd-HHmmss");

    final Path folder;
    final Path shots;
    private int count;

    private Take(Path folder) throws IOException {
        this.folder = folder;
        this.shots = Files.createDirectory(folder.resolve("shots"));
    }

    /** A new folder "run-<date>-<time>" inside {@code output}, which is made when missing. */
    static Take create(Path output) throws IOException {
        Files.createDirectories(output);
        String name = "run-" + LocalDateTime.now().format(STAMP);
        for (int n = 1;; n++) {
            try {
                Path folder = output.resolve(n == 1 ? name : name + "-" + n);
                return new Take(Files.createDirectory(folder));
            } catch (FileAlreadyExistsException taken) {
                // Another run started in the same second.
            }
        }
    }

    /** The base path, without extension, that the next shot is written to. */
    Path nextBase() {
        return shots.resolve(String.format("take%04d", count + 1));
    }

    /** The next shot's JPEG picture: {@link #nextBase} plus the extension a camera gives it. */
    Path nextPicture() {
        return shots.resolve(nextBase().getFileName() + ".jpg");
    }

    /** The next shot, once its picture is there: it counts as a shot of the sequence from now on. */
    Path taken() throws IOException {
        Path image = nextPicture();
        if (!Files.isRegularFile(image)) {
            throw new IOException("no picture at " + image);
        }
        count++;
        return image;
    }

    /** The number of shots so far. */
    int count() {
        return count;
    }

    /** The first shot, with which SeqMovie's sequence starts. */
    Path first() {
        return shots.resolve("take0001.jpg");
    }

    /** A path's place in this run's folder, for the report. */
    String name(Path file) {
        return folder.relativize(file) + " (" + file.toFile().length() + " bytes)";
    }
}
