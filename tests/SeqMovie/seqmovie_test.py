#!/usr/bin/env python3
"""SeqMovie as a child process; its movies are checked with ffprobe and with a small reader of the
QuickTime atoms written here (independent of the tool's own code).

Usage: seqmovie_test.py /path/to/SeqMovie [unittest arguments]
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

SEQMOVIE = None


# --- A reader of the atoms the tests look at ----------------------------------------------------

def atoms(data, start=0, end=None):
    end = len(data) if end is None else end
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        yield kind.decode("latin-1"), pos + header, pos + size
        pos += size


def child(data, start, end, *path):
    for name in path:
        for kind, s, e in atoms(data, start, end):
            if kind == name:
                start, end = s, e
                break
        else:
            return None
    return start, end


def read_movie(path):
    """The movie atom's clip rectangle and, per track, its handler, edits and samples (path, size)."""
    with open(path, "rb") as f:
        data = f.read()
    kinds = [k for k, _, _ in atoms(data)]
    moov = child(data, 0, len(data), "moov")
    assert moov, "no movie atom"
    movie = {"top_level": kinds, "clip": None, "tracks": []}
    crgn = child(data, *moov, "clip", "crgn")
    if crgn:
        movie["clip"] = struct.unpack(">5h", data[crgn[0]:crgn[0] + 10])[1:]
    movie["timescale"] = struct.unpack(">I", data[moov[0] + 20:moov[0] + 24])[0]
    for kind, s, e in atoms(data, *moov):
        if kind != "trak":
            continue
        track = {}
        mdia = child(data, s, e, "mdia")
        hdlr = child(data, *mdia, "hdlr")
        track["handler"] = data[hdlr[0] + 8:hdlr[0] + 12].decode()
        mdhd = child(data, *mdia, "mdhd")
        track["media_scale"] = struct.unpack(">I", data[mdhd[0] + 12:mdhd[0] + 16])[0]
        elst = child(data, s, e, "edts", "elst")
        n = struct.unpack(">I", data[elst[0] + 4:elst[0] + 8])[0]
        track["edits"] = [struct.unpack(">IiI", data[elst[0] + 8 + 12 * i:elst[0] + 20 + 12 * i]) for i in range(n)]
        dref = child(data, *mdia, "minf", "dinf", "dref")
        refs = []
        for rk, rs, re_ in atoms(data, dref[0] + 8, dref[1]):
            assert rk == "alis"
            rec = rs + 4 + 150
            posix = None
            while rec + 4 <= re_:
                tag, ln = struct.unpack(">hH", data[rec:rec + 4])
                if tag == -1:
                    break
                if tag == 18:
                    posix = data[rec + 4:rec + 4 + ln].decode()
                rec += 4 + ln + (ln & 1)
            refs.append(posix)
        stbl = child(data, *mdia, "minf", "stbl")
        stsd = child(data, *stbl, "stsd")
        descs = []
        pos = stsd[0] + 8
        for _ in range(struct.unpack(">I", data[stsd[0] + 4:stsd[0] + 8])[0]):
            size, fmt = struct.unpack(">I4s", data[pos:pos + 8])
            ref = struct.unpack(">H", data[pos + 14:pos + 16])[0]
            descs.append((fmt.decode("latin-1"), refs[ref - 1]))
            if track["handler"] == "vide":
                track.setdefault("pictures", []).append(struct.unpack(">HH", data[pos + 32:pos + 36]) +
                                                        struct.unpack(">H", data[pos + 82:pos + 84]))
            pos += size

        def table(name, fmt, skip=8):
            a = child(data, *stbl, name)
            cnt = struct.unpack(">I", data[a[0] + skip - 4:a[0] + skip])[0]
            w = struct.calcsize(fmt)
            return [struct.unpack(fmt, data[a[0] + skip + w * i:a[0] + skip + w * (i + 1)]) for i in range(cnt)]

        stts = [d for c, d in table("stts", ">II") for _ in range(c)]
        stsc = table("stsc", ">III")
        stco = [o for (o,) in table("stco", ">I")]
        a = child(data, *stbl, "stsz")
        const, count = struct.unpack(">II", data[a[0] + 4:a[0] + 12])
        sizes = [const] * count if const else list(struct.unpack(">%dI" % count, data[a[0] + 12:a[0] + 12 + 4 * count]))
        samples = []
        entry_index = 0
        for ci, off in enumerate(stco, 1):
            while entry_index + 1 < len(stsc) and stsc[entry_index + 1][0] <= ci:
                entry_index += 1
            entry = stsc[entry_index]
            for _ in range(entry[1]):
                if len(samples) == count:
                    break
                fmt, ref = descs[entry[2] - 1]
                samples.append({"path": ref, "offset": off, "size": sizes[len(samples)], "format": fmt,
                                "duration": stts[len(samples)]})
                off += sizes[len(samples) - 1]
        track["samples"] = samples
        movie["tracks"].append(track)
    return movie


