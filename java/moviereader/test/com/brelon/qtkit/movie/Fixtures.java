package com.brelon.qtkit.movie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import javax.imageio.ImageIO;

/**
 * Fixtures of the movie reader tests: images, SeqMovie and ffmpeg movies, an atom reader for what a
 * movie file says of itself, and the TIFF checks done by Python's PIL. The programs come from the
 * environment the test registration sets.
 */
final class Fixtures {
    private Fixtures() {}

    static String env(String name) {
        String v = System.getenv(name);
        if (v == null || v.isEmpty()) throw new IllegalStateException(name + " is not set");
        return v;
    }

    /** An RGB image of random pixels, so that any shifted, scaled or wrong frame shows. */
    static void writeNoisePng(Path file, int width, int height, long seed) throws IOException {
        writeNoiseImage(file, width, height, seed, "png");
    }

    /** As {@link #writeNoisePng}, in an image format ImageIO writes ("png", "tiff"). */
    static void writeNoiseImage(Path file, int width, int height, long seed, String format)
            throws IOException {
        BufferedImage img = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        Random r = new Random(seed);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) img.setRGB(x, y, r.nextInt(0x1000000));
        assertTrue(ImageIO.write(img, format, file.toFile()));
    }

    /** Runs a program to its end and returns its output (standard error included); fails on a non-zero status. */
    static String run(List<String> command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        byte[] out;
        try (InputStream in = p.getInputStream()) {
            out = in.readAllBytes();
        }
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), "timed out: " + command);
        String text = new String(out, StandardCharsets.UTF_8);
        assertEquals(0, p.exitValue(), command + " failed:\n" + text);
        return text;
    }

    static void seqMovie(String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add(env("MOVIEREADER_SEQMOVIE"));
        cmd.addAll(List.of(args));
        run(cmd);
    }

    static void ffmpeg(String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>(List.of("ffmpeg", "-y", "-hide_banner", "-loglevel", "error"));
        cmd.addAll(List.of(args));
        run(cmd);
    }

    /** Checks TIFF files with check_tiff.py (see there for the modes); fails with its findings. */
    static void checkTiffs(String mode, List<String> args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>(List.of(env("MOVIEREADER_PYTHON"), env("MOVIEREADER_CHECK"), mode));
        cmd.addAll(args);
        run(cmd);
    }

    static Path writeTiff(Path dir, String name, byte[] tiff) throws IOException {
        Path p = dir.resolve(name);
        Files.write(p, tiff);
        return p;
    }

    /** The movie header's time scale and duration, read from the file. */
    static long[] movieHeader(Path movie) throws IOException {
        byte[] data = Files.readAllBytes(movie);
        int[] moov = findAtom(data, 0, data.length, "moov");
        int[] mvhd = findAtom(data, moov[0], moov[1], "mvhd");
        int p = mvhd[0];
        if (data[p] == 1) return new long[] {u32(data, p + 20), u64(data, p + 24)};
        return new long[] {u32(data, p + 12), u32(data, p + 16)};
    }

    /** Payload start and end of the first atom of a type in a range. */
    static int[] findAtom(byte[] d, int start, int end, String type) {
        int pos = start;
        while (pos + 8 <= end) {
            long size = u32(d, pos);
            String kind = new String(d, pos + 4, 4, StandardCharsets.ISO_8859_1);
            int header = 8;
            if (size == 1) {
                size = u64(d, pos + 8);
                header = 16;
            } else if (size == 0) {
                size = end - pos;
            }
            if (kind.equals(type)) return new int[] {pos + header, (int) (pos + size)};
            pos += (int) size;
        }
        throw new AssertionError("no '" + type + "' atom");
    }

    static long u32(byte[] d, int p) {
        return ((d[p] & 0xFFL) << 24) | ((d[p + 1] & 0xFFL) << 16) | ((d[p + 2] & 0xFFL) << 8) | (d[p + 3] & 0xFFL);
    }

    static void putU32(byte[] d, int p, long value) {
        for (int i = 0; i < 4; i++) d[p + i] = (byte) (value >>> (24 - 8 * i));
    }

    static long u64(byte[] d, int p) {
        return (u32(d, p) << 32) | u32(d, p + 4);
    }

    /** The first bytes of a file, for truncated copies. */
    static void truncatedCopy(Path from, Path to, long length) throws IOException {
        byte[] all = Files.readAllBytes(from);
        Files.write(to, java.util.Arrays.copyOf(all, (int) Math.min(length, all.length)));
    }
}
