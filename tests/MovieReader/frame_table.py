#!/usr/bin/python3
"""The frame table: movies made with ffmpeg at test time, read through the QTKit stand-in at many
times, each frame compared with ffmpeg's own decoding of the same time.

  frame_table.py --list
      prints the rows' names, one a line
  frame_table.py ROW READER...
      makes the row's movie and checks it; READER is the command that prints frames of a movie
      through the stand-in: in this process (frames_at.cpp) or through the natives in a JVM
      (FramesAt.java). Lines of its output that are not frames are passed on.

ffmpeg decodes every frame of the movie once (presentation order, with its presentation time);
the frame at time t is the last one whose time is at or before t. The reader is asked, in one run,
for every frame in order (half-way between frame times, as a player reads forward) and then for
frames at shuffled times (as a user scrubs). Each answer must be the movie's size and reach the
PSNR floor against ffmpeg's frame. PIL reads the reader's TIFF files.
"""
import math
import os
import random
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageStat

MIN_PSNR = 40.0
RATE = 25

# Moving colour bars and gradients, so that a wrong frame, a shifted column or a wrong colour
# matrix all show.
def source(width, height, seconds, rate=RATE):
    return ["-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={rate}:duration={seconds}"]


def x264(*params):
    return ["-c:v", "libx264", "-preset", "veryfast", *params]


# name -> (file name, [ffmpeg argument lists; each makes the file after "-y", the last writes the
# row's movie][, ffmpeg options for the reference decoding]). "{prev}" in a later step names the
# file the step before wrote.
ROWS = {
    # 4:2:0 at a width that is not a multiple of 8, B-frames, closed GOPs.
    "h264_bframes_854": ("m.mp4", [source(854, 480, 2) + x264("-g", "25", "-bf", "3", "-pix_fmt", "yuv420p")]),
    # Open GOPs: the key frames are recovery points whose leading pictures refer to the GOP before.
    "h264_open_gop": ("m.mp4", [source(320, 240, 4) + x264(
        "-bf", "3", "-pix_fmt", "yuv420p", "-x264-params", "open-gop=1:keyint=20:min-keyint=20:scenecut=0")]),
    # A stream-copy cut of it: starts inside a GOP (an edit skips the pictures before the cut) and
    # ends with pictures whose decode durations leave gaps.
    "h264_open_gop_cut": ("cut.mov", [
        source(320, 240, 4) + x264("-bf", "3", "-pix_fmt", "yuv420p",
                                   "-x264-params", "open-gop=1:keyint=20:min-keyint=20:scenecut=0"),
        ["-ss", "1.3", "-i", "{prev}", "-t", "1.9", "-c", "copy"]]),
    # Variable frame rate with B-frames: frame times jump irregularly.
    "h264_vfr_bframes": ("m.mov", [source(320, 240, 3) + [
        "-vf", "settb=1/1000,setpts='(N+floor(N/5)*1.5+mod(N\\,2)*0.3)/25/TB'", "-fps_mode", "passthrough",
        "-enc_time_base", "1/1000"] + x264("-g", "30", "-bf", "3", "-pix_fmt", "yuv420p")]),
    # Tagged BT.709 (bitstream and container), with colours converted to YUV by that matrix.
    "h264_bt709": ("m.mov", [source(640, 360, 2) + [
        "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-colorspace", "bt709", "-color_primaries", "bt709",
        "-color_trc", "bt709"] + x264("-g", "25", "-bf", "2", "-pix_fmt", "yuv420p")]),
    # Odd sizes: 4:2:0 cropped from whole macroblocks, and 4:4:4.
    "h264_322x242": ("m.mp4", [source(322, 242, 2) + x264("-g", "12", "-bf", "2", "-pix_fmt", "yuv420p")]),
    "h264_444_321x241": ("m.mov", [source(321, 241, 2) + x264("-g", "12", "-bf", "2", "-pix_fmt", "yuv444p")]),
    # HD pictures that name no colour matrix: BT.601, as ffmpeg converts them.
    "h264_hd_untagged": ("m.mp4", [source(1280, 720, 0.4) + x264("-g", "5", "-bf", "2", "-pix_fmt", "yuv420p")]),
    "mjpeg_hd": ("m.mov", [source(1280, 720, 0.4) + ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "2"]]),
    # BT.709 named by the file's 'colr' atom over JPEG pictures, which ffmpeg's decoder takes for
    # BT.601 whatever the file says: the file's word holds, and ffmpeg is told it for the reference.
    "mjpeg_bt709_colr": ("m.mov", [source(320, 240, 1) + [
        "-vf", "scale=out_color_matrix=bt709:out_range=pc", "-colorspace", "bt709", "-color_primaries", "bt709",
        "-color_trc", "bt709", "-movflags", "+write_colr", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "2"]],
        ["-vf", "scale=in_color_matrix=bt709:in_range=pc"]),
    # Turned a quarter by the track's matrix (drawn by sampling), which ffmpeg's decoding turns too.
    "h264_turned_90": ("m.mov", [source(320, 240, 1) + ["-metadata:s:v:0", "rotate=90"] +
                                 x264("-g", "12", "-bf", "2", "-pix_fmt", "yuv444p")]),
    "hevc": ("m.mov", [source(320, 240, 2) + [
        "-c:v", "libx265", "-preset", "ultrafast", "-tag:v", "hvc1", "-pix_fmt", "yuv420p",
        "-x265-params", "keyint=20:bframes=3:log-level=error"]]),
    "mpeg2": ("m.mov", [source(320, 240, 2) + ["-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-q:v", "2"]]),
    "mpeg4": ("m.mp4", [source(320, 240, 2) + ["-c:v", "mpeg4", "-g", "12", "-bf", "2", "-q:v", "2"]]),
    "mjpeg_854": ("m.mov", [source(854, 480, 1) + ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "2"]]),
    "mjpeg_321x241": ("m.mov", [source(321, 241, 1) + ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "2"]]),
    "prores": ("m.mov", [source(320, 240, 1) + ["-c:v", "prores_ks", "-profile:v", "3"]]),
    "prores_4444_alpha": ("m.mov", [source(320, 240, 1) + [
        "-vf", "format=yuva444p10le", "-c:v", "prores_ks", "-profile:v", "4444"]]),
    "png": ("m.mov", [source(320, 240, 1) + ["-c:v", "png"]]),
    "raw_rgb24": ("m.mov", [source(162, 120, 1) + ["-c:v", "rawvideo", "-pix_fmt", "rgb24"]]),
    "raw_2vuy": ("m.mov", [source(162, 120, 1) + ["-c:v", "rawvideo", "-pix_fmt", "uyvy422"]]),
    "raw_bgra": ("m.mov", [source(162, 120, 1) + ["-c:v", "rawvideo", "-pix_fmt", "bgra"]]),
    "qtrle": ("m.mov", [source(162, 120, 2) + ["-c:v", "qtrle", "-g", "12"]]),
}


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, **kw)
    sys.stderr.write(p.stderr.decode(errors="replace"))
    if p.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({p.returncode}):\n{p.stderr.decode(errors='replace')}")
    return p.stdout


