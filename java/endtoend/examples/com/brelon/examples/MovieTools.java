package com.brelon.examples;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;

/**
 * The movie tools as the application runs them: child processes with positional arguments, their
 * status lines read from standard error. A tool's lines are shown with -v, and in the error when
 * it fails.
 */
final class MovieTools {
    private static final String PERCENT = "** PERCENT: ";

    private final String seqMovie;
    private final String movieRecode;
    private final boolean verbose;

    MovieTools(String seqMovie, String movieRecode, boolean verbose) {
        this.seqMovie = seqMovie;
        this.movieRecode = movieRecode;
        this.verbose = verbose;
    }

    /** SeqMovie: the numbered sequence from {@code first} on as a reference movie, unscaled. */
    void makeMovie(Path first, Path movie, int fps) throws IOException, InterruptedException {
        List<String> lines = new ArrayList<>();
        int status = run(List.of(seqMovie, first.toString(), movie.toString(), String.valueOf(fps),
                                 "0", "0", "0", "1", "NULL"),
                         null, lines::add);
        if (status != 0) {
            throw failure("SeqMovie", status, lines);
        }
    }

    /**
     * MovieRecode: converts {@code source} into {@code output} with the settings stored in
     * {@code settings} (the exporter's defaults when that file is missing or empty), answering each
     * progress line with '0' so that the conversion goes on, and showing the progress as it comes.
     */
    void export(Path source, Path output, Path settings, Progress progress)
            throws IOException, InterruptedException {
        List<String> lines = new ArrayList<>();
        int status = run(List.of(movieRecode, source.toString(), output.toString(),
                                 settings.toString()),
                         progress, lines::add);
        // The tool ends with 0 whatever the conversion's result; its own line says how that went.
        if (status != 0 || !lines.contains("ConvertMovieToFile 0")) {
            throw failure("MovieRecode", status, lines);
        }
    }

    private static IOException failure(String tool, int status, List<String> lines) {
        String shown = String.join("\n", lines);
        return new IOException(tool + " ended with status " + status + ":\n" + shown);
    }

    /**
     * Runs a tool to its end: its status lines go to {@code lines}; with {@code progress}, each
     * percent line is answered on the tool's standard input and shown. Returns the exit status.
     */
    private int run(List<String> command, Progress progress, Consumer<String> lines)
            throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        if (progress == null) {
            builder.redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")));
        }
        Process tool = builder.start();
        try (BufferedReader out = new BufferedReader(
                     new InputStreamReader(tool.getInputStream(), StandardCharsets.UTF_8));
             OutputStream answers = tool.getOutputStream()) {
            for (String line; (line = out.readLine()) != null;) {
                if (verbose) {
                    System.out.println("    " + line);
                }
                lines.accept(line);
                if (progress != null && line.startsWith(PERCENT)) {
                    // One byte, no line end: a line end would be read as the next line's answer.
                    answers.write('0');
                    answers.flush();
                    progress.show(Integer.parseInt(line.substring(PERCENT.length()).trim()));
                }
            }
        } finally {
            if (progress != null) {
                progress.end();
            }
        }
        return tool.waitFor();
    }

    /**
     * A progress display: one line rewritten in place with carriage returns on a terminal; where
     * the output goes to a file or a pipe, a line at each quarter, so the log stays short.
     */
    static final class Progress {
        private final String label;
        private final boolean terminal;
        private int shown = -1;

        Progress(String label, boolean terminal) {
            this.label = label;
            this.terminal = terminal;
        }

        void show(int percent) {
            if (terminal) {
                System.out.print("\r  " + label + " " + percent + "%");
                System.out.flush();
                shown = percent;
            } else if (percent >= shown + 25 || (percent == 100 && shown != 100) || shown < 0) {
                System.out.println("  " + label + " " + percent + "%");
                shown = percent;
            }
        }

        void end() {
            if (terminal && shown >= 0) {
                System.out.println();
            }
        }
    }
}
