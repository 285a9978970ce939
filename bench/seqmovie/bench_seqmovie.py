#!/usr/bin/python3
"""Times SeqMovie building reference movies from 1,000, 10,000 and 65,000 small JPEG images with one
blank slot in ten, next to `ffmpeg -f image2 ... -c copy` making a movie of the same sequence.

Usage: /usr/bin/python3 bench/seqmovie/bench_seqmovie.py [path/to/SeqMovie] [sizes...]
Default SeqMovie: build/default/bin/SeqMovie under the repository. Needs ffmpeg and Debian's python3
with python3-pil, as scripts/install-deps.sh installs them.
"""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def small_jpegs(count):
    # A few distinct 32 x 24 pictures, repeated: the files are what matters, not their pictures.
    out = []
    for i in range(8):
        buf = io.BytesIO()
        Image.new("RGB", (32, 24), (i * 30, 255 - i * 30, 128)).save(buf, "JPEG", quality=80)
        out.append(buf.getvalue())
    return [out[i % len(out)] for i in range(count)]


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    seqmovie = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default", "bin", "SeqMovie")
    sizes = [int(s) for s in sys.argv[2:]] or [1000, 10000, 65000]
    work = tempfile.mkdtemp(prefix="seqbench")
    try:
        blank = os.path.join(work, "blank.mov")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:size=32x24:rate=24",
                        "-frames:v", "1", "-c:v", "mjpeg", blank], check=True)
        results = []
        for n in sizes:
            folder = os.path.join(work, str(n))
            os.mkdir(folder)
            for i, data in enumerate(small_jpegs(n), 1):
                with open(os.path.join(folder, "img%06d.jpg" % i), "wb") as f:
                    f.write(data)
            # n images in slots where every tenth slot is blank.
            slots = n + n // 9
            fmap = os.path.join(work, "map%d.txt" % n)
            with open(fmap, "w") as f:
                f.write("".join("0" if s % 10 == 9 else "1" for s in range(slots)))
            out = os.path.join(work, "seq%d.mov" % n)
            ref = os.path.join(work, "ffmpeg%d.mov" % n)
            runs = 3 if n <= 10000 else 1

            def seq():
                subprocess.run([seqmovie, os.path.join(folder, "img000001.jpg"), out, "24", "0", "0", "0", "1",
                                "NULL", blank, fmap], check=True, stderr=subprocess.DEVNULL)

            def ff():
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "image2", "-framerate", "24", "-i",
                                os.path.join(folder, "img%06d.jpg"), "-c", "copy", ref], check=True)

            t_seq = best_of(runs, seq)
            t_ff = best_of(runs, ff)
            results.append((n, t_seq, t_ff, slots, os.path.getsize(out)))
            shutil.rmtree(folder)

        print("%9s %8s %12s %12s %10s %14s %12s" % ("images", "slots", "SeqMovie s", "ffmpeg s",
                                                    "ratio", "growth (Seq)", "movie bytes"))
        prev = None
        for n, t_seq, t_ff, frames, size in results:
            growth = "%.2f x" % (t_seq / prev) if prev else "-"
            print("%9d %8d %12.3f %12.3f %9.2fx %14s %12d" % (n, frames, t_seq, t_ff, t_seq / t_ff, growth, size))
            prev = t_seq
        print("ratio = SeqMovie time / ffmpeg -f image2 -c copy time (same sequence, same run);"
              " growth = time / time of the previous size (10x more images: linear is about 10x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