def slots(movie, track, frame):
    """The file shown in each frame slot of a video track (frame in movie units)."""
    t = movie["tracks"][track]
    starts, acc = [], 0
    for s in t["samples"]:
        starts.append(acc)
        acc += s["duration"]
    shown = []
    for dur, media_time, _ in t["edits"]:
        for k in range(dur // frame):
            if media_time < 0:
                shown.append(None)
                continue
            mt = media_time + k * frame * t["media_scale"] // movie["timescale"]
            i = max(j for j, st in enumerate(starts) if st <= mt)
            shown.append(os.path.basename(t["samples"][i]["path"]))
    return shown


def write_file(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def ffprobe(path, *extra):
    out = subprocess.run(["ffprobe", "-v", "error", "-enable_drefs", "1", "-use_absolute_path", "1",
                          "-show_streams", "-show_format", "-of", "json", *extra, path],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


# --- Tests ----------------------------------------------------------------------------------------

class SeqMovieCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="seqmovie")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def file(self, name, content):
        path = self.path(name)
        write_file(path, content)
        return path

    def images(self, count, size=(64, 48), ext="jpg", pattern="img%04d", first=1):
        paths = []
        for i in range(first, first + count):
            p = self.path((pattern % i if "%" in pattern else pattern) + "." + ext)
            Image.new("RGB", size, ((i * 40) % 256, 90, 200 - i)).save(p)
            paths.append(p)
        return paths

    def blank_movie(self, size=(64, 48)):
        p = self.path("blank.mov")
        ffmpeg("-f", "lavfi", "-i", "color=black:size=%dx%d:rate=24" % size, "-frames:v", "1", "-c:v", "mjpeg", p)
        return p

    def audio(self, seconds, name="sound.wav", codec="pcm_s16le", rate=22050, channels=1):
        p = self.path(name)
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=%s" % seconds, "-ar", str(rate), "-ac", str(channels),
               "-c:a", codec, p)
        return p

    def run_tool(self, *args, env=None):
        proc = subprocess.run([SEQMOVIE, *map(str, args)], capture_output=True, text=True,
                              env=dict(os.environ, **(env or {})))
        self.assertEqual(proc.stdout, "")
        return proc.returncode, proc.stderr.splitlines()

    def make(self, first, fps=24, rotate=0, mirror=0, aspect=0, scale=1, audio="NULL", blank=None, fmap=None):
        out = self.path("out.mov")
        args = [first, out, fps, rotate, mirror, aspect, scale, audio] + ([blank, fmap] if blank else [])
        rc, err = self.run_tool(*args)
        self.assertEqual(rc, 0, err)
        return out, err


class Arguments(SeqMovieCase):
    def test_wrong_counts_give_255(self):
        for n in (7, 9, 11):
            rc, err = self.run_tool(*(["x"] * n))
            self.assertEqual(rc, 255)
            self.assertEqual(err, ["Begin, argc = %d" % (n + 1), "ERROR: Wrong number of arguments"])

    def test_degenerate_numbers_are_refused_before_the_file_exists(self):
        first = self.images(2)[0]  # 64 x 48
        fps_range = "ERROR: fps must be a number of frames per second from 0.001 to 600, not \"%s\""
        # At 147.791 a 64 x 48 picture becomes 9459 x 7094, within the largest frame the movie reader
        # draws (8192 x 8192 pixels); at 147.792 it becomes 9459 x 7095, beyond it.
        scale_range = "ERROR: scale must be a number from 0.0208333 to 147.791 for a 64 x 48 picture, not \"%s\""
        aspect_range = ("ERROR: aspect must be 0 or less (no crop) or a number from 0.0208333 to 64 for a 64 x 48 "
                        "picture, not \"%s\"")
        cases = [  # fps, rotate, aspect, scale -> the argument refused
            *[((fps, 0, 0, 1), fps_range % fps) for fps in ("0", "-5", "abc", "nan", "inf", "0.0001", "601", "1e10")],
            *[(("24", rotate, 0, scale), scale_range % scale)
              for scale, rotate in (("0", 0), ("nan", 0), ("inf", 0), ("-1", 0), ("1e10", 1), ("1e-9", 0),
                                    ("0.02", 0), ("600", 1), ("147.792", 0))],
            *[(("24", 0, aspect, 1), aspect_range % aspect) for aspect in ("inf", "1e30", "65", "1e-30", "0.02")],
        ]
        for (fps, rotate, aspect, scale), message in cases:
            out = self.path("never.mov")
            rc, err = self.run_tool(first, out, fps, rotate, 0, aspect, scale, "NULL")
            self.assertEqual((rc, err[-2:]), (1, [message, "Exiting on failure."]), err)
            self.assertFalse(any(line.startswith("CreateMovieFile") for line in err))
            self.assertEqual(sorted(os.listdir(self.dir)), ["img0001.jpg", "img0002.jpg"])

    def test_numbers_at_the_ends_of_their_ranges_make_movies(self):
        first = self.images(3)[0]  # 64 x 48
        for fps, aspect, scale, duration in (("600", 0, 1, 3 / 600), ("0.001", 0, 1, 3000),
                                             ("24", 0, "147.791", 3 / 24), ("24", 0, "0.0209", 3 / 24),
                                             ("24", "64", 1, 3 / 24), ("24", "0.021", 1, 3 / 24)):
            out, _ = self.make(first, fps=fps, aspect=aspect, scale=scale)
            [video] = ffprobe(out)["streams"]
            self.assertAlmostEqual(float(video["duration"]), duration, places=4)

    def test_audio_null_only_in_exact_capitals(self):
        first = self.images(2)[0]
        for audio in ("null", "NULL "):
            rc, err = self.run_tool(first, self.path("o.mov"), 24, 0, 0, 0, 1, audio)
            self.assertEqual(rc, 1)
            self.assertEqual(err[-3:], ["addAudioTrack.FSPathMakeRef sourceRef -43", "addAudioTrack -43",
                                        "Exiting on failure."])

    def test_missing_first_image_fails_at_import(self):
        rc, err = self.run_tool(self.path("none0001.jpg"), self.path("o.mov"), 24, 0, 0, 0, 1, "NULL")
        self.assertEqual(rc, 1)
        self.assertEqual(err[-2:], ["MovieImportFile -43", "Exiting on failure."])

    def test_output_in_missing_folder(self):
        first = self.images(1)[0]
        out = self.path("no/such/o.mov")
        rc, err = self.run_tool(first, out, 24, 0, 0, 0, 1, "NULL")
        self.assertEqual(rc, 1)
        self.assertEqual(err[-2:], ["PathToFSSpec -43 - " + out, "Exiting on failure."])

    def test_failing_toolbox_call_is_reported(self):
        first = self.images(1)[0]
        rc, err = self.run_tool(first, self.path("o.mov"), 24, 0, 0, 0, 1, "NULL",
                                env={"QT_STANDIN_FAIL": "AddMovieResource=-34"})
        self.assertEqual(rc, 1)
        self.assertEqual(err[-2:], ["AddMovieResource -34", "Exiting on failure."])


class Picture(SeqMovieCase):
    def test_sequence_lines_and_stream(self):
        first = self.images(5)[0]
        self.images(1, first=7)  # after a gap: not part of the sequence
        write_file(self.path("o.mov"), b"old contents")
        out = self.path("o.mov")
        rc, err = self.run_tool(first, out, 24, 0, 0, 0, 1, "NULL")
        self.assertEqual(rc, 0)
        self.assertEqual(err[0], "Begin, argc = 9")
        self.assertEqual(err[1], "Arguments fps=24.000000, rotate=0, mirror=0, aspect=0.000000, scale=1.000000, audio=NULL")
        self.assertEqual(err[2:4], ["EnterMovies 0", "OpenADefaultComponent 0"])
        self.assertTrue(err[4].startswith("movieImporter "))
        self.assertEqual(err[5:], ["MovieImportFile 0", "PathToFSSpec 0 - " + out, "CreateMovieFile 0",
                                   "OpenMovieFile 0", "AddMovieResource 0", "CloseMovieFile 0"])
        movie = read_movie(out)
        self.assertEqual(movie["top_level"], ["moov"])
        [video] = ffprobe(out)["streams"]
        self.assertEqual((video["codec_name"], video["width"], video["height"]), ("mjpeg", 64, 48))
        self.assertEqual(int(video["nb_frames"]), 5)
        self.assertAlmostEqual(float(video["duration"]), 5 / 24, places=4)
        samples = movie["tracks"][0]["samples"]
        self.assertEqual([os.path.basename(s["path"]) for s in samples], ["img%04d.jpg" % i for i in range(1, 6)])
        self.assertEqual([s["size"] for s in samples], [os.path.getsize(self.path("img%04d.jpg" % i)) for i in range(1, 6)])

    def test_codecs_and_padding(self):
        for ext, codec in (("png", "png"), ("tif", "tiff")):
            first = self.images(3, ext=ext, pattern="shot%d", first=9)[0]  # 9, 10, 11: padding grows
            out, _ = self.make(first, fps=12.5)
            [video] = ffprobe(out)["streams"]
            self.assertEqual(video["codec_name"], codec)
            self.assertEqual(int(video["nb_frames"]), 3)
            self.assertAlmostEqual(float(video["duration"]), 3 / 12.5, places=3)

    def test_single_image_decodes_through_the_reference(self):
        first = self.images(1, pattern="solo")[0]
        out, _ = self.make(first)
        frame = self.path("frame.jpg")
        ffmpeg("-enable_drefs", "1", "-i", out, "-c", "copy", "-f", "image2", frame)
        self.assertEqual(read_file(frame), read_file(first))

    def test_matrices(self):
        cases = [  # scale, rotate, mirror -> display matrix (a, b, c, d, tx, ty), rotation
            (0.5, 1, 0, (-32768, 0, 0, -32768, 32 * 65536, 24 * 65536), -180),
            (1, 0, 1, (-65536, 0, 0, 65536, 64 * 65536, 0), None),
            (2, 1, 1, (131072, 0, 0, -131072, 0, 96 * 65536), None),
        ]
        first = self.images(2)[0]
        for scale, rotate, mirror, expected, rotation in cases:
            out, _ = self.make(first, rotate=rotate, mirror=mirror, scale=scale)
            [video] = ffprobe(out)["streams"]
            side = video["side_data_list"][0]
            rows = [list(map(int, line.split(":")[1].split())) for line in side["displaymatrix"].strip().splitlines()]
            self.assertEqual((rows[0][0], rows[0][1], rows[1][0], rows[1][1], rows[2][0], rows[2][1]), expected)
            if rotation is not None:
                self.assertEqual(side["rotation"], rotation)
            self.assertEqual((video["width"], video["height"]), (64, 48))

    def test_crop(self):
        cases = [((640, 480), 16 / 9, (60, 0, 420, 640)),
                 ((640, 480), 1.0, (0, 80, 480, 560)),
                 ((641, 480), 1.0, (0, 80, 480, 561)),
                 ((640, 480), 0, None),
                 ((640, 480), -1, None)]
        for size, aspect, clip in cases:
            first = self.images(1, size=size, pattern="crop%dx%d" % size)[0]
            out, _ = self.make(first, aspect=aspect)
            self.assertEqual(read_movie(out)["clip"], clip, (size, aspect))


def jpeg_claiming(data, width, height):
    """A JPEG's bytes with the picture size in its frame header replaced."""
    pos = 2
    while True:
        marker, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if 0xC0 <= marker <= 0xC3:
            return data[:pos + 5] + struct.pack(">HH", height, width) + data[pos + 9:]
        pos += 2 + length


def tiled_tiff(picture, tile=16):
    """An uncompressed little-endian RGB TIFF whose picture is stored in tiles (tags 322 to 325), as
    some scanners and editors write them."""
    w, h = picture.size
    tiles = []
    for ty in range(0, h, tile):
        for tx in range(0, w, tile):
            piece = Image.new("RGB", (tile, tile))
            piece.paste(picture.convert("RGB").crop((tx, ty, min(tx + tile, w), min(ty + tile, h))), (0, 0))
            tiles.append(piece.tobytes())
    tags = 11
    bits_at = 8 + 2 + 12 * tags + 4
    offsets_at = bits_at + 6
    counts_at = offsets_at + 4 * len(tiles)
    data_at = counts_at + 4 * len(tiles)
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
               (277, 3, 1, 3), (284, 3, 1, 1), (322, 3, 1, tile), (323, 3, 1, tile),
               (324, 4, len(tiles), offsets_at), (325, 4, len(tiles), counts_at)]
    out = b"II*\0" + struct.pack("<IH", 8, tags)
    for tag, kind, count, value in entries:
        out += struct.pack("<HHI", tag, kind, count)
        out += struct.pack("<HH", value, 0) if kind == 3 and count == 1 else struct.pack("<I", value)
    out += struct.pack("<I", 0) + struct.pack("<3H", 8, 8, 8)
    out += struct.pack("<%dI" % len(tiles), *(data_at + i * len(tiles[0]) for i in range(len(tiles))))
    out += struct.pack("<%dI" % len(tiles), *(len(t) for t in tiles))
    return out + b"".join(tiles)


