#!/usr/bin/python3
"""The end-to-end example as a child process, its report read and every file it wrote checked with
an independent reader: the shots and the frame with PIL, the movie and its export with ffprobe and
ffmpeg's decoder.

Usage: endtoend_test.py run-endtoend-example.sh [-- VAR=value ...] [unittest arguments]
The VAR=value pairs after "--" go to the example's environment only (a JVM's sanitizer settings).
"""
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image, ImageChops, ImageStat

SCRIPT = None
CHILD_ENV = {}
SIZE = (320, 240)
# Three Canon shots, three Nikon shots, one video frame; SeqMovie at 6 frames per second.
SHOTS = 7
FPS = 6


def run_example(*args, tty=False):
    """Runs the example; returns its exit status, standard output and standard error."""
    env = dict(os.environ, **CHILD_ENV)
    if not tty:
        done = subprocess.run([SCRIPT, *args], capture_output=True, text=True, env=env, timeout=240)
        return done.returncode, done.stdout, done.stderr
    main, sub = pty.openpty()
    with tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen([SCRIPT, *args], stdout=sub, stderr=err, env=env)
        os.close(sub)
        chunks = []
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal's other side has closed
                break
            if not chunk:
                break
            chunks.append(chunk)
        os.close(main)
        status = child.wait(timeout=240)
        err.seek(0)
        # A terminal turns each line end into "\r\n".
        return status, b"".join(chunks).decode().replace("\r\n", "\n"), err.read()


def run_folder(out):
    match = re.search(r"^Output folder: (.+)$", out, re.M)
    return match.group(1) if match else None


