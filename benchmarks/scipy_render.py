#!/usr/bin/python3
"""The renderer's passes written with numpy and scipy.signal.fftconvolve, from the rules of the
field alone (no code shared with the C++ program): a cross-check and a timing baseline.

    benchmarks/scipy_render.py [--size N|full] PASSES MAP OUTPUT.png   # as plumefield-render
    benchmarks/scipy_render.py [--size N|full] PASSES MAP OUTPUT.npy   # the field's own values
    benchmarks/scipy_render.py --window PASSES MAP OUTPUT.png          # the whole 1024x512 window

MAP is read with Pillow; black pixels of a map without alpha are masked as the program does. The
field is the map's top-left N x N (512 by default) or, with --size full, the whole map.
"""
import os
import sys

import numpy as np
from PIL import Image
from scipy.signal import fftconvolve

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from field_model import S, pass_stencils, weights  # noqa: E402  (the field's rules in numpy)

Image.MAX_IMAGE_PIXELS = None  # maps as large as the program takes

P = 1.9900483443739245
N = 512


def load_map(path):
    """The map's pixels as the program holds them: RGB after the mask rule, and what is drawn."""
    picture = Image.open(path)
    has_alpha = picture.mode in ("RGBA", "LA", "PA") or "transparency" in picture.info
    rgba = np.asarray(picture.convert("RGBA"), dtype=np.int64)
    rgb = rgba[:, :, :3]
    blue = rgb[:, :, 2].copy()
    drawn = rgba[:, :, 3] >= 128
    if not has_alpha:
        black = (rgb == 0).all(axis=2)
        h, w = black.shape
        padded = np.pad(rgb[:, :, 2], 1)
        valid = np.pad(~black, 1)
        total = np.zeros((h, w), np.int64)
        count = np.zeros((h, w), np.int64)
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                if dx == 0 and dy == 0:
                    continue
                window = (slice(1 + dy, 1 + dy + h), slice(1 + dx, 1 + dx + w))
                total += padded[window] * valid[window]
                count += valid[window]
        mean = np.where(count > 0, total // np.maximum(count, 1), 0)
        blue = np.where(black, mean, blue)
        drawn = ~black
    return rgb, blue, drawn


def load_heights(path, size=(N, N)):
    """size is (width, height), or None for the whole map."""
    blue = load_map(path)[1]
    if size is not None:
        blue = blue[: size[1], : size[0]]
    heights = blue.T / 255.0  # [x, y]
    return 2.0 * heights**P - 1.0


def kernel_picture(passes):
    """The visible corner of the last pass's kernel, normalised by the whole kernel's largest value."""
    width = height = amplitude = 1.0
    for _ in range(passes - 1):
        width *= 1.75
        height *= 2.0
        amplitude *= 0.2857142857142857
    centre = width / 2.0
    columns, rows = int(width), int(height)
    x = np.arange(min(columns, N), dtype=np.float64)
    y = np.arange(min(rows, N), dtype=np.float64)
    values = np.exp(-(((x[None, :] - centre) / centre) ** 2 + (y[:, None] / height) ** 2) * S)
    values *= amplitude
    # The largest value lies in row 0, at the column nearest the centre.
    near = {min(max(int(f(centre)), 0), columns - 1) for f in (np.floor, np.ceil)}
    high = max(np.exp(-(((c - centre) / centre) ** 2) * S) * amplitude for c in near)
    return np.clip(np.trunc(values / high * 255.0), 0, 255).astype(np.uint8)  # [y, x]


def run_passes(heights, passes):
    """The accumulator [x, y] after passes 0 ... passes - 1 over heights [x, y]."""
    W, H = heights.shape
    accumulator = np.zeros((W, H))
    for kernel, offsets, fold in pass_stencils(W, H, passes):
        for sign, source in weights(heights).items():
            dx, dy = offsets[sign]
            keep = (dx >= -W) & (dx < W) & (dy >= -H) & (dy < H)
            stencil = np.zeros((2 * W, 2 * H))
            np.add.at(stencil, (dx[keep] + W, dy[keep] + H), kernel[keep])
            full = fftconvolve(source, stencil)  # index i is target i - W (i - H)
            block = np.clip(full[W - 1 : 2 * W, H - 1 : 2 * H], 0.0, None)  # targets -1 ... W-1
            if fold:
                block[1, :] += block[0, :]
                block[:, 1] += block[:, 0]
            accumulator += block[1:, 1:]
    return accumulator


def field_levels(accumulator):
    low, high = min(0.0, accumulator.min()), max(0.0, accumulator.max())
    span = high - low
    levels = np.zeros_like(accumulator) if span == 0 else (accumulator - low) / span * 255.0
    return np.clip(np.trunc(levels), 0, 255).astype(np.uint8).T  # [y, x]


def main():
    args = sys.argv[1:]
    window = args[0] == "--window"
    if window:
        args = args[1:]
    size = (N, N)
    if args[0] == "--size":
        size = None if args[1] == "full" else (int(args[1]), int(args[1]))
        args = args[2:]
    passes, source, output = int(args[0]), args[1], args[2]
    accumulator = run_passes(load_heights(source, size), passes)
    if output.endswith(".npy"):
        np.save(output, accumulator.T)  # [y, x], as the picture
        return
    levels = field_levels(accumulator)
    if not window:
        Image.fromarray(levels, mode="L").save(output)
        return
    rgb, _, drawn = load_map(source)
    shown = np.zeros((N, 2 * N, 3), np.uint8)
    part = (rgb[:N, :N] * drawn[:N, :N, None]).astype(np.uint8)
    shown[: part.shape[0], : part.shape[1]] = part
    kernel = kernel_picture(passes)
    shown[: kernel.shape[0], : kernel.shape[1]] = kernel[:, :, None]
    shown[:, N:] = levels[:, :, None]
    Image.fromarray(shown, mode="RGB").save(output)


if __name__ == "__main__":
    main()