class DamagedImages(SeqMovieCase):
    """Every file of the sequence is looked at: one that exists and cannot be used fails the run,
    naming it, and leaves the earlier movie as it was; a missing number still ends the sequence."""

    def setUp(self):
        super().setUp()
        self.images(5)  # img0001.jpg .. img0005.jpg, 64 x 48
        self.good = {n: read_file(self.path(n)) for n in os.listdir(self.dir)}
        self.out = self.path("out.mov")
        self.make(self.path("img0001.jpg"))  # the earlier movie, of five images
        self.earlier = read_file(self.out)

    def restore(self):
        for name, data in self.good.items():
            path = self.path(name)
            if os.path.isdir(path):
                os.rmdir(path)
            os.chmod(self.dir, 0o755)
            write_file(path, data)
            os.chmod(path, 0o644)

    def test_damaged_image_at_each_position(self):
        jpeg = self.good["img0001.jpg"]
        png, tif = self.path("p.png"), self.path("t.tif")
        Image.new("RGB", (64, 48), (1, 2, 3)).save(png)
        Image.new("RGB", (64, 48), (1, 2, 3)).save(tif, compression="tiff_lzw")
        png, tif = read_file(png), read_file(tif)
        os.remove(self.path("p.png"))
        os.remove(self.path("t.tif"))

        def as_folder(path):
            os.remove(path)
            os.mkdir(path)

        def unreadable(path):
            os.chmod(path, 0)

        kinds = [  # name, make the damage, status, what the ERROR line says
            ("empty", b"", -2003, "it is empty"),
            ("not an image", b"GIF89a not one of ours", -2003, "it is not a JPEG, PNG or TIFF image"),
            ("a folder", as_folder, -36, "Is a directory"),
            ("cut short", jpeg[:len(jpeg) // 2], -39, "it is cut short"),
            ("cut short by two bytes", jpeg[:-2], -39, "it is cut short"),
            ("headers cut short", jpeg[:60], -39, "it is cut short"),
            ("claims 8000 x 8000", jpeg_claiming(jpeg, 8000, 8000), -2003,
             "its header claims 8000 x 8000 pixels, more than its %d bytes can hold" % len(jpeg)),
            ("claims 16000 x 16000", jpeg_claiming(jpeg, 16000, 16000), -2003,
             "its 16000 x 16000 picture is larger than a movie frame can be"),
            ("larger than a frame", jpeg_claiming(jpeg, 40000, 48), -2003,
             "its 40000 x 48 picture is larger than a movie frame can be"),
            ("PNG cut short", png[:-12], -39, "it is cut short"),
            ("TIFF cut short", tif[:len(tif) // 2], -39, "it is cut short"),
            # FFmpeg draws a picture stored in tiles black.
            ("TIFF in tiles", tiled_tiff(Image.new("RGB", (64, 48), (1, 2, 3))), -2003,
             "its TIFF picture is stored in tiles, which cannot be decoded"),
        ]
        if os.geteuid() != 0:  # root reads a file whatever its mode says
            kinds.append(("no read permission", unreadable, -54, "Permission denied"))
        for position in (1, 3, 5):
            name = "img%04d.jpg" % position
            path = self.path(name)
            for kind, damage, status, problem in kinds:
                damage(path) if callable(damage) else write_file(path, damage)
                rc, err = self.run_tool(self.path("img0001.jpg"), self.out, 24, 0, 0, 0, 1, "NULL")
                case = (position, kind)
                self.assertEqual((rc, err[-3:]), (1, [
                    "MovieImportFile %d" % status,
                    "ERROR: The image %s cannot be used: %s" % (os.path.realpath(path), problem),
                    "Exiting on failure."]), case)
                self.assertEqual(read_file(self.out), self.earlier, case)
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".")), [], case)
                self.restore()

    def test_missing_number_ends_the_sequence(self):
        # A gap ends the sequence: the damaged file after it is not part of the movie.
        os.remove(self.path("img0004.jpg"))
        write_file(self.path("img0005.jpg"), b"")
        out, _ = self.make(self.path("img0001.jpg"))
        [video] = ffprobe(out)["streams"]
        self.assertEqual(int(video["nb_frames"]), 3)
        self.assertEqual([os.path.basename(s["path"]) for s in read_movie(out)["tracks"][0]["samples"]],
                         ["img0001.jpg", "img0002.jpg", "img0003.jpg"])

    def test_images_of_other_sizes_and_kinds_are_taken(self):
        Image.new("RGBA", (32, 24), (9, 9, 9, 128)).save(self.path("img0003.jpg"), "PNG")
        Image.new("RGB", (128, 96), (9, 9, 9)).save(self.path("img0004.jpg"), "JPEG")
        out, _ = self.make(self.path("img0001.jpg"))
        track = read_movie(out)["tracks"][0]
        self.assertEqual([s["format"] for s in track["samples"]], ["jpeg", "jpeg", "png ", "jpeg", "jpeg"])
        self.assertEqual(track["pictures"][2], (32, 24, 32))


class ImageFormats(SeqMovieCase):
    def test_sample_descriptions_match_an_independent_probe(self):
        # Pictures written by PIL in the kinds and layouts cameras and editors write; each
        # description's size and depth (32 with alpha) must be what ffprobe finds in the file.
        rgb, rgba = Image.new("RGB", (61, 47), (200, 30, 40)), Image.new("RGBA", (61, 47), (200, 30, 40, 100))
        cases = [  # name, picture, save options
            ("baseline.jpg", rgb, {}),
            ("progressive.jpg", rgb, {"progressive": True}),
            ("gray.jpg", rgb.convert("L"), {}),
            ("cmyk.jpg", rgb.convert("CMYK"), {}),
            ("exif.jpg", rgb, {"exif": b"Exif\0\0" + b"\0" * 30000}),
            ("rgb.png", rgb, {}),
            ("rgba.png", rgba, {}),
            ("palette.png", rgb.convert("P"), {}),
            ("gray.png", rgb.convert("L"), {}),
            ("gray16.png", rgb.convert("L").convert("I"), {}),
            ("gray-alpha.png", rgba.convert("LA"), {}),
            ("transparent.png", rgb, {"transparency": (200, 30, 40)}),
            ("raw.tif", rgb, {}),
            ("lzw.tif", rgb, {"compression": "tiff_lzw"}),
            ("deflate.tif", rgba, {"compression": "tiff_adobe_deflate"}),
            ("packbits.tif", rgb, {"compression": "packbits"}),
        ]
        for name, picture, options in cases:
            path = self.path(name)
            picture.save(path, **options)
            out, _ = self.make(path)
            [description] = read_movie(out)["tracks"][0]["pictures"]
            [stream] = ffprobe(path)["streams"]
            pix = stream["pix_fmt"]
            alpha = pix.startswith("a") or any(a in pix for a in ("rgba", "argb", "bgra", "ya"))
            self.assertEqual(description, (stream["width"], stream["height"], 32 if alpha else 24), (name, pix))


class Output(SeqMovieCase):
    def snapshot(self):
        """Every entry of the test folder with its bytes (None for a folder)."""
        return {n: None if os.path.isdir(self.path(n)) else read_file(self.path(n))
                for n in sorted(os.listdir(self.dir))}

    def test_output_naming_an_input_is_refused(self):
        first = self.images(3)[0]
        blank = self.blank_movie()
        fmap = self.file("map.txt", b"1011")
        audio = self.audio(0.1)
        os.mkdir(self.path("sub"))
        os.link(self.path("img0003.jpg"), self.path("hardlink.jpg"))
        os.symlink(first, self.path("symlink.jpg"))
        outputs = [first, self.path("sub/../img0002.jpg"), self.path("hardlink.jpg"),
                   self.path("symlink.jpg"), blank, self.path("./map.txt"), audio]
        before = self.snapshot()
        for out in outputs:
            rc, err = self.run_tool(first, out, 24, 0, 0, 0, 1, audio, blank, fmap)
            self.assertEqual((rc, err[-2:]), (1, ["ERROR: The output %s is one of the inputs" % out,
                                                  "Exiting on failure."]), err)
            self.assertFalse(any(line.startswith("CreateMovieFile") for line in err))
            self.assertEqual(self.snapshot(), before, out)

    def test_output_naming_an_image_of_a_long_sequence_is_refused(self):
        # Images of one folder are compared with the output through one listing of the folder.
        first = self.images(40, size=(8, 8))[0]
        os.link(self.path("img0020.jpg"), self.path("hard.jpg"))
        os.symlink(self.path("img0030.jpg"), self.path("soft.jpg"))
        os.mkdir(self.path("sub"))
        os.symlink(self.path("soft.jpg"), self.path("sub/img0001.jpg"))  # a link to a link
        os.link(self.path("img0010.jpg"), self.path("sub/hard10.jpg"))  # in another folder
        for out in (self.path("hard.jpg"), self.path("soft.jpg"), self.path("img0040.jpg"),
                    self.path("sub/hard10.jpg")):
            rc, err = self.run_tool(first, out, 24, 0, 0, 0, 1, "NULL")
            self.assertEqual((rc, err[-2:]), (1, ["ERROR: The output %s is one of the inputs" % out,
                                                  "Exiting on failure."]), err)
        # The first image's links are followed: this sequence is img0030.jpg .. img0040.jpg.
        rc, err = self.run_tool(self.path("sub/img0001.jpg"), self.path("soft.jpg"), 24, 0, 0, 0, 1, "NULL")
        self.assertEqual(rc, 1, err)
        out, _ = self.make(self.path("sub/img0001.jpg"))
        self.assertEqual([os.path.basename(s["path"]) for s in read_movie(out)["tracks"][0]["samples"]],
                         ["img%04d.jpg" % i for i in range(30, 41)])

    def test_output_that_is_not_a_regular_file_is_refused(self):
        first = self.images(1)[0]
        os.mkdir(self.path("folder"))
        for out in (self.path("folder"), "/dev/null"):
            rc, err = self.run_tool(first, out, 24, 0, 0, 0, 1, "NULL")
            self.assertEqual((rc, err[-2:]), (1, ["ERROR: The output %s exists and is not a regular file" % out,
                                                  "Exiting on failure."]), err)
        self.assertEqual(os.listdir(self.path("folder")), [])
        self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))

    def test_failed_run_keeps_the_previous_movie(self):
        first = self.images(2)[0]
        notes = self.file("notes.txt", "not a sound")
        fmap = self.file("map.txt", b"0")
        out, _ = self.make(first)
        before = self.snapshot()
        cases = [  # audio, blank movie and map, injected failure -> the line before "Exiting on failure."
            (notes, [], None, "addAudioTrack -2048"),
            ("NULL", [self.path("none.mov"), fmap], None, "ERROR: The blank frames the frame map asks for "
                                                          "could not be inserted (-43)"),
            ("NULL", [], "CreateMovieFile=-34", "CreateMovieFile -34"),
            ("NULL", [], "OpenMovieFile=-54", "OpenMovieFile -54"),
            ("NULL", [], "AddMovieResource=-34", "AddMovieResource -34"),
            ("NULL", [], "CloseMovieFile=-36", "CloseMovieFile -36"),
        ]
        for audio, blank_args, failure, last in cases:
            rc, err = self.run_tool(first, out, 12, 1, 1, 0, 2, audio, *blank_args,
                                    env={"QT_STANDIN_FAIL": failure} if failure else None)
            self.assertEqual((rc, err[-2:]), (1, [last, "Exiting on failure."]), err)
            self.assertEqual(self.snapshot(), before, last)
        [video] = ffprobe(out)["streams"]
        self.assertEqual(int(video["nb_frames"]), 2)


