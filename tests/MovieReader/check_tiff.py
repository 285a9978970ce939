#!/usr/bin/python3
"""Checks TIFF frames written by the movie reader's tests, with PIL as the independent reader.

  check_tiff.py exact TIFF IMAGE [rot180|mirror|rot180+mirror]...
      each TIFF must be an uncompressed RGB/RGBA TIFF whose pixels equal IMAGE's (transformed)
  check_tiff.py near TIFF IMAGE OP MIN_PSNR...
      each TIFF must be IMAGE (as ffmpeg decoded it), transformed by OP and brought to the TIFF's
      size by area averaging, within MIN_PSNR dB
  check_tiff.py match TIFF INDEX REFERENCE_DIR...
      each TIFF must look most like REFERENCE_DIR/NNNN.png with NNNN = INDEX (1-based, as ffmpeg
      numbers the frames it writes), within a small difference from colour conversion

Prints one line per failed check; exits 1 when any failed.
"""
import math
import os
import sys

from PIL import Image, ImageChops, ImageStat


def open_tiff(path):
    img = Image.open(path)
    problems = []
    if img.format != "TIFF":
        problems.append(f"{path}: not a TIFF but {img.format}")
    if img.info.get("compression") != "raw":
        problems.append(f"{path}: compression {img.info.get('compression')}")
    if img.mode not in ("RGB", "RGBA"):
        problems.append(f"{path}: mode {img.mode}")
    img.load()
    return img, problems


def transformed(image, op):
    if "rot180" in op:
        image = image.transpose(Image.Transpose.ROTATE_180)
    if "mirror" in op:
        image = image.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    return image


def psnr(a, b):
    mse = sum(v * v for v in ImageStat.Stat(ImageChops.difference(a, b)).rms) / 3
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def mean_diff(a, b):
    if a.size != b.size:
        return float("inf")
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3


def main(argv):
    mode, args, failures = argv[0], argv[1:], []
    if mode == "exact":
        i = 0
        while i < len(args):
            tiff, source, op = args[i], args[i + 1], args[i + 2]
            i += 3
            img, problems = open_tiff(tiff)
            failures += problems
            want = transformed(Image.open(source).convert(img.mode), op)
            if img.size != want.size:
                failures.append(f"{tiff}: size {img.size}, expected {want.size}")
            elif img.tobytes() != want.tobytes():
                failures.append(f"{tiff}: pixels differ from {source} ({op})")
    elif mode == "near":
        for i in range(0, len(args), 4):
            tiff, source, op, least = args[i], args[i + 1], args[i + 2], float(args[i + 3])
            img, problems = open_tiff(tiff)
            failures += problems
            img = img.convert("RGB")
            want = transformed(Image.open(source).convert("RGB"), op)
            if want.size != img.size:
                want = want.resize(img.size, Image.Resampling.BOX)
            quality = psnr(img, want)
            if quality < least:
                failures.append(f"{tiff}: {quality:.1f} dB from {source} ({op}), under {least} dB")
    elif mode == "match":
        refs = {}
        for i in range(0, len(args), 3):
            tiff, index, folder = args[i], int(args[i + 1]), args[i + 2]
            if folder not in refs:
                names = sorted(n for n in os.listdir(folder) if n.endswith(".png"))
                refs[folder] = [Image.open(os.path.join(folder, n)).convert("RGB") for n in names]
            img, problems = open_tiff(tiff)
            failures += problems
            img = img.convert("RGB")
            diffs = [mean_diff(img, r) for r in refs[folder]]
            best = min(range(len(diffs)), key=diffs.__getitem__) + 1
            if best != index or diffs[best - 1] > 3.0:
                failures.append(f"{tiff}: looks like frame {best} (difference {diffs[best - 1]:.2f}), "
                                f"expected frame {index} (difference {diffs[index - 1]:.2f})")
    else:
        failures.append(f"unknown mode {mode}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
