#!/usr/bin/python3
"""Times SeqMovie building reference movies from 1,000, 10,000 and 65,000 small JPEG images with one
blank slot in ten, against two bounds, each a process started the same way (seqmovie_bare_loop):
the images alone (open, read and close of every image) and the whole job at its floor (the same,
then the bytes of the movie SeqMovie made written beside the output, made durable with fsync and
renamed over it); and next to `ffmpeg -f image2 ... -c copy` making a movie of the same sequence.
SeqMovie and the two bounds take turns, best of several runs each.

Usage: /usr/bin/python3 bench/seqmovie/bench_seqmovie.py [path/to/SeqMovie] [sizes...]
Default SeqMovie: build/default/bin/SeqMovie under the repository; the bare loop is the
seqmovie_bare_loop beside it. BENCH_RUNS sets the runs of each side (7). Needs ffmpeg and Debian's
python3 with python3-pil, as scripts/install-deps.sh installs them.
"""
import io
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from bench_timing import best_alternating  # noqa: E402


def small_jpegs(count):
    # A few distinct 32 x 24 pictures, repeated: the files are what matters, not their pictures.
    out = []
    for i in range(8):
        buf = io.BytesIO()
        Image.new("RGB", (32, 24), (i * 30, 255 - i * 30, 128)).save(buf, "JPEG", quality=80)
        out.append(buf.getvalue())
    return [out[i % len(out)] for i in range(count)]


def main():
    seqmovie = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default", "bin", "SeqMovie")
    bare = os.path.join(os.path.dirname(os.path.abspath(seqmovie)), "seqmovie_bare_loop")
    sizes = [int(s) for s in sys.argv[2:]] or [1000, 10000, 65000]
    work = tempfile.mkdtemp(prefix="seqbench")
    try:
        blank = os.path.join(work, "blank.mov")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:size=32x24:rate=24",
                        "-frames:v", "1", "-c:v", "mjpeg", blank], check=True)
        results = []
        for n in [1] + sizes:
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
            bare_out = os.path.join(work, "bare%d.mov" % n)
            template = os.path.join(work, "template%d.mov" % n)
            ref = os.path.join(work, "ffmpeg%d.mov" % n)
            # Best of 7 at every size: the machine's own noise (other processes, the page cache,
            # writeback of earlier runs' movies) scatters single runs by a third or more. BENCH_RUNS
            # sets another count (the smoke run under ctest takes 1).
            runs = int(os.environ.get("BENCH_RUNS", "7"))

            def seq():
                subprocess.run([seqmovie, os.path.join(folder, "img000001.jpg"), out, "24", "0", "0", "0", "1",
                                "NULL", blank, fmap], check=True, stderr=subprocess.DEVNULL)

            def images():
                subprocess.run([bare, folder, str(n)], check=True)

            def floor():
                subprocess.run([bare, folder, str(n), template, bare_out], check=True)

            def ff():
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "image2", "-framerate", "24", "-i",
                                os.path.join(folder, "img%06d.jpg"), "-c", "copy", ref], check=True)

            seq()  # the movie whose bytes the floor writes; the files in the page cache for every side
            shutil.copyfile(out, template)
            (t_seq, c_seq), (t_img, c_img), (t_floor, c_floor) = best_alternating(runs, seq, images, floor)
            with open(template, "rb") as a, open(bare_out, "rb") as b:
                if a.read() != b.read():
                    raise SystemExit("the floor wrote other bytes than SeqMovie's movie")
            t_ff = best_alternating(min(runs, 3), ff)[0][0]
            results.append((n, slots, t_seq, t_img, t_floor, c_seq, c_img, c_floor, t_ff, os.path.getsize(out)))
            shutil.rmtree(folder)

        start = results.pop(0)
        print("start-up (a sequence of one image): SeqMovie %.1f ms, images alone %.1f ms, floor %.1f ms"
              % (start[2] * 1e3, start[3] * 1e3, start[4] * 1e3))
        print("%9s %8s %11s %11s %11s %9s %9s %9s %8s %8s %8s %8s %11s %8s %12s" % (
            "images", "slots", "SeqMovie s", "images s", "floor s", "Seq cpu", "img cpu", "flr cpu",
            "/images", "cpu", "/floor", "cpu", "ffmpeg s", "vs ff", "movie bytes"))
        for n, slots, t_seq, t_img, t_floor, c_seq, c_img, c_floor, t_ff, size in results:
            print("%9d %8d %11.3f %11.3f %11.3f %9.3f %9.3f %9.3f %7.2fx %7.2fx %7.2fx %7.2fx %11.3f %7.2fx %12d" % (
                n, slots, t_seq, t_img, t_floor, c_seq, c_img, c_floor, t_seq / t_img,
                c_seq / max(c_img, 1e-3), t_seq / t_floor, c_seq / max(c_floor, 1e-3), t_ff, t_seq / t_ff, size))
        print("ratio = SeqMovie time / a bound's time, whole processes started alike (start-up included):"
              " /images against the images alone (open, read, close of each), /floor against the whole job"
              " at its floor (the images, then the same movie bytes written, fsync, rename); wall time,"
              " then cpu = user + system seconds; vs ff = SeqMovie time / ffmpeg -f image2 -c copy time")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