class LongSequence(SeqMovieCase):
    def test_as_many_images_as_a_track_can_name(self):
        # 65,540 hard links of two tiny JPEGs (a file takes at most 65,000 links on ext4): a sample
        # description names its file in 16 bits, so one track holds at most 65,535 images.
        for seed in range(2):
            Image.new("RGB", (8, 8), (10, 20, 30 * seed)).save(self.path("seed%d.jpg" % seed))
        for i in range(1, 65541):
            os.link(self.path("seed%d.jpg" % (i // 50000)), self.path("img%05d.jpg" % i))
        cases = [("img00001.jpg", 65540), ("img00006.jpg", 65535)]
        for first, count in cases:
            out = self.path("o.mov")
            rc, err = self.run_tool(self.path(first), out, 24, 0, 0, 0, 1, "NULL")
            if count > 65535:
                self.assertEqual((rc, err[-3:]), (1, [
                    "MovieImportFile -2050",
                    "ERROR: The sequence has more than 65535 images, more files than one movie track can refer to",
                    "Exiting on failure."]), err)
                self.assertFalse(os.path.exists(out))
                continue
            self.assertEqual(rc, 0, err)
            samples = read_movie(out)["tracks"][0]["samples"]
            self.assertEqual([os.path.basename(s["path"]) for s in samples],
                             ["img%05d.jpg" % i for i in range(65541 - count, 65541)])


class BlankFrames(SeqMovieCase):
    def run_map(self, content, images=3):
        first = self.images(images)[0]
        blank = self.blank_movie()
        fmap = self.path("map.txt")
        if content is not None:
            write_file(fmap, content)
        elif os.path.exists(fmap):
            os.remove(fmap)
        out, err = self.make(first, blank=blank, fmap=fmap)
        self.assertEqual(err[-6:-3], ["addBlankFrames.FSPathMakeRef sourceRef 0",
                                      "addBlankFrames.QTNewDataReferenceFromFSRef 0",
                                      "addBlankFrames.NewMovieFromDataRef 0"])
        return out, slots(read_movie(out), 0, 25)

    def test_maps(self):
        cases = [
            (b"0", ["blank.mov", "img0001.jpg", "img0002.jpg", "img0003.jpg"]),
            (b"1\n0", ["img0001.jpg", "img0002.jpg", "blank.mov", "img0003.jpg"]),
            (b"10101", ["img0001.jpg", "blank.mov", "img0002.jpg", "blank.mov", "img0003.jpg"]),
            (b"1110", ["img0001.jpg", "img0002.jpg", "img0003.jpg", "blank.mov"]),
            (b"00000", ["blank.mov"] * 5 + ["img0001.jpg", "img0002.jpg", "img0003.jpg"]),
            (None, ["img0001.jpg", "img0002.jpg", "img0003.jpg"]),  # no map: nothing added
        ]
        for content, expected in cases:
            out, shown = self.run_map(content)
            self.assertEqual(shown, expected, content)
            [video] = ffprobe(out)["streams"]
            self.assertEqual(int(video["nb_frames"]), len(expected))
            self.assertAlmostEqual(float(video["duration"]), len(expected) / 24, places=4)

    def test_blank_frames_that_cannot_be_inserted_fail_the_run(self):
        first = self.images(3)[0]
        blank = self.blank_movie()
        movie_bytes = read_file(blank)
        for name, content in (("cut.mov", movie_bytes[:len(movie_bytes) // 2]),
                              ("notes.mov", b"not a movie")):
            self.file(name, content)
        sound = self.audio(1)
        fmap = self.file("map.txt", b"101")
        # At 0.001 fps slot 3580 starts past 2^31 - 1 movie units: its blank frame has no time.
        far_map = self.file("far.txt", b"0" + b"1" * 4000 + b"0")
        cases = [  # blank movie, frame map, fps, injected failure
            (self.path("none.mov"), fmap, 24, None),
            (self.path("cut.mov"), fmap, 24, None),
            (self.path("notes.mov"), fmap, 24, None),
            (sound, fmap, 24, None),
            (blank, fmap, 24, "NewMovieFromDataRef=-108"),
            (blank, fmap, 24, "InsertTrackSegment=-108"),
            (blank, far_map, 0.001, None),
        ]
        for blank_movie, frame_map, fps, failure in cases:
            out = self.path("o.mov")
            rc, err = self.run_tool(first, out, fps, 0, 0, 0, 1, "NULL", blank_movie, frame_map,
                                    env={"QT_STANDIN_FAIL": failure} if failure else None)
            case = (os.path.basename(blank_movie), failure)
            self.assertEqual(rc, 1, (case, err))
            self.assertTrue(err[-2].startswith("ERROR: The blank frames the frame map asks for could not be inserted ("),
                            (case, err))
            self.assertEqual(err[-1], "Exiting on failure.")
            self.assertFalse(os.path.exists(out), case)
            self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])

    def test_blank_movie_unused_when_no_slot_asks_for_it(self):
        first = self.images(3)[0]
        notes = self.file("notes.mov", "not a movie")
        fmap = self.file("map.txt", b"111\n")
        for blank_movie, frame_map in ((self.path("none.mov"), self.path("no-map.txt")),
                                       (self.path("none.mov"), fmap), (notes, fmap)):
            out, err = self.make(first, blank=blank_movie, fmap=frame_map)
            self.assertEqual(slots(read_movie(out), 0, 25), ["img0001.jpg", "img0002.jpg", "img0003.jpg"])


class Audio(SeqMovieCase):
    def test_audio_cut_at_picture_end(self):
        first = self.images(12)[0]  # 0.5 s at 24 fps
        for seconds, codec, name in ((2, "pcm_s16le", "long.wav"), (0.25, "pcm_s16le", "short.wav"),
                                     (2, "pcm_s16be", "long.aiff")):
            audio = self.audio(seconds, name, codec)
            out, err = self.make(first, audio=audio)
            self.assertEqual(err[-7:-3], ["addAudioTrack.FSPathMakeRef sourceRef 0",
                                          "addAudioTrack.QTNewDataReferenceFromFSRef 0",
                                          "addAudioTrack.NewMovieFromDataRef 0", "addAudioTrack 0"])
            video, sound = ffprobe(out)["streams"]
            self.assertEqual(sound["codec_type"], "audio")
            self.assertAlmostEqual(float(sound["duration"]), min(seconds, 0.5), places=3)
            self.assertLessEqual(float(sound["duration"]), float(video["duration"]))
            self.assertEqual(os.path.basename(read_movie(out)["tracks"][1]["samples"][0]["path"]), name)

    def test_uncompressed_formats(self):
        # 8- and 16-bit sound at rates up to 65,535 Hz keeps its classic description; the rest is
        # linear PCM in a version 2 description. The movie's sound decodes to the file's own samples.
        first = self.images(12)[0]  # 0.5 s at 24 fps; the sound, 0.2 s, plays whole
        cases = [  # file, codec, rate, channels -> description format
            ("u8.wav", "pcm_u8", 22050, 1, "raw "),
            ("s16.wav", "pcm_s16le", 44100, 2, "sowt"),
            ("s16.aiff", "pcm_s16be", 22050, 1, "twos"),
            ("s24.wav", "pcm_s24le", 44100, 2, "lpcm"),
            ("s32.wav", "pcm_s32le", 48000, 1, "lpcm"),
            ("f32.wav", "pcm_f32le", 44100, 1, "lpcm"),
            ("s24.aiff", "pcm_s24be", 48000, 1, "lpcm"),
            ("s32.aiff", "pcm_s32be", 44100, 2, "lpcm"),
            ("f32.aiff", "pcm_f32be", 44100, 1, "lpcm"),
            ("s16-96k.wav", "pcm_s16le", 96000, 2, "lpcm"),
            ("s24-96k.wav", "pcm_s24le", 96000, 2, "lpcm"),
            ("f32-192k.aiff", "pcm_f32be", 192000, 1, "lpcm"),
        ]
        for name, codec, rate, channels, fmt in cases:
            audio = self.audio(0.2, name, codec, rate, channels)
            out, err = self.make(first, audio=audio)
            _, sound = ffprobe(out)["streams"]
            self.assertEqual((sound["codec_name"], int(sound["sample_rate"]), sound["channels"]),
                             (codec, rate, channels), name)
            self.assertAlmostEqual(float(sound["duration"]), 0.2, places=4)
            self.assertEqual(read_movie(out)["tracks"][1]["samples"][0]["format"], fmt)
            decoded = [subprocess.run(["ffmpeg", "-v", "error", *opts, "-i", path, "-map", "0:a", "-c:a", "pcm_f64le",
                                       "-f", "f64le", "-"], capture_output=True, check=True).stdout
                       for opts, path in ((["-enable_drefs", "1", "-use_absolute_path", "1"], out), ([], audio))]
            self.assertEqual(len(decoded[0]), int(0.2 * rate) * channels * 8, name)
            self.assertEqual(decoded[0], decoded[1], name)

    def test_not_audio_fails(self):
        first = self.images(2)[0]
        text = self.file("notes.txt", "not a sound")
        rc, err = self.run_tool(first, self.path("o.mov"), 24, 0, 0, 0, 1, text)
        self.assertEqual(rc, 1)
        self.assertEqual(err[-3:], ["addAudioTrack.NewMovieFromDataRef -2048", "addAudioTrack -2048",
                                    "Exiting on failure."])


if __name__ == "__main__":
    SEQMOVIE = sys.argv.pop(1)
    unittest.main(verbosity=2)
