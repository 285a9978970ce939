#!/usr/bin/python3
"""Times MovieRecode converting a 10-second 1080p sequence (a SeqMovie reference movie of 240 JPEG
images at 24 frames per second) with H.264 settings, next to the ffmpeg command line encoding the same
images with the same codec settings (libx264, constant rate factor 23, its default preset, 4:2:0),
measured in the same run: the two take turns, best of several runs each, wall and processor time.

Usage: /usr/bin/python3 bench/movierecode/bench_movierecode.py [build-bin-folder] [runs] [seconds] [WxH]
Default folder: build/default/bin under the repository; 3 runs of 10 s at 1920x1080. Needs ffmpeg
and ffprobe.
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "ExportSettings"))
from settings_container import settings  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "bench"))
from bench_timing import best_alternating  # noqa: E402

FPS = 24


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default", "bin")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    size = sys.argv[4] if len(sys.argv) > 4 else "1920x1080"
    work = tempfile.mkdtemp(prefix="recodebench")
    try:
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=%d" % (size, FPS),
                        "-t", str(seconds), "-q:v", "3", os.path.join(work, "img%04d.jpg")], check=True)
        movie = os.path.join(work, "take.mov")
        subprocess.run([os.path.join(bin_dir, "SeqMovie"), os.path.join(work, "img0001.jpg"), movie, str(FPS),
                        "0", "0", "0", "1", "NULL"], check=True, capture_output=True)
        settings_file = os.path.join(work, "h264.settings")
        with open(settings_file, "wb") as f:
            f.write(settings(codec="avc1", quality=0x200, fps=FPS, sound="NONE"))

        ours = os.path.join(work, "recode.mov")
        theirs = os.path.join(work, "ffmpeg.mov")

        def recode():
            subprocess.run([os.path.join(bin_dir, "MovieRecode"), movie, ours, settings_file], input=b"0" * 1000,
                           check=True, capture_output=True)

        def ffmpeg():
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-framerate", str(FPS), "-i",
                            os.path.join(work, "img%04d.jpg"), "-c:v", "libx264", "-crf", "23", "-pix_fmt",
                            "yuv420p", theirs], check=True)

        (t_ours, c_ours), (t_ffmpeg, c_ffmpeg) = best_alternating(runs, recode, ffmpeg)
        frames = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                 "stream=nb_frames,codec_name,width,height", "-of", "csv=p=0", ours],
                                capture_output=True, text=True, check=True).stdout.strip()
        print("output (codec, size, frames): %s" % frames)
        print("%-28s %8s %8s" % ("best of %d, seconds" % runs, "wall", "cpu"))
        print("%-28s %8.2f %8.2f" % ("MovieRecode", t_ours, c_ours))
        print("%-28s %8.2f %8.2f" % ("ffmpeg -c:v libx264 -crf 23", t_ffmpeg, c_ffmpeg))
        print("ratio MovieRecode / ffmpeg: %.2f wall, %.2f cpu (cpu: user + system of the process)"
              % (t_ours / t_ffmpeg, c_ours / c_ffmpeg))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
