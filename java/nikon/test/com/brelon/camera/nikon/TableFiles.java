package com.brelon.camera.nikon;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The table files under tests/Nikon beside the shot table (enum_texts.txt, live_view_frames.txt,
 * event_lines.txt), read alike by the bridge's own tests and by the tests of both roads.
 */
public final class TableFiles {
    private TableFiles() {}

    private static List<String> rows(String variable) throws IOException {
        List<String> rows = new ArrayList<>();
        for (String row : Files.readAllLines(Path.of(System.getenv(variable)))) {
            if (!row.isBlank() && !row.startsWith("#")) {
                rows.add(row);
            }
        }
        return rows;
    }

    /** An unsigned enum: its values in order and the option text of each. */
    public record EnumTexts(int capability, List<Integer> values, List<String> texts) {}

    /** The enums of enum_texts.txt, by capability in the order they first appear. */
    public static List<EnumTexts> enums() throws IOException {
        Map<Integer, EnumTexts> enums = new LinkedHashMap<>();
        for (String row : rows("NIKON_ENUM_TEXTS")) {
            String[] columns = row.split(" ", 3);
            int id = Long.decode(columns[0]).intValue();
            EnumTexts e = enums.computeIfAbsent(id,
                    k -> new EnumTexts(k, new ArrayList<>(), new ArrayList<>()));
            e.values().add(Long.decode(columns[1]).intValue());
            e.texts().add(row.substring(row.indexOf('"') + 1, row.lastIndexOf('"')));
        }
        return new ArrayList<>(enums.values());
    }

    /**
     * A live-view frame and what getLiveViewImage makes of it: the answer starts at {@code from}
     * (-1: no answer); {@code zoom} is what the four zoom getters answer after it.
     */
    public record Frame(String row, byte[] bytes, int from, int[] zoom) {}

    /** The frames of live_view_frames.txt. */
    public static List<Frame> frames() throws IOException {
        List<Frame> frames = new ArrayList<>();
        for (String row : rows("NIKON_LIVE_VIEW_FRAMES")) {
            String[] columns = row.trim().split("\\s+");
            int[] zoom = columns[3].equals("read") ? new int[] {149, 119, 95, 63} : new int[4];
            frames.add(new Frame(row, frame(Integer.parseInt(columns[0]), columns[1]),
                    columns[2].equals("null") ? -1 : Integer.parseInt(columns[2]), zoom));
        }
        return frames;
    }

    private static byte[] frame(int length, String jpegAt) {
        int[] words = {640, 424, 4288, 2848, 0, 0, 0, 0, 640, 0, 1000, 800};
        byte[] frame = new byte[length];
        for (int i = 0; i < length; i++) {
            frame[i] = (byte) (i < 24 ? (i % 2 == 1 ? words[i / 2] & 0xFF : words[i / 2] >> 8)
                    : i % 251);
        }
        for (String at : jpegAt.split(",")) {
            if (!at.equals("-")) {
                frame[Integer.parseInt(at)] = (byte) 0xFF;
                frame[Integer.parseInt(at) + 1] = (byte) 0xD8;
            }
        }
        return frame;
    }

    /**
     * An event on the selected camera's module ("module"), source ("source"), its shot ("item")
     * or the shot's data object 1 ("data"), and the line the bridge logs for it (null: none).
     */
    public record Event(String object, int event, int datum, String line) {}

    /** The events of event_lines.txt. */
    public static List<Event> events() throws IOException {
        List<Event> events = new ArrayList<>();
        for (String row : rows("NIKON_EVENT_LINES")) {
            String[] words = row.split(" ", 4);
            events.add(new Event(words[0], Integer.decode(words[1]), Integer.decode(words[2]),
                    words[3].equals("-") ? null : words[3]));
        }
        return events;
    }

    /** The lines the events log, in order. */
    public static List<String> lines(List<Event> events) {
        List<String> lines = new ArrayList<>();
        for (Event e : events) {
            if (e.line() != null) {
                lines.add(e.line());
            }
        }
        return lines;
    }
}
