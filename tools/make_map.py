#!/usr/bin/env python3
"""Makes the default map: fractal noise shaped into islands, sea below grey 180, land above, and
a small pure-black lake that shows how black pixels are masked. Run once; the output is committed
as assets/map.png.

    python3 tools/make_map.py assets/map.png
"""
import sys

import numpy as np
from PIL import Image

SIDE = 512
rng = np.random.default_rng(20261215)


def value_noise(side, cells):
    """Smoothly interpolated random values on a cells × cells lattice, tiled to side × side."""
    lattice = rng.random((cells + 1, cells + 1))
    t = np.linspace(0, cells, side, endpoint=False)
    i = t.astype(int)
    f = t - i
    f = f * f * (3 - 2 * f)
    a = lattice[np.ix_(i, i)]
    b = lattice[np.ix_(i, i + 1)]
    c = lattice[np.ix_(i + 1, i)]
    d = lattice[np.ix_(i + 1, i + 1)]
    fy, fx = f[:, None], f[None, :]
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def main(path):
    noise = sum(value_noise(SIDE, 4 * 2**octave) * 0.5**octave for octave in range(6))
    noise = (noise - noise.min()) / (noise.max() - noise.min())
    # Fall off toward the edges so the land gathers into islands surrounded by sea.
    y, x = np.mgrid[0:SIDE, 0:SIDE] / (SIDE - 1) * 2 - 1
    falloff = 1 - 0.6 * (x * x + y * y)
    height = np.clip(noise * falloff, 0, None)
    height = height / height.max()
    # Sea level at 55 % of the height range maps to grey 180.
    sea = 0.55
    grey = np.where(height < sea, height / sea * 179, 180 + (height - sea) / (1 - sea) * 75)
    grey = np.clip(grey, 1, 255).astype(np.uint8)  # no black except the lake
    # The lake: a small pure-black disc on the largest stretch of land near the centre.
    land = np.argwhere(grey[128:384, 128:384] > 215)
    cy, cx = (land[len(land) // 2] + 128) if len(land) else (256, 256)
    lake = (np.mgrid[0:SIDE, 0:SIDE][0] - cy) ** 2 + (np.mgrid[0:SIDE, 0:SIDE][1] - cx) ** 2 <= 6**2
    grey[lake] = 0
    Image.fromarray(grey, mode="L").save(path, optimize=True)
    print(f"{path}: land {np.mean(grey >= 180):.0%}, lake at ({cx}, {cy})")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/map.png")
