#!/usr/bin/env python3
"""MovieRecode as a child process: a SeqMovie reference movie (images, blank frames, sound)
converted with stored settings, the output read back with ffprobe and ffmpeg; the progress
handshake on standard input; the failures and their exit statuses; Apple Lossless sound, sound
edits and minutes of sound, sample for sample.

Usage: movierecode_test.py /path/to/MovieRecode /path/to/SeqMovie [unittest arguments]
"""
import array
import json
import os
import shutil
import struct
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


def greys(path):
    """The mean grey of every frame, decoded by ffmpeg."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "scale=8:8", "-fps_mode", "passthrough", "-f",
                          "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True, check=True).stdout
    return [sum(raw[i:i + 64]) / 64 for i in range(0, len(raw) - 63, 64)]


def mean_volume(path):
    out = subprocess.run(["ffmpeg", "-v", "info", "-i", path, "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"],
                         capture_output=True, text=True, check=True).stderr
    return float(out.split("mean_volume:")[1].split()[0])


def samples(path):
    """The sound of a movie as ffmpeg decodes it: interleaved signed 16-bit samples."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    return array.array("h", raw)


def sound_movie(path, codec, seconds, rate=44100, channels=2, sample_fmt=None, fps=12):
    """A self-contained movie with a small picture and sound whose channels differ (the encoder's
    sample format: 16 bits with "s16p", else the encoder's choice for this 64-bit source)."""
    tones = ["0.4*sin(2*PI*440*t)", "0.3*sin(2*PI*660*t+1)"][:channels] + ["0.2*sin(2*PI*330*t)"] * (channels - 2)
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=%d" % fps, "-f", "lavfi", "-i",
           "aevalsrc=%s:s=%d:d=%s" % ("|".join(tones), rate, seconds), "-t", str(seconds), "-c:v", "mjpeg", "-c:a",
           codec, *(["-sample_fmt", sample_fmt] if sample_fmt else []), path)