def make_movie(row, work):
    name, steps = ROWS[row][:2]
    prev = None
    for k, step in enumerate(steps):
        out = os.path.join(work, name if k == len(steps) - 1 else f"step{k}.mov")
        args = [a.replace("{prev}", prev) if prev else a for a in step]
        run(["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", *args, out])
        prev = out
    return prev


def reference_frames(movie, work, options):
    """ffmpeg's decoding: (width, height, [(seconds, raw RGB bytes)...]) in presentation order."""
    probe = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=width,height:stream_side_data=rotation:frame=best_effort_timestamp_time", "-of", "default=nw=1", movie]).decode()
    values = [line.split("=", 1) for line in probe.split()]
    width = int(next(v for k, v in values if k == "width"))
    height = int(next(v for k, v in values if k == "height"))
    if any(k == "rotation" and int(float(v)) % 180 != 0 for k, v in values):
        width, height = height, width
    times = [float(v) for k, v in values if k == "best_effort_timestamp_time"]
    raw = os.path.join(work, "reference.rgb")
    run(["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-i", movie, "-map", "0:v:0", *options,
         "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", raw])
    size = width * height * 3
    with open(raw, "rb") as f:
        data = f.read()
    if len(data) != size * len(times):
        raise SystemExit(f"ffmpeg wrote {len(data) / size} frames, ffprobe lists {len(times)}")
    frames = [(t, data[i * size:(i + 1) * size]) for i, t in enumerate(times)]
    frames.sort(key=lambda f: f[0])
    return width, height, frames


def psnr(a, b):
    sq = sum(ImageStat.Stat(ImageChops.difference(a, b)).sum2)
    n = a.size[0] * a.size[1] * 3
    return math.inf if sq == 0 else 10 * math.log10(255 * 255 * n / sq)


def check_row(row, reader):
    failures = []
    with tempfile.TemporaryDirectory(prefix=f"frames-{row}-") as work:
        movie = make_movie(row, work)
        width, height, frames = reference_frames(movie, work, ROWS[row][2] if len(ROWS[row]) > 2 else [])
        # Forward through every frame, then shuffled times.
        times = []
        for i, (t, _) in enumerate(frames):
            end = frames[i + 1][0] if i + 1 < len(frames) else t + 1.0 / RATE
            times.append(t + (end - t) * 0.5)
        rng = random.Random(row)
        times += rng.sample(times, min(16, len(times)))
        out = os.path.join(work, "frames")
        os.mkdir(out)
        text = run(reader + [movie, out] + [f"{t:.6f}" for t in times]).decode(errors="replace")
        lines = []
        for line in text.splitlines():
            if line.startswith(("scale ", "frame ")):
                lines.append(line.split())
            else:
                print(line)
        _, duration, scale, w, h = lines[0]
        duration, scale = int(duration), int(scale)
        if (int(w), int(h)) != (width, height):
            failures.append(f"natural size {w}x{h}, ffmpeg decodes {width}x{height}")
        worst = math.inf
        for fields in lines[1:]:
            index, value = int(fields[1]), int(fields[2])
            seconds = value / scale
            if value >= duration:
                continue  # past the movie's end: nothing shows
            shown = [f for f in frames if f[0] <= seconds + 1e-9]
            if not shown:
                continue  # before ffmpeg's first frame
            tiff = os.path.join(out, f"{index}.tif")
            if os.path.getsize(tiff) == 0:
                failures.append(f"t={seconds:.4f}s: no frame")
                continue
            img = Image.open(tiff)
            if img.size != (width, height):
                failures.append(f"t={seconds:.4f}s: size {img.size}")
                continue
            want = Image.frombytes("RGB", (width, height), shown[-1][1])
            db = psnr(img.convert("RGB"), want)
            worst = min(worst, db)
            if db < MIN_PSNR:
                failures.append(f"t={seconds:.4f}s: {db:.1f} dB against ffmpeg's frame at {shown[-1][0]:.4f}s")
        print(f"{row}: {len(lines) - 1} frames, worst {worst:.1f} dB")
    return failures


def main(argv):
    if argv[:1] == ["--list"]:
        print("\n".join(ROWS))
        return 0
    row, reader = argv[0], argv[1:]
    failures = check_row(row, reader)
    for f in failures:
        print(f"{row}: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
