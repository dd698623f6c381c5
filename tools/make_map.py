#!/usr/bin/env python3
"""Makes a map: fractal noise shaped into islands, sea below grey 180, land above, and a small
pure-black lake that shows how black pixels are masked. The default map (512 × 512, the default
seed) is committed as assets/map.png; larger and non-square maps of the same kind serve the
renderer's benchmarks and examples.

    python3 tools/make_map.py assets/map.png
    python3 tools/make_map.py terrain.png WIDTH HEIGHT [SEED]
"""
import sys

import numpy as np
from PIL import Image

Image.MAX_IMAGE_PIXELS = None  # the maps made here may be as large as the program takes


def value_noise(rng, width, height, cells):
    """Smoothly interpolated random values on a lattice of `cells` per 512 pixels, sampled at
    width × height."""
    cells_x = max(1, round(width / 512 * cells))
    cells_y = max(1, round(height / 512 * cells))
    lattice = rng.random((cells_y + 1, cells_x + 1))
    ty = np.linspace(0, cells_y, height, endpoint=False)
    tx = np.linspace(0, cells_x, width, endpoint=False)
    iy, ix = ty.astype(int), tx.astype(int)
    fy, fx = ty - iy, tx - ix
    fy, fx = fy * fy * (3 - 2 * fy), fx * fx * (3 - 2 * fx)
    a = lattice[np.ix_(iy, ix)]
    b = lattice[np.ix_(iy, ix + 1)]
    c = lattice[np.ix_(iy + 1, ix)]
    d = lattice[np.ix_(iy + 1, ix + 1)]
    fy, fx = fy[:, None], fx[None, :]
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def main(path, map_width=512, map_height=512, seed=20261215):
    rng = np.random.default_rng(seed)
    noise = sum(value_noise(rng, map_width, map_height, 4 * 2**octave) * 0.5**octave for octave in range(6))
    noise = (noise - noise.min()) / max(noise.max() - noise.min(), 1e-12)
    # Fall off toward the edges so the land gathers into islands surrounded by sea.
    y, x = np.mgrid[0:map_height, 0:map_width]
    y, x = y / max(map_height - 1, 1) * 2 - 1, x / max(map_width - 1, 1) * 2 - 1
    falloff = 1 - 0.6 * (x * x + y * y)
    height = np.clip(noise * falloff, 0, None)
    height = height / max(height.max(), 1e-12)
    # Sea level at 55 % of the height range maps to grey 180.
    sea = 0.55
    grey = np.where(height < sea, height / sea * 179, 180 + (height - sea) / (1 - sea) * 75)
    grey = np.clip(grey, 1, 255).astype(np.uint8)  # no black except the lake
    # The lake: a small pure-black disc on the largest stretch of land near the centre.
    qy, qx = map_height // 4, map_width // 4
    land = np.argwhere(grey[qy : map_height - qy, qx : map_width - qx] > 215)
    cy, cx = (land[len(land) // 2] + (qy, qx)) if len(land) else (map_height // 2, map_width // 2)
    rows, columns = np.mgrid[0:map_height, 0:map_width]
    lake = (rows - cy) ** 2 + (columns - cx) ** 2 <= 6**2
    grey[lake] = 0
    Image.fromarray(grey, mode="L").save(path, optimize=True)
    print(f"{path}: land {np.mean(grey >= 180):.0%}, lake at ({cx}, {cy})")


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) in (3, 4):
        main(args[0], *(int(a) for a in args[1:]))
    else:
        main(args[0] if args else "assets/map.png")
