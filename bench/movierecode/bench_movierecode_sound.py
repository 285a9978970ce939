#!/usr/bin/python3
"""Peak memory of MovieRecode converting movies with minutes of sound (Apple Lossless, 44.1 kHz
stereo, under a 160x120 picture at one frame per second) to Photo-JPEG with 16-bit PCM sound,
next to the ffmpeg command line doing the same conversion, measured in the same run. The sound is
decoded, mixed and encoded a piece at a time, so MovieRecode's peak stays flat as the sound gets
longer; the last column shows what the sound alone would take held whole as float samples.

Usage: /usr/bin/python3 bench/movierecode/bench_movierecode_sound.py [build-bin-folder] [minutes...]
Default folder: build/default/bin under the repository; default lengths 1, 4 and 16 minutes (a
length may be a fraction of a minute).
Needs ffmpeg.
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "ExportSettings"))
from settings_container import settings  # noqa: E402

RATE, CHANNELS = 44100, 2


def peak_kib(command, stdin_path=None):
    """Runs a command to its end and returns its peak resident memory in KiB."""
    with open(stdin_path or os.devnull, "rb") as stdin:
        p = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError("%s ended with %d" % (command[0], p.returncode))
    return usage.ru_maxrss


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default", "bin")
    lengths = [float(m) for m in sys.argv[2:]] or [1, 4, 16]
    work = tempfile.mkdtemp(prefix="recodesound")
    try:
        settings_file = os.path.join(work, "pcm.settings")
        with open(settings_file, "wb") as f:
            f.write(settings(codec="jpeg", sound="sowt"))
        answers = os.path.join(work, "answers")
        with open(answers, "wb") as f:
            f.write(b"0" * 1000)
        print("%-8s %16s %16s %8s %18s" % ("minutes", "MovieRecode MiB", "ffmpeg MiB", "ratio",
                                            "whole sound MiB"))
        for minutes in lengths:
            seconds = round(minutes * 60)
            movie = os.path.join(work, "sound%d.mov" % seconds)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=1",
                            "-f", "lavfi", "-i", "sine=frequency=440:duration=%d:sample_rate=%d" % (seconds, RATE),
                            "-t", str(seconds), "-ac", str(CHANNELS), "-c:v", "mjpeg", "-c:a", "alac",
                            "-sample_fmt", "s16p", movie], check=True)
            ours = peak_kib([os.path.join(bin_dir, "MovieRecode"), movie, os.path.join(work, "ours.mov"),
                             settings_file], answers)
            theirs = peak_kib(["ffmpeg", "-v", "error", "-y", "-i", movie, "-c:v", "mjpeg", "-c:a", "pcm_s16le",
                               os.path.join(work, "theirs.mov")])
            whole = seconds * RATE * CHANNELS * 4 / 2**20
            print("%-8g %16.1f %16.1f %8.2f %18.1f" % (minutes, ours / 1024, theirs / 1024, ours / theirs, whole))
            os.remove(movie)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
