#!/usr/bin/python3
"""Writes a coastal DEM that looks like a real one: an int16 GeoTIFF in metres, one arc-second
cells in WGS 84 (as an SRTM or Copernicus tile), land rising from a ragged coast to ridges and
valleys of about 1500 m, a shelf of sea down to about -120 m, and a patch of voids (no data,
-32768) as radar DEMs have over steep slopes. Fractal relief by spectral synthesis: random
phases with an amplitude falling as 1/f^2, the same seed always giving the same tile.

    /usr/bin/python3 tools/make_dem.py OUTPUT.tif [SIDE [SEED]]     # SIDE defaults to 3601

The file is DEFLATE-compressed with the horizontal predictor and tiled, as DEMs are shipped.
"""
import sys

import numpy as np
import rasterio
from rasterio.transform import from_origin


def fractal(side, seed, slope):
    rng = np.random.default_rng(seed)
    fy = np.fft.fftfreq(side)[:, None]
    fx = np.fft.rfftfreq(side)[None, :]
    f = np.hypot(fx, fy)
    f[0, 0] = 1.0
    spectrum = rng.normal(size=f.shape) + 1j * rng.normal(size=f.shape)
    spectrum /= f**slope
    spectrum[0, 0] = 0
    field = np.fft.irfft2(spectrum, s=(side, side))
    return (field - field.mean()) / field.std()


def coastal_dem(side, seed=11):
    y, x = np.mgrid[0:side, 0:side] / (side - 1)
    relief = fractal(side, seed, 1.9)
    detail = fractal(side, seed + 2, 1.4)
    ridges = 1.0 - np.abs(fractal(side, seed + 1, 1.7))  # sharp crests, as eroded ranges have
    # Land to the north-east, sea to the south-west, the coast bent by the relief.
    base = 1.3 * (x - y) + 0.25 + 0.45 * relief + 0.04 * detail
    land = np.clip(base, 0, None)
    height = 1500 * np.tanh(land / 1.1) ** 1.3 * (0.6 + 0.4 * ridges) + 60 * land
    sea = np.clip(base, None, 0)
    depth = 110 * (1 - np.exp(4 * sea)) + 8 * detail * (1 - np.exp(6 * sea))
    dem = np.where(base > 0, height + 1 + 6 * detail * np.tanh(20 * land), -depth - 1)
    # Voids on the steepest slopes of one range.
    gy, gx = np.gradient(dem)
    slope = np.hypot(gx, gy)
    voids = (slope > np.percentile(slope, 99.5)) & (x > 0.55) & (x < 0.85) & (y < 0.4)
    dem = np.clip(np.round(dem), -32767, 32767).astype(np.int16)
    dem[voids] = -32768
    return dem


def main():
    output = sys.argv[1]
    side = int(sys.argv[2]) if len(sys.argv) > 2 else 3601
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 11
    dem = coastal_dem(side, seed)
    cell = 1 / 3600
    profile = dict(driver="GTiff", width=side, height=side, count=1, dtype="int16",
                   crs="EPSG:4326", transform=from_origin(14.0 - cell / 2, 45.0 + cell / 2, cell, cell),
                   nodata=-32768, compress="deflate", predictor=2, tiled=True, blockxsize=256,
                   blockysize=256)
    with rasterio.open(output, "w", **profile) as out:
        out.write(dem, 1)
        out.update_tags(AREA_OR_POINT="Point")
    valid = dem[dem != -32768]
    print(f"{output}: {side}x{side}, {valid.min()} to {valid.max()} m, "
          f"{(dem == -32768).sum()} voids, {(valid < 0).mean():.0%} sea")


if __name__ == "__main__":
    main()