def boxes(payload):
    """The atoms of a byte range as (type, payload) pairs."""
    out, pos = [], 0
    while pos + 8 <= len(payload):
        size, kind = struct.unpack(">I4s", payload[pos:pos + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", payload[pos + 8:pos + 16])[0], 16
        out.append((kind, payload[pos + header:pos + size]))
        pos += size
    return out


def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def with_sound_edits(source, path, edits):
    """A copy of an ffmpeg-made movie (movie atom last) whose sound track's edit list is `edits`:
    (duration in seconds, media time in samples) pairs."""
    with open(source, "rb") as f:
        data = f.read()
    top = boxes(data)
    assert top[-1][0] == b"moov"
    moov = boxes(top[-1][1])
    scale = struct.unpack(">I", dict(moov)[b"mvhd"][12:16])[0]
    entries = b"".join(struct.pack(">IiI", round(d * scale), m, 0x10000) for d, m in edits)
    elst = box(b"elst", struct.pack(">II", 0, len(edits)) + entries)

    def trak(payload):
        kids = boxes(payload)
        if dict(boxes(dict(kids)[b"mdia"]))[b"hdlr"][8:12] != b"soun":
            return box(b"trak", payload)
        return box(b"trak", b"".join(box(k, box(b"edts", elst) if k == b"edts" else p) for k, p in kids))

    new_moov = b"".join(trak(p) if k == b"trak" else box(k, p) for k, p in moov)
    with open(path, "wb") as f:
        f.write(data[:len(data) - len(box(b"moov", top[-1][1]))] + box(b"moov", new_moov))


def expected_slots():
    images = iter(COLOURS)
    return [(0, 0, 0) if b == ord("0") else next(images) for b in FRAME_MAP]


class ToolCase(unittest.TestCase):
    """Runs the tool on files in the class's temporary folder."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()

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


class MovieRecodeTest(ToolCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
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

    def test_blank_movies_whose_pictures_are_reordered(self):
        # A blank movie with B-frames shows its first picture through an edit list, its samples
        # decoded in another order than they are shown: every blank slot of the export must show
        # the blank's picture, not the image before it nor a picture decoded without its reference.
        magenta = (200, 40, 200)
        for codec in (["libx264", "-bf", "2"], ["libx265", "-x265-params", "bframes=2:log-level=error"]):
            with self.subTest(codec=codec[0]):
                blank = self.path(codec[0] + "-blank.mov")
                ffmpeg("-f", "lavfi", "-i", "color=c=0x%02x%02x%02x:size=%dx%d:rate=%d" % (magenta + SIZE + (FPS,)),
                       "-frames:v", "5", "-c:v", *codec, "-pix_fmt", "yuv420p", blank)
                fmap = self.path(codec[0] + "-map.txt")
                with open(fmap, "wb") as f:
                    f.write(FRAME_MAP)
                source = self.path(codec[0] + "-take.mov")
                subprocess.run([SEQMOVIE, os.path.join(self.tmp, "img0001.jpg"), source, str(FPS), "0", "0", "0",
                                "1", "NULL", blank, fmap], check=True, capture_output=True)
                out = self.path(codec[0] + "-png.mov")
                rc, err = self.run_tool(source, out, self.settings_file(codec="png "))
                self.assertEqual(rc, 0, err)
                frames = frame_colours(out, SIZE)
                self.assertEqual(len(frames), len(FRAME_MAP))
                want = [magenta if w == (0, 0, 0) else w for w in expected_slots()]
                for i, (got, w) in enumerate(zip(frames, want)):
                    for g, c in zip(got, w):
                        self.assertLess(abs(g - c), 12, "frame %d: %s, not %s" % (i, got, w))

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
        rc, _, text = percent_lines(RECODE, self.source, out, self.settings_file(codec="jpeg"))
        lines = text.splitlines(keepends=True)
        self.assertEqual(rc, 0, text)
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

    def test_refused_settings(self):
        # Sizes beyond FFmpeg's pixel limit and sample rates below 1 kHz are refused as settings
        # (paramErr); a file larger than a container may be (16 MB) is refused as junk of any size
        # is, unread.
        limit = 16 << 20
        cases = [
            # name, settings bytes, status
            ("16300x16300", settings(codec="jpeg", width=16300, height=16300), -50),
            ("16384x16384", settings(codec="jpeg", width=16384, height=16384), -50),
            ("16385x64", settings(codec="jpeg", width=16385, height=64), -50),
            ("1 Hz", settings(sound="twos", rate=1), -50),
            ("0.5 Hz", settings(sound="twos", rate=0.5), -50),
            ("999 Hz", settings(sound="twos", rate=999), -50),
            ("junk of 16 MB", b"\xff" * limit, -2084),
            ("junk over 16 MB", b"\xff" * (limit + 1), -2084),
            ("a container followed by zeros, over 16 MB", settings(codec="jpeg").ljust(limit + 1, b"\0"), -2084),
        ]
        for i, (name, data, status) in enumerate(cases):
            with self.subTest(name):
                path = self.path("refused")
                with open(path, "wb") as f:
                    f.write(data)
                out = self.path("refused%d.mov" % i)
                rc, err = self.run_tool(self.source, out, path)
                self.assertEqual(rc, 0, err)
                self.assertIn("Setting file size %d\n" % len(data), err)
                self.assertIn("MovieExportSetSettingsFromAtomContainer %d\n" % status, err)
                self.assertNotIn("ConvertMovieToFile", err)
                self.assertFalse(os.path.exists(out))

    def test_edges_taken(self):
        cases = [
            # settings, ffprobe's size, sample rate
            (dict(codec="jpeg", width=16384, height=64), (16384, 64), 22050),
            (dict(codec="png ", width=8, height=8, sound="twos", rate=1000), (8, 8), 1000),
            (dict(codec="jpeg", sound="sowt", rate=65535), SIZE, 65535),
        ]
        for kw, size, rate in cases:
            with self.subTest(settings=kw):
                out = self.path("taken.mov")
                rc, err = self.run_tool(self.source, out, self.settings_file(**kw))
                self.assertEqual(rc, 0, err)
                self.assertIn("ConvertMovieToFile 0\n", err)
                streams = {st["codec_type"]: st for st in probe(out)["streams"]}
                self.assertEqual((streams["video"]["width"], streams["video"]["height"]), size)
                self.assertEqual(int(streams["video"]["nb_read_frames"]), len(FRAME_MAP))
                self.assertEqual(int(streams["audio"]["sample_rate"]), rate)
                self.assertAlmostEqual(float(streams["audio"]["duration"]), self.seconds, delta=0.03)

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


def percent_lines(recode, source, out, settings_path):
    """The percentages a run writes, answering each line with '0'."""
    lines = []
    with subprocess.Popen([recode, source, out, settings_path], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdout=subprocess.DEVNULL) as p:
        for line in p.stderr:
            lines.append(line.decode("latin-1"))
            if line.startswith(b"** PERCENT: "):
                p.stdin.write(b"0")
                p.stdin.flush()
        p.stdin.close()
        p.wait(timeout=60)
    return p.returncode, [int(l.split()[2]) for l in lines if l.startswith("** PERCENT: ")], "".join(lines)


class SourceTableTest(ToolCase):
    """Movies made by ffmpeg, converted with the defaults or stored settings, the output read by
    ffprobe: sound at rates the AAC encoder does not take, pictures of odd sizes, frame rates that do
    not divide the duration, a variable frame rate with B-frames."""

    def file(self, name):
        """A file of the class's folder (output names stay within the 63 bytes a new file's FSSpec
        record holds)."""
        return os.path.join(self.tmp, name)

    def streams(self, path):
        info = probe(path)
        by_type = {s["codec_type"]: s for s in info["streams"]}
        return by_type.get("video"), by_type.get("audio"), float(info["format"]["duration"])

    def test_sound_at_any_rate_under_the_defaults_and_stored_rates(self):
        cases = [
            # source rate, settings (None: the defaults), output codec and rate
            (11127, None, "aac", 11025),
            (22254, None, "aac", 22050),
            (37800, None, "aac", 32000),
            (44056, None, "aac", 44100),
            (192000, None, "aac", 96000),
            (22050, dict(rate=12345), "aac", 12000),
            (22050, dict(rate=7000), "aac", 7350),
            (22254, dict(sound="sowt"), "pcm_s16le", 22254),
            (22050, dict(sound="twos", rate=12345), "pcm_s16be", 12345),
        ]
        for rate, kw, codec, want in cases:
            with self.subTest(rate=rate, settings=kw):
                source = self.file("sound-%d.mov" % rate)
                if not os.path.exists(source):
                    ffmpeg("-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=1.5:sample_rate=%d" % rate, "-t", "1.5", "-c:v", "mjpeg",
                           "-c:a", "pcm_s16le", source)
                out = self.file("sound-%d-%s.mov" % (rate, want))
                settings_path = self.settings_file(**kw) if kw else self.path("no-settings")
                rc, err = self.run_tool(source, out, settings_path)
                self.assertEqual(rc, 0, err)
                self.assertIn("ConvertMovieToFile 0\n", err)
                video, audio, _ = self.streams(out)
                self.assertEqual((audio["codec_name"], int(audio["sample_rate"])), (codec, want))
                self.assertAlmostEqual(float(audio["duration"]), 1.5, delta=0.05)
                self.assertAlmostEqual(mean_volume(out), mean_volume(source), delta=0.5)

    def test_odd_sizes(self):
        source = self.file("odd.mov")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=321x241:rate=10", "-t", "1", "-c:v", "mjpeg", source)
        cases = [
            # settings, the size ffprobe reads, whether the log tells of rounding
            (dict(codec="jpeg"), (321, 241), False),
            (dict(codec="png "), (321, 241), False),
            (dict(codec="rle "), (321, 241), False),
            (dict(codec="jpeg", width=161, height=121), (161, 121), False),
            (None, (320, 240), True),
            (dict(codec="avc1", width=321, height=241), (320, 240), True),
            (dict(codec="avc1", width=322, height=242), (322, 242), False),
        ]
        for kw, size, rounded in cases:
            with self.subTest(settings=kw):
                out = self.file("odd-%s-%dx%d.mov" % ((kw or {}).get("codec", "default").strip(), *size))
                rc, err = self.run_tool(source, out, self.settings_file(**kw) if kw else self.path("no-settings"))
                self.assertEqual(rc, 0, err)
                video, _, _ = self.streams(out)
                self.assertEqual((video["width"], video["height"]), size)
                asked = (kw or {}).get("width") and (kw["width"], kw["height"]) or (321, 241)
                note = "Exporter: H.264 sizes are even: %d x %d is written as %d x %d\n" % (asked + size)
                self.assertEqual(note in err, rounded, err)

    def test_frame_rates_that_do_not_divide_the_duration(self):
        # The last frame ends at the movie's end: the output is exactly as long as the source.
        source = self.file("five-seconds.mov")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-f", "lavfi", "-i", "sine=duration=5",
               "-t", "5", "-c:v", "mjpeg", "-c:a", "pcm_s16le", source)
        cases = [(0.3, 2), (0.001, 1), (7, 35), (3, 15), (29.97, 150)]
        for fps, frames in cases:
            for codec in ("avc1", "jpeg"):
                with self.subTest(fps=fps, codec=codec):
                    out = self.file("rate-%s-%s.mov" % (fps, codec))
                    rc, err = self.run_tool(source, out, self.settings_file(codec=codec, fps=fps))
                    self.assertEqual(rc, 0, err)
                    video, audio, duration = self.streams(out)
                    self.assertEqual(int(video["nb_read_frames"]), frames)
                    self.assertAlmostEqual(float(video["duration"]), 5.0, delta=0.002)
                    self.assertAlmostEqual(duration, 5.0, delta=0.03)
                    self.assertAlmostEqual(float(audio["duration"]), 5.0, delta=0.03)

    def test_variable_frame_rate_with_b_frames(self):
        # H.264 with B-frames whose frames last 1/25 s, then 3/25 s over a gap, then 1/25 s again.
        source = self.file("vfr.mov")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=128x96:rate=25", "-t", "3", "-vf",
               "select='not(between(n\\,20\\,44))'", "-fps_mode", "vfr", "-c:v", "libx264", "-bf", "3",
               "-g", "12", source)
        src_video, _, src_duration = self.streams(source)
        self.assertGreater(int(src_video.get("has_b_frames", 0)), 0)
        self.assertEqual(int(src_video["nb_read_frames"]), 50)
        for kw in (None, dict(codec="jpeg")):
            with self.subTest(settings=kw):
                out = self.file("vfr-%s.mov" % (kw or {}).get("codec", "default"))
                rc, err = self.run_tool(source, out, self.settings_file(**kw) if kw else self.path("no-settings"))
                self.assertEqual(rc, 0, err)
                video, _, duration = self.streams(out)
                self.assertAlmostEqual(duration, src_duration, delta=0.05)
                self.assertAlmostEqual(float(video["duration"]), src_duration, delta=0.05)
                # Every 1/25 s of the source is one output frame (the gap repeats the frame before it).
                self.assertEqual(int(video["nb_read_frames"]), round(src_duration * 25))

    def test_the_default_rate_shows_every_picture(self):
        # Each picture of the source has a grey of its own; under the defaults the export shows
        # every one, in order, at no more than 1000 frames per second.
        cases = [
            # name, source pictures, the rate of all but the first, track time scale, picture start
            # (ffmpeg expression, in seconds), frames exported, their rate (None: any)
            ("first lasts 0.1 ms", 37, 12, 10000, "if(eq(N,0),0,0.0001+(N-1)/12)", 37, None),
            ("first lasts 1/90000 s", 37, 12, 90000, "if(eq(N,0),0,1/90000+(N-1)/12)", 37, None),
            ("first held 0.5 s", 61, 24, 12288, "if(eq(N,0),0,0.5+(N-1)/24)", 72, "24/1"),
            ("25 per second", 30, 25, 12800, "N/25", 30, "25/1"),
            ("one long, then short ones", 12, 10, 600, "if(eq(N,0),0,1+(N-1)/10)", 21, "10/1"),
        ]
        for name, count, natural, scale, start, frames, rate in cases:
            with self.subTest(name):
                source = self.file("pictures-%d-%d.mov" % (count, scale))
                ffmpeg("-f", "lavfi", "-i", "color=gray:size=32x32:rate=%d" % natural, "-frames:v", str(count), "-vf",
                       "geq=lum='16+3*N':cb=128:cr=128,settb=1/%d,setpts='(%s)/TB'" % (scale, start),
                       "-fps_mode", "passthrough", "-enc_time_base", "1/%d" % scale, "-video_track_timescale",
                       str(scale), "-c:v", "mjpeg", "-q:v", "2", source)
                levels = greys(source)
                self.assertEqual(len(levels), count)
                out = self.file("pictures-%d-%d-out.mov" % (count, scale))
                rc, err = self.run_tool(source, out, self.path("no-settings"))
                self.assertEqual(rc, 0, err)
                video, _, _ = self.streams(out)
                self.assertEqual(int(video["nb_read_frames"]), frames)
                if rate:
                    self.assertEqual(video["r_frame_rate"], rate)
                shown = [min(range(count), key=lambda k: abs(levels[k] - g)) for g in greys(out)]
                self.assertEqual(sorted(set(shown)), list(range(count)), shown)
                self.assertEqual(shown, sorted(shown))

        # Pictures shorter than a millisecond: 1000 frames per second, no more.
        source = self.file("4000fps.mov")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=32x32:rate=4000", "-frames:v", "400", "-c:v", "mjpeg", source)
        out = self.file("4000fps-out.mov")
        rc, err = self.run_tool(source, out, self.settings_file(codec="jpeg"))
        self.assertEqual(rc, 0, err)
        video, _, _ = self.streams(out)
        self.assertEqual((video["r_frame_rate"], int(video["nb_read_frames"])), ("1000/1", 100))

    def test_a_duration_rounded_up_adds_no_frame(self):
        # ffmpeg keeps movie durations in milliseconds, rounded up: the export has the source's
        # frames, at its rate or at the same rate stored in the settings.
        for count, rate, stored in ((5, "24", 24), (100, "30000/1001", 29.97), (7, "30", 30), (1, "12", 12),
                                    (1, "60", 60)):
            source = self.file("rounded-%d-%s.mov" % (count, rate.replace("/", "_")))
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=32x32:rate=" + rate, "-frames:v", str(count), "-c:v", "mjpeg",
                   source)
            for kw in (None, dict(codec="jpeg", fps=stored)):
                with self.subTest(count=count, rate=rate, settings=kw):
                    out = self.file("rounded-out.mov")
                    rc, err = self.run_tool(source, out, self.settings_file(**kw) if kw else self.path("no-settings"))
                    self.assertEqual(rc, 0, err)
                    video, _, _ = self.streams(out)
                    self.assertEqual(int(video["nb_read_frames"]), count)

    def test_percentages_rise_by_one(self):
        # 125 frames: every whole percentage from 0 to 100 once, in order.
        source = self.file("125.mov")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "125", "-c:v", "mjpeg", source)
        for frames, kw in ((125, dict(codec="jpeg")), (7, dict(codec="jpeg", fps=1.4))):
            with self.subTest(frames=frames):
                rc, percents, err = percent_lines(RECODE, source, self.file("p%d.mov" % frames), self.settings_file(**kw))
                self.assertEqual(rc, 0, err)
                want = list(range(101)) if frames >= 100 else sorted({0, *(i * 100 // frames for i in range(1, frames + 1))})
                self.assertEqual(percents, want)


class SoundTest(ToolCase):
    """Apple Lossless sound, edits that go back in a sound track's media, and minutes of sound:
    sample for sample against ffmpeg's decoding of the source."""

    def assert_sound(self, out, want, rate, channels, seconds, step=0):
        """The output's sound is 16-bit PCM of the source's rate and channels, lasts `seconds`, and its
        samples are `want`'s, each within `step`."""
        audio = [st for st in probe(out)["streams"] if st["codec_type"] == "audio"]
        self.assertEqual(len(audio), 1)
        a = audio[0]
        self.assertEqual((a["codec_name"], int(a["sample_rate"]), a["channels"]), ("pcm_s16le", rate, channels))
        self.assertAlmostEqual(float(a["duration"]), seconds, delta=0.001)
        got = samples(out)
        self.assertEqual(len(got), len(want))
        if step == 0:
            self.assertTrue(got == want, "the sound differs from the source's")
        else:
            self.assertLessEqual(max(abs(g - w) for g, w in zip(got, want)), step)

    def test_apple_lossless_sound_is_decoded_sample_for_sample(self):
        cases = [
            # rate, channels, encoder's sample format, largest difference (24-bit sound ends in 16 bits)
            (44100, 2, "s16p", 0),
            (96000, 1, "s16p", 0),  # a rate beyond 16 bits: a version 2 sound description
            (8000, 6, "s16p", 0),
            (48000, 2, "s32p", 1),
        ]
        for rate, channels, sample_fmt, step in cases:
            with self.subTest(rate=rate, channels=channels, sample_fmt=sample_fmt):
                source = os.path.join(self.tmp, "alac-%d-%d-%s.mov" % (rate, channels, sample_fmt))
                sound_movie(source, "alac", 2, rate, channels, sample_fmt)
                self.assertEqual(probe(source)["streams"][1]["codec_name"], "alac")
                out = os.path.join(self.tmp, "alac-%d-%d-%s-out.mov" % (rate, channels, sample_fmt))
                rc, err = self.run_tool(source, out, self.settings_file(codec="jpeg", sound="sowt"))
                self.assertEqual(rc, 0, err)
                self.assertIn("ConvertMovieToFile 0\n", err)
                self.assert_sound(out, samples(source), rate, channels, 2.0, step)

    def test_a_damaged_apple_lossless_description_fails_the_conversion(self):
        source = os.path.join(self.tmp, "alac-good.mov")
        sound_movie(source, "alac", 1)
        with open(source, "rb") as f:
            data = f.read()
        atom = b"\x00\x00\x00\x24alac\x00\x00\x00\x00"  # the decoder's settings, in the 'wave' atom
        self.assertEqual(data.count(atom), 1)
        at = data.index(atom) + len(atom)
        config = data[at:at + 24]

        def setting(offset, value):
            return atom + config[:offset] + value + config[offset + len(value):]

        cases = {
            "missing": b"\x00\x00\x00\x24xxxx\x00\x00\x00\x00" + config,
            "cut-short": b"\x00\x00\x00\x1calac\x00\x00\x00\x00" + config[:16] + b"\x00\x00\x00\x08free",
            "no-frame-length": setting(0, struct.pack(">I", 0)),
            "frame-length-beyond-every-packet": setting(0, struct.pack(">I", 0xFFFFFF)),
            "bit-depth-7": setting(5, b"\x07"),
            "nine-channels": setting(9, b"\x09"),
        }
        for name, replacement in cases.items():
            with self.subTest(name):
                self.assertEqual(len(replacement), len(atom) + 24)
                broken = os.path.join(self.tmp, "alac-" + name + ".mov")
                with open(broken, "wb") as f:
                    f.write(data[:data.index(atom)] + replacement + data[at + 24:])
                out = os.path.join(self.tmp, "alac-" + name + "-out.mov")
                rc, err = self.run_tool(broken, out, self.settings_file(codec="jpeg", sound="sowt"))
                self.assertEqual(rc, 0, err)
                self.assertIn("ConvertMovieToFile -2003\n", err)
                self.assertFalse(os.path.exists(out))

    def test_sound_in_the_formats_its_description_names(self):
        # 8-bit signed samples written as 'sowt', and Microsoft ADPCM, whose packets the sound
        # description gives (its samples are single frames of one byte), in a self-contained movie
        # and as the sound of a SeqMovie reference movie.
        for codec in ("pcm_s8", "adpcm_ms", "adpcm_ima_qt"):
            for channels in (1, 2):
                with self.subTest(codec=codec, channels=channels):
                    source = os.path.join(self.tmp, "%s-%d.mov" % (codec, channels))
                    sound_movie(source, codec, 1.5, 22050, channels)
                    want = samples(source)
                    out = os.path.join(self.tmp, "%s-%d-out.mov" % (codec, channels))
                    rc, err = self.run_tool(source, out, self.settings_file(codec="jpeg", sound="sowt"))
                    self.assertEqual(rc, 0, err)
                    self.assertIn("ConvertMovieToFile 0\n", err)
                    # The movie lasts as long as its longest track (the sound's last packet may
                    # run past the pictures): sample for sample, then silence to the movie's end.
                    got = samples(out)
                    self.assertTrue(got[:len(want)] == want, "the sound differs from the source's")
                    self.assertLessEqual(len(got) - len(want), 0.01 * 22050 * channels)
                    self.assertFalse(any(got[len(want):]))

                    sound = os.path.join(self.tmp, "%s-%d-sound.mov" % (codec, channels))
                    ffmpeg("-i", source, "-map", "0:a", "-c:a", codec, sound)
                    want = samples(sound)
                    image = os.path.join(self.tmp, "still0001.jpg")
                    ffmpeg("-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", image)
                    reference = os.path.join(self.tmp, "%s-%d-ref.mov" % (codec, channels))
                    subprocess.run([SEQMOVIE, image, reference, "1", "0", "0", "0", "1", sound], check=True,
                                   capture_output=True)
                    out = os.path.join(self.tmp, "%s-%d-ref-out.mov" % (codec, channels))
                    rc, err = self.run_tool(reference, out, self.settings_file(codec="jpeg", sound="sowt"))
                    self.assertEqual(rc, 0, err)
                    self.assertIn("ConvertMovieToFile 0\n", err)
                    # The picture's one second, with the sound's first second.
                    got = samples(out)
                    self.assertEqual(len(got), 22050 * channels)
                    self.assertTrue(got == want[:len(got)], "the sound differs from the source's")

    def test_sound_edits_that_go_back_in_the_media(self):
        # 0.7 s from 0.5 s into the sound, then 1.3 s from its start: uncompressed sound is read
        # again, decoded sound decoded again.
        rate, channels = 44100, 2
        for codec, sample_fmt in (("pcm_s16le", None), ("alac", "s16p")):
            with self.subTest(codec=codec):
                plain = os.path.join(self.tmp, codec + "-plain.mov")
                sound_movie(plain, codec, 2, rate, channels, sample_fmt)
                source = os.path.join(self.tmp, codec + "-edits.mov")
                with_sound_edits(plain, source, [(0.7, rate // 2), (1.3, 0)])
                out = os.path.join(self.tmp, codec + "-edits-out.mov")
                rc, err = self.run_tool(source, out, self.settings_file(codec="jpeg", sound="sowt"))
                self.assertEqual(rc, 0, err)
                media = samples(plain)
                frame = lambda seconds: round(seconds * rate) * channels  # noqa: E731
                want = media[frame(0.5):frame(1.2)] + media[:frame(1.3)]
                self.assert_sound(out, want, rate, channels, 2.0)

    def test_minutes_of_sound(self):
        # Mixed and encoded a piece at a time as the frames go (bench/movierecode shows the memory).
        source = os.path.join(self.tmp, "long.mov")
        sound_movie(source, "alac", 180, sample_fmt="s16p", fps=1)
        out = os.path.join(self.tmp, "long-out.mov")
        rc, err = self.run_tool(source, out, self.settings_file(codec="jpeg", sound="sowt"))
        self.assertEqual(rc, 0, err)
        self.assert_sound(out, samples(source), 44100, 2, 180.0)


if __name__ == "__main__":
    RECODE, SEQMOVIE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
