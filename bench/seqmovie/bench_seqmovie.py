#!/usr/bin/python3
"""Times SeqMovie building reference movies from 1,000, 10,000 and 65,000 small JPEG images with one
blank slot in ten, against the bare loop (seqmovie_bare_loop: stat, open, read and close of every
image, a process started the same way) and next to `ffmpeg -f image2 ... -c copy` making a movie of
the same sequence. SeqMovie and the bare loop run alternately, best of several runs each.

Usage: /usr/bin/python3 bench/seqmovie/bench_seqmovie.py [path/to/SeqMovie] [sizes...]
Default SeqMovie: build/default/bin/SeqMovie under the repository; the bare loop is the
seqmovie_bare_loop beside it. Needs ffmpeg and Debian's python3 with python3-pil, as
scripts/install-deps.sh installs them.
"""
import io
import os
import resource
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


def timed(fn):
    """Wall time of fn and the processor time (user + system) of the child processes it ran."""
    def cpu():
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return r.ru_utime + r.ru_stime
    start, start_cpu = time.perf_counter(), cpu()
    fn()
    return time.perf_counter() - start, cpu() - start_cpu


def best_alternating(runs, *fns):
    """The best wall and processor times of each function over `runs` rounds in which they run one
    after the other."""
    best = [(float("inf"), float("inf"))] * len(fns)
    for _ in range(runs):
        for i, fn in enumerate(fns):
            wall, cpu = timed(fn)
            best[i] = (min(best[i][0], wall), min(best[i][1], cpu))
    return best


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
            ref = os.path.join(work, "ffmpeg%d.mov" % n)
            # Best of 7 at every size: the machine's own noise (other processes, the page cache,
            # writeback of earlier runs' movies) scatters single runs by a third or more.
            runs = 7

            def seq():
                subprocess.run([seqmovie, os.path.join(folder, "img000001.jpg"), out, "24", "0", "0", "0", "1",
                                "NULL", blank, fmap], check=True, stderr=subprocess.DEVNULL)

            def loop():
                subprocess.run([bare, folder, str(n)], check=True)

            def ff():
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "image2", "-framerate", "24", "-i",
                                os.path.join(folder, "img%06d.jpg"), "-c", "copy", ref], check=True)

            (t_seq, c_seq), (t_bare, c_bare) = best_alternating(runs, seq, loop)
            t_ff = best_alternating(min(runs, 3), ff)[0][0]
            results.append((n, slots, t_seq, t_bare, c_seq, c_bare, t_ff, os.path.getsize(out)))
            shutil.rmtree(folder)

        _, _, start_seq, start_bare, _, _, _, _ = results.pop(0)
        print("start-up (a sequence of one image): SeqMovie %.1f ms, bare loop %.1f ms"
              % (start_seq * 1e3, start_bare * 1e3))
        print("%9s %8s %11s %11s %7s %9s %9s %7s %12s %12s %11s %8s %12s" % (
            "images", "slots", "SeqMovie s", "bare s", "ratio", "Seq cpu", "bare cpu", "cpu rt",
            "Seq us/img", "bare us/img", "ffmpeg s", "vs ff", "movie bytes"))
        for n, slots, t_seq, t_bare, c_seq, c_bare, t_ff, size in results:
            print("%9d %8d %11.3f %11.3f %6.2fx %9.3f %9.3f %6.2fx %12.2f %12.2f %11.3f %7.2fx %12d" % (
                n, slots, t_seq, t_bare, t_seq / t_bare, c_seq, c_bare, c_seq / max(c_bare, 1e-3),
                (t_seq - start_seq) / n * 1e6, (t_bare - start_bare) / n * 1e6, t_ff, t_seq / t_ff, size))
        print("ratio = SeqMovie wall time / bare loop wall time, both whole processes started alike (start-up"
              " included); cpu = user + system seconds of the process, cpu rt their ratio; us/img = (wall -"
              " start-up) / images; vs ff = SeqMovie time / ffmpeg -f image2 -c copy time")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