def ffprobe(path, *extra):
    done = subprocess.run(["ffprobe", "-v", "error", *extra, "-show_streams", "-show_format", "-of", "json", path],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def decoded_frames(path):
    """Every frame of a movie as RGB pictures, decoded by ffmpeg."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    size = SIZE[0] * SIZE[1] * 3
    return [Image.frombytes("RGB", SIZE, raw[i:i + size]) for i in range(0, len(raw), size)]


def difference(a, b):
    """The mean absolute difference of two pictures' channels."""
    return sum(ImageStat.Stat(ImageChops.difference(a.convert("RGB"), b.convert("RGB"))).mean) / 3


class EndToEndRun(unittest.TestCase):
    """One run of the example into a temporary folder, as a pipe sees it."""

    @classmethod
    def setUpClass(cls):
        cls.output = tempfile.mkdtemp(prefix="endtoend-test-")
        cls.status, cls.out, cls.err = run_example(cls.output)
        cls.folder = run_folder(cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.output, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.status, 0, self.out + self.err)
        self.assertIsNotNone(self.folder, self.out)

    def path(self, name):
        return os.path.join(self.folder, name)

    def shot(self, n):
        return Image.open(self.path("shots/take%04d.jpg" % n))

    def test_report_names_each_file_where_it_went(self):
        self.assertEqual(os.path.dirname(self.folder), self.output)
        report = self.out[self.out.index("Output folder: "):].splitlines()
        files = lambda *names: [r"  %s \((\d+) bytes\)" % re.escape(n) for n in names]
        expected = (["Output folder: " + re.escape(self.folder), r"Canon EOS 50D through libEosLink:"]
                    + files("shots/take0001.jpg", "shots/take0002.jpg", "shots/take0003.jpg")
                    + [r"Nikon camera type 0x10 through CamHelper \(port \d+\):"]
                    + files("shots/take0004.jpg", "shots/take0005.jpg", "shots/take0006.jpg")
                    + [r"Built-in iSight through libFrameGrab:"] + files("shots/take0007.jpg")
                    + [r"SeqMovie: the 7 shots as a reference movie at 6 frames per second"]
                    + files("take.mov")
                    + [r"libClipRead: take.mov is 320 x 240, 1\.167 s; shot 4 read back at 0\.583 s"]
                    + files("frame.tiff")
                    + [r"MovieRecode: take.mov exported with the exporter's default settings"])
        self.assertGreater(len(report), len(expected), self.out)
        for pattern, line in zip(expected, report):
            self.assertRegex(line, "^" + pattern + "$")
        # A file's reported size is the size of the file that stands there.
        for pattern, line in zip(expected, report):
            m = re.match("^" + pattern + "$", line)
            if m and m.groups():
                name = line.split()[0]
                self.assertEqual(int(m.group(1)), os.path.getsize(self.path(name)), name)

        # Without a terminal the progress comes as a few whole lines, rising to 100%.
        rest = report[len(expected):]
        progress = [int(m.group(1)) for m in map(re.compile(r"^  exporting (\d+)%$").match, rest) if m]
        self.assertTrue(2 <= len(progress) <= 6, rest)
        self.assertEqual(progress, sorted(progress))
        self.assertEqual(progress[-1], 100)
        self.assertEqual(rest[len(progress):], ["  export.mov (%d bytes)" % os.path.getsize(self.path("export.mov")),
                                                "Done: every file above is in " + self.folder])

    def test_shots_are_one_numbered_sequence_of_jpeg_pictures(self):
        self.assertEqual(sorted(os.listdir(self.path("shots"))), ["take%04d.jpg" % n for n in range(1, SHOTS + 1)])
        for n in range(1, SHOTS + 1):
            with self.subTest(shot=n):
                image = self.shot(n)
                self.assertEqual((image.format, image.size), ("JPEG", SIZE))
                image.load()  # decodes the whole picture

    def test_movie_holds_every_shot(self):
        [video] = ffprobe(self.path("take.mov"), "-enable_drefs", "1", "-use_absolute_path", "1")["streams"]
        self.assertEqual((video["codec_name"], video["width"], video["height"]), ("mjpeg", *SIZE))
        self.assertEqual(int(video["nb_frames"]), SHOTS)
        self.assertAlmostEqual(float(video["duration"]), SHOTS / FPS, places=3)

    def test_frame_read_back_is_the_middle_shot(self):
        frame = Image.open(self.path("frame.tiff"))
        self.assertEqual((frame.format, frame.size, frame.mode), ("TIFF", SIZE, "RGB"))
        distances = [difference(frame, self.shot(n)) for n in range(1, SHOTS + 1)]
        # Shot 4 decoded by another JPEG decoder: the same picture within rounding.
        self.assertLess(distances[3], 2, distances)
        self.assertEqual(min(range(SHOTS), key=distances.__getitem__), 3, distances)

    def test_export_is_a_movie_of_every_shot_in_order(self):
        probe = ffprobe(self.path("export.mov"), "-count_frames")
        [video] = [s for s in probe["streams"] if s["codec_type"] == "video"]
        self.assertEqual((video["codec_name"], video["width"], video["height"]), ("h264", *SIZE))
        self.assertEqual(int(video["nb_read_frames"]), SHOTS)
        self.assertEqual(video["r_frame_rate"], "%d/1" % FPS)
        frames = decoded_frames(self.path("export.mov"))
        self.assertEqual(len(frames), SHOTS)
        shots = [self.shot(n) for n in range(1, SHOTS + 1)]
        for i, frame in enumerate(frames):
            with self.subTest(frame=i + 1):
                # Closest to its own shot (the simulated cameras' pictures may repeat across cameras).
                distances = [difference(frame, s) for s in shots]
                self.assertLessEqual(distances[i], min(distances) + 0.5, distances)
                self.assertLess(distances[i], 12, distances)


class EndToEndOnTerminal(unittest.TestCase):
    def test_progress_is_one_line_rewritten_and_runs_keep_their_own_folders(self):
        output = tempfile.mkdtemp(prefix="endtoend-test-")
        try:
            status, out, err = run_example(output)
            self.assertEqual(status, 0, out + err)
            first = run_folder(out)
            before = {name: os.path.getsize(os.path.join(first, name)) for name in ("take.mov", "export.mov")}

            status, out, err = run_example(output, tty=True)
            self.assertEqual(status, 0, out + err)
            second = run_folder(out)
            self.assertNotEqual(first, second)
            self.assertEqual(sorted(os.listdir(output)), sorted(map(os.path.basename, (first, second))))
            self.assertEqual(before, {n: os.path.getsize(os.path.join(first, n)) for n in before})

            start = out.index("MovieRecode: ")
            end = out.index("  export.mov (")
            line = out[start:end].split("\n")[1:]
            self.assertEqual(len(line), 2, repr(out[start:end]))  # the progress line, then nothing
            updates = line[0].split("\r")
            self.assertEqual(updates[0], "")
            self.assertGreaterEqual(len(updates), 3, repr(line[0]))
            self.assertTrue(all(re.fullmatch(r"  exporting \d+%", u) for u in updates[1:]), repr(line[0]))
            self.assertEqual(updates[-1], "  exporting 100%")
        finally:
            shutil.rmtree(output, ignore_errors=True)


class EndToEndFailure(unittest.TestCase):
    def test_output_folder_that_cannot_be_made_stops_the_run(self):
        with tempfile.TemporaryDirectory(prefix="endtoend-test-") as temp:
            blocked = os.path.join(temp, "a-file")
            with open(blocked, "w") as f:
                f.write("not a folder")
            status, out, err = run_example(blocked)
            self.assertEqual(status, 1, out + err)
            self.assertIn("The example stopped: java.nio.file.FileAlreadyExistsException: " + blocked, err)
            self.assertNotIn("Output folder:", out)
            with open(blocked) as f:
                self.assertEqual(f.read(), "not a folder")


if __name__ == "__main__":
    SCRIPT = sys.argv[1]
    rest = sys.argv[2:]
    if rest[:1] == ["--"]:
        rest = rest[1:]
        while rest and "=" in rest[0] and not rest[0].startswith("-"):
            name, value = rest.pop(0).split("=", 1)
            CHILD_ENV[name] = value
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
