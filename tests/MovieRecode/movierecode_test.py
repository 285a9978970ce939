#!/usr/bin/env python3
"""MovieRecode as a child process: a SeqMovie reference movie (images, blank frames, sound)
converted with stored settings, the output read back with ffprobe and ffmpeg; the progress
handshake on standard input; the failures and their exit statuses.

Usage: movierecode_test.py /path/to/MovieRecode /path/to/SeqMovie [unittest arguments]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ExportSettings"))
from settings_container import settings  # noqa: E402

RECODE = SEQMOVIE = None

# Ten slots at 12 frames per second: eight images and two blank frames ('0' in the map).
FRAME_MAP = b"1101101111"
COLOURS = [(200, 40, 40), (40, 200, 40), (40, 40, 200), (200, 200, 40), (40, 200, 200), (200, 40, 200),
           (120, 120, 120), (240, 240, 240)]
SIZE = (320, 240)
FPS = 12


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json",
                          path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def frame_colours(path, size):
    """The mean colour of every frame, decoded by ffmpeg."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    w, h = size
    n = w * h * 3
    frames = []
    for i in range(len(raw) // n):
        f = raw[i * n:(i + 1) * n]
        frames.append(tuple(sum(f[c::3]) / (w * h) for c in range(3)))
    return frames


def mean_volume(path):
    out = subprocess.run(["ffmpeg", "-v", "info", "-i", path, "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"],
                         capture_output=True, text=True, check=True).stderr
    return float(out.split("mean_volume:")[1].split()[0])


def expected_slots():
    images = iter(COLOURS)
    return [(0, 0, 0) if b == ord("0") else next(images) for b in FRAME_MAP]


class MovieRecodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        for i, c in enumerate(COLOURS, 1):
            ffmpeg("-f", "lavfi", "-i", "color=c=0x%02x%02x%02x:size=%dx%d" % (c + SIZE), "-frames:v", "1", "-q:v", "2",
                   os.path.join(cls.tmp, "img%04d.jpg" % i))
        blank = os.path.join(cls.tmp, "blank.mov")
        ffmpeg("-f", "lavfi", "-i", "color=black:size=%dx%d:rate=24" % SIZE, "-frames:v", "1", "-c:v", "mjpeg", blank)
        sound = os.path.join(cls.tmp, "sound.wav")
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ar", "22050", "-ac", "1", "-c:a", "pcm_s16le",
               sound)
        fmap = os.path.join(cls.tmp, "map.txt")
        with open(fmap, "wb") as f:
            f.write(FRAME_MAP)
        cls.source = os.path.join(cls.tmp, "take.mov")
        subprocess.run([SEQMOVIE, os.path.join(cls.tmp, "img0001.jpg"), cls.source, str(FPS), "0", "0", "0", "1",
                        sound, blank, fmap], check=True, capture_output=True)
        cls.seconds = len(FRAME_MAP) / FPS

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path(self, name):
        return os.path.join(self.tmp, self._testMethodName + "-" + name)

    def settings_file(self, **kw):
        p = self.path("settings")
        with open(p, "wb") as f:
            f.write(settings(**kw))
        return p

    def run_tool(self, *args, answers=b"0" * 1000):
        r = subprocess.run([RECODE, *map(str, args)], input=answers, capture_output=True, timeout=120)
        self.assertEqual(r.stdout, b"")
        return r.returncode, r.stderr.decode("latin-1")

    def test_stored_settings_name_codec_size_and_rate(self):
        cases = [
            # settings, ffprobe's codec and tag, size, rate
            (dict(codec="jpeg", width=160, height=120), "mjpeg", "jpeg", (160, 120), FPS),
            (dict(codec="png ", fps=24), "png", "png ", SIZE, 24),
            (dict(codec="avc1", quality=0x300, width=240, height=180, fps=6), "h264", "avc1", (240, 180), 6),
            (dict(codec="rle ", sound="twos", rate=11025), "qtrle", "rle ", SIZE, FPS),
        ]
        for kw, codec, tag, size, rate in cases:
            with self.subTest(codec=codec):
                out = self.path(codec + ".mov")
                rc, err = self.run_tool(self.source, out, self.settings_file(**kw))
                self.assertEqual(rc, 0, err)
                self.assertIn("MovieExportSetSettingsFromAtomContainer 0\n", err)
                self.assertIn("ConvertMovieToFile 0\n", err)
                info = probe(out)
                video = [s for s in info["streams"] if s["codec_type"] == "video"]
                audio = [s for s in info["streams"] if s["codec_type"] == "audio"]
                self.assertEqual(len(video), 1)
                v = video[0]
                self.assertEqual((v["codec_name"], v["codec_tag_string"]), (codec, tag))
                self.assertEqual((v["width"], v["height"]), size)
                self.assertEqual(v["r_frame_rate"], "%d/1" % rate)
                self.assertEqual(int(v["nb_read_frames"]), round(self.seconds * rate))
                self.assertAlmostEqual(float(v["duration"]), self.seconds, places=2)
                self.assertEqual(len(audio), 1)
                a = audio[0]
                self.assertEqual(a["codec_tag_string"], kw.get("sound", "mp4a"))
                self.assertEqual(int(a["sample_rate"]), kw.get("rate") or 22050)
                self.assertAlmostEqual(float(a["duration"]), self.seconds, delta=0.03)

    def test_every_frame_shows_its_image_or_the_blank_frame(self):
        out = self.path("png.mov")
        rc, err = self.run_tool(self.source, out, self.settings_file(codec="png "))
        self.assertEqual(rc, 0, err)
        frames = frame_colours(out, SIZE)
        self.assertEqual(len(frames), len(FRAME_MAP))
        for i, (got, want) in enumerate(zip(frames, expected_slots())):
            for g, w in zip(got, want):
                self.assertLess(abs(g - w), 8, "frame %d: %s, not %s" % (i, got, want))

    def test_sound_comes_through_in_every_layout(self):
        # Self-contained sources whose sound is stored big- and little-endian, integer and float,
        # and compressed.
        for codec in ("pcm_s16be", "pcm_s16le", "pcm_s24le", "pcm_s32be", "pcm_f32le", "pcm_f64be", "aac",
                      "libmp3lame"):
            with self.subTest(codec=codec):
                # Output names stay within the 63 bytes a new file's FSSpec record holds for its name.
                source = os.path.join(self.tmp, codec + "-source.mov")
                ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=12", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=1", "-t", "1", "-c:v", "mjpeg", "-c:a", codec, "-ar", "22050",
                       source)
                out = os.path.join(self.tmp, codec + ".mov")
                rc, err = self.run_tool(source, out, self.settings_file(sound="twos"))
                self.assertEqual(rc, 0, err)
                self.assertIn("ConvertMovieToFile 0\n", err)
                self.assertAlmostEqual(mean_volume(out), mean_volume(source), delta=0.3)
                audio = [st for st in probe(out)["streams"] if st["codec_type"] == "audio"]
                self.assertAlmostEqual(float(audio[0]["duration"]), 1.0, delta=0.03)

    def test_progress_handshake_answered_line_by_line(self):
        out = self.path("o.mov")
        lines = []
        with subprocess.Popen([RECODE, self.source, out, self.settings_file(codec="jpeg")], stdin=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdout=subprocess.DEVNULL) as p:
            for line in p.stderr:
                lines.append(line.decode("latin-1"))
                if line.startswith(b"** PERCENT: "):
                    p.stdin.write(b"0")
                    p.stdin.flush()
            p.stdin.close()
            p.wait(timeout=60)
        self.assertEqual(p.returncode, 0, "".join(lines))
        begin, end = lines.index("** BEGIN\n"), lines.index("** END\n")
        percents = [int(l.split()[2]) for l in lines[begin + 1:end]]
        self.assertEqual(percents, sorted(set(percents)))
        self.assertEqual((percents[0], percents[-1]), (0, 100))
        self.assertEqual(lines[end + 1:], ["ConvertMovieToFile 0\n"])
        self.assertEqual(len(frame_colours(out, SIZE)), len(FRAME_MAP))

    def test_the_parent_stops_the_conversion(self):
        cases = [(b"1", "READ: 1, exiting\n"), (b"", "READ: \xff, exiting\n"), (b"0\n", "READ: \n, exiting\n")]
        for answers, line in cases:
            with self.subTest(answers=answers):
                out = self.path("stopped.mov")
                with open(out, "wb") as f:
                    f.write(b"what was there")
                rc, err = self.run_tool(self.source, out, self.settings_file(), answers=answers)
                self.assertEqual(rc, 255, err)
                self.assertTrue(err.endswith(line), err)
                # The output is left as it was, and no partial movie lies beside it.
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"what was there")
                self.assertEqual([n for n in os.listdir(self.tmp) if "stopped" in n], [os.path.basename(out)])

    def test_no_settings_file_uses_the_defaults(self):
        out = self.path("o.mov")
        rc, err = self.run_tool(self.source, out, self.path("missing"))
        self.assertEqual(rc, 0, err)
        self.assertIn("Setting file size 0\n", err)
        self.assertIn("MovieExportGetSettingsAsAtomContainer 0\n", err)
        codecs = sorted(s["codec_name"] for s in probe(out)["streams"])
        self.assertEqual(codecs, ["aac", "h264"])

    def test_output_folder_that_does_not_exist(self):
        rc, err = self.run_tool(self.source, os.path.join(self.tmp, "no", "such", "o.mov"), self.path("missing"))
        self.assertEqual(rc, 1)
        for step in ("CFURLGetFSRef", "FSGetCatalogInfo", "CFURLCopyLastPathComponent"):
            self.assertIn("PathToFSSpec.%s -43\n" % step, err)
        self.assertTrue(err.endswith("ERROR: Something\n"), err)

    def test_failures_before_and_during_the_conversion(self):
        garbage = self.path("garbage.mov")
        with open(garbage, "wb") as f:
            f.write(b"\x00\x00\x00\x10moov" + os.urandom(300))
        rc, err = self.run_tool(garbage, self.path("o.mov"), self.path("missing"))
        self.assertEqual(rc, 1, err)
        self.assertTrue(err.endswith("ERROR: Something\n"), err)
        # The source must exist.
        rc, err = self.run_tool(self.path("none.mov"), self.path("o.mov"), self.path("missing"))
        self.assertEqual((rc, err.splitlines()[-2:]), (1, ["FSPathMakeRef sourceRef -43", "ERROR: Something"]))
        # The output may not be the source.
        rc, err = self.run_tool(self.source, self.source, self.path("missing"))
        self.assertEqual(rc, 1, err)
        self.assertTrue(err.endswith("ERROR: Something\n"), err)
        # Settings the exporter rejects: no conversion, status 0.
        rejected = self.path("rejected")
        with open(rejected, "wb") as f:
            f.write(b"not a container")
        rc, err = self.run_tool(self.source, self.path("r.mov"), rejected)
        self.assertEqual(rc, 0, err)
        self.assertIn("MovieExportSetSettingsFromAtomContainer -2084\n", err)
        self.assertNotIn("ConvertMovieToFile", err)
        self.assertFalse(os.path.exists(self.path("r.mov")))

    def test_a_conversion_that_fails_keeps_status_zero(self):
        # A reference movie whose image is gone: the frame cannot be read, the conversion fails.
        folder = self.path("gone")
        os.mkdir(folder)
        image = os.path.join(folder, "one0001.jpg")
        shutil.copy(os.path.join(self.tmp, "img0001.jpg"), image)
        movie = os.path.join(folder, "one.mov")
        subprocess.run([SEQMOVIE, image, movie, "12", "0", "0", "0", "1", "NULL"], check=True, capture_output=True)
        os.remove(image)
        out = self.path("o.mov")
        rc, err = self.run_tool(movie, out, self.path("missing"))
        self.assertEqual(rc, 0, err)
        self.assertIn("ConvertMovieToFile -2000\n", err)
        self.assertIn("error_callback(): Got error -2000!\n", err)
        self.assertFalse(os.path.exists(out))

    def test_wrong_argument_count(self):
        for args in ([self.source, self.path("o.mov")], [self.source, self.path("o.mov"), "s", "extra"]):
            rc, err = self.run_tool(*args)
            self.assertEqual((rc, err), (0, "ERROR: Wrong argument count.\n"))


if __name__ == "__main__":
    RECODE, SEQMOVIE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
