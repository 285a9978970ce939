#!/usr/bin/python3
"""Frames at random times through libClipRead, against the ffmpeg command line.

One command (not part of ctest):

    /usr/bin/python3 bench/moviereader/bench_moviereader.py [--build build/default] [--frames 200]

Makes a 1080p H.264 movie (ffmpeg, libx264, key frame every 2 s) and a SeqMovie reference movie of
1080p JPEG images, reads the same random times from each through libClipRead in one JVM (GetMovie,
then GetImageForTime for every time; the TIFF bytes land in a Java array), and in the same run
extracts the same frames as uncompressed RGB TIFF files with the ffmpeg command line, one process per
frame as a caller without the library would: `ffmpeg -ss T -i movie.mp4 -frames:v 1` for the H.264
movie; for the reference movie, whose frames live in the image files, which ffmpeg cannot follow
from the movie, `ffmpeg -i image.jpg` for the image that shows at T. Prints the time per frame and the
ratio.
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw).stdout.decode()


def movie_header(path):
    """(time scale, duration) from the movie header atom."""
    data = open(path, "rb").read()
    pos = 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        if kind == b"moov":
            p = pos + header
            while p < pos + size:
                s, k = struct.unpack(">I4s", data[p:p + 8])
                if k == b"mvhd":
                    if data[p + 8] == 1:
                        return struct.unpack(">IQ", data[p + 28:p + 40])
                    return struct.unpack(">II", data[p + 20:p + 28])
                p += s
        pos += size
    raise SystemExit(f"no movie header in {path}")


def clipread(build, movie, times, work):
    times_file = os.path.join(work, "times.txt")
    with open(times_file, "w") as f:
        f.write("\n".join(str(t) for t in times))
    jar = os.path.join(build, "java", "moviereader", "moviereader-bench.jar")
    java = os.path.join(os.path.dirname(os.path.realpath(shutil.which("javac"))), "java")
    out = run([java, "-Djava.library.path=" + os.path.join(build, "lib"), "-cp", jar,
               "com.brelon.qtkit.movie.ReadFrames", movie, times_file])
    fields = dict(item.split("=") for item in out.split())
    return int(fields["open_ns"]) / 1e9, int(fields["read_ns"]) / 1e9


def ffmpeg_frames(jobs, work):
    """jobs: (input options, input) per frame. Returns the seconds for all of them."""
    start = time.perf_counter()
    for i, (options, source) in enumerate(jobs):
        run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *options, "-i", source,
             "-frames:v", "1", "-pix_fmt", "rgb24", "-compression_algo", "raw",
             os.path.join(work, f"ff{i:04d}.tif")])
    return time.perf_counter() - start


def report(name, frames, open_s, read_s, ffmpeg_s):
    ours = read_s / frames
    theirs = ffmpeg_s / frames
    print(f"{name:<34} {frames:>6} {open_s * 1000:>9.1f} ms {ours * 1000:>10.2f} ms {theirs * 1000:>10.2f} ms"
          f" {ours / theirs:>7.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    rng = random.Random(args.seed)

    with tempfile.TemporaryDirectory(prefix="bench-moviereader-") as work:
        # 1080p H.264, 60 s at 25 fps, a key frame every 2 s.
        h264 = os.path.join(work, "h264.mp4")
        run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
             "-t", "60", "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", h264])
        # A reference movie of 120 1080p JPEG images at 12 fps.
        shots = os.path.join(work, "shots")
        os.mkdir(shots)
        run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=12",
             "-frames:v", "120", "-q:v", "3", os.path.join(shots, "take%04d.jpg")])
        ref = os.path.join(work, "take.mov")
        run([os.path.join(build, "bin", "SeqMovie"), os.path.join(shots, "take0001.jpg"), ref, "12", "0", "0", "0",
             "1", "NULL"])

        print(f"{'movie':<34} {'frames':>6} {'open':>12} {'ClipRead':>13} {'ffmpeg CLI':>13} {'ratio':>7}")

        scale, duration = movie_header(h264)
        times = [rng.randrange(duration) for _ in range(args.frames)]
        open_s, read_s = clipread(build, h264, times, work)
        ff = ffmpeg_frames([(["-ss", f"{t / scale:.6f}"], h264) for t in times], work)
        report("1080p H.264 (GOP 50), random", args.frames, open_s, read_s, ff)

        scale, duration = movie_header(ref)
        times = [rng.randrange(duration) for _ in range(args.frames)]
        per_frame = scale // 12
        open_s, read_s = clipread(build, ref, times, work)
        jobs = [([], os.path.join(shots, f"take{t // per_frame + 1:04d}.jpg")) for t in times]
        ff = ffmpeg_frames(jobs, work)
        report("SeqMovie 1080p JPEG, random", args.frames, open_s, read_s, ff)
        print("ratio: ClipRead time per frame / ffmpeg command line time per frame (lower is faster)")


if __name__ == "__main__":
    sys.exit(main())
