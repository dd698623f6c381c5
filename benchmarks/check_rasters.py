#!/usr/bin/python3
"""plumefield-render on elevation rasters against a model written from the rules alone, with
rasterio, numpy and the passes of scipy_render.py (no code shared with the C++ program): odd-sized
int16, uint16 and float32 DEMs with no data, an SRTM .hgt tile, an ESRI ASCII grid and a VRT
mosaic, under the three elevation rules. For each: the float GeoTIFF's values to 1e-6 of the
field's maximum, NaN exactly at the DEM's no-data cells, the geotransform, the CRS and the
no-data value, read back with rasterio.

    benchmarks/check_rasters.py [BUILD_DIR]
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import rasterio
from rasterio.transform import Affine

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scipy_render import P, run_passes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
RENDER = os.path.join(BUILD, "plumefield-render")
PASSES = 8


def heights_of(z, low, high, sea=None):
    """The rules: v = (z - zmin) / (zmax - zmin) clamped, or piecewise through v0 at the sea level;
    h = 2 v^p - 1, exactly 0 at the sea level. z holds NaN at no-data cells."""
    if sea is None:
        v = np.zeros_like(z) if not high > low else np.clip((z - low) / (high - low), 0, 1)
    else:
        v0 = 0.5 ** (1 / P)
        with np.errstate(divide="ignore", invalid="ignore"):
            sea_side = v0 * (z - low) / (sea - low) if sea > low else np.zeros_like(z)
            land_side = v0 + (1 - v0) * (z - sea) / (high - sea) if high > sea else np.ones_like(z)
        v = np.where(z < sea, np.clip(sea_side, 0, v0), np.clip(land_side, v0, 1))
        v = np.where(z == sea, v0, v)
    h = 2.0 * v**P - 1.0
    if sea is not None:
        h = np.where(z == sea, 0.0, h)
    return np.where(np.isnan(z), np.nan, h)


def terrain(height, width, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    z = 650 * np.sin(x * 0.083 + seed) * np.cos(y * 0.061) + 220 * np.sin((x + 2 * y) * 0.037)
    z += rng.normal(0, 15, z.shape)
    return np.round(z + 120)


def write(path, data, dtype, nodata=None, crs="EPSG:32632", transform=None, driver="GTiff",
          **options):
    transform = transform or Affine(30.0, 0, 500000.0, 0, -30.0, 5200000.0)
    profile = dict(driver=driver, width=data.shape[1], height=data.shape[0], count=1,
                   dtype=dtype, crs=crs, transform=transform, nodata=nodata, **options)
    with rasterio.open(path, "w", **profile) as out:
        out.write(data.astype(dtype), 1)


def check(name, dem, args, model, crs_and_transform_of=None):
    """Runs the renderer on `dem`, compares with the model field [y, x] (NaN where no data)."""
    out = dem + ".field.tif"
    subprocess.run([RENDER, "--passes", str(PASSES), "--depth", "float", *args, dem, out],
                   check=True)
    with rasterio.open(out) as field, rasterio.open(crs_and_transform_of or dem) as source:
        got = field.read(1).astype(np.float64)
        placed = field.transform == source.transform and field.crs == source.crs
        nodata_declared = field.nodata is not None and np.isnan(field.nodata)
    missing = np.isnan(model)
    scale = np.nanmax(np.abs(model))
    error = np.nanmax(np.abs(np.where(missing, 0, got - np.nan_to_num(model)))) / scale
    same_gaps = np.array_equal(np.isnan(got), missing)
    ok = error <= 1e-6 and same_gaps and placed and (nodata_declared or not missing.any())
    print(f"{'ok  ' if ok else 'FAIL'} {name:55s} {got.shape[1]:5d}x{got.shape[0]:<5d} "
          f"error {error:.1e} of the maximum, {int(missing.sum())} no-data cells"
          f"{'' if same_gaps else ' (misplaced)'}{'' if placed else ', NOT PLACED'}")
    return ok


def model_field(z, low=None, high=None, sea=None):
    """The field [y, x] of elevations z [y, x]: its own valid range unless one is given."""
    low = np.nanmin(z) if low is None else low
    high = np.nanmax(z) if high is None else high
    h = heights_of(z, low, high, sea)
    field = run_passes(np.nan_to_num(h, nan=0.0).T, PASSES).T
    return np.where(np.isnan(z), np.nan, field)


def main():
    results = []
    with tempfile.TemporaryDirectory() as folder:
        path = lambda name: os.path.join(folder, name)  # noqa: E731

        z = terrain(83, 117, 1)
        z[20:27, 40:51] = np.nan
        raw = np.where(np.isnan(z), -32768, z)
        write(path("int16.tif"), raw, "int16", nodata=-32768, tiled=True, blockxsize=32,
              blockysize=32, compress="deflate")
        results.append(check("int16, no-data value", path("int16.tif"), [], model_field(z)))
        results.append(check("int16, --range -300:900", path("int16.tif"), ["--range", "-300:900"],
                             model_field(z, -300, 900)))
        results.append(check("int16, --sea-level 35.5", path("int16.tif"), ["--sea-level", "35.5"],
                             model_field(z, sea=35.5)))
        results.append(check("int16, --range -800:1200 --sea-level 0", path("int16.tif"),
                             ["--range", "-800:1200", "--sea-level", "0"],
                             model_field(z, -800, 1200, 0.0)))

        u = terrain(71, 97, 2) + 1000
        u[5:9, :] = np.nan
        write(path("uint16.tif"), np.where(np.isnan(u), 0, u), "uint16", nodata=0)
        results.append(check("uint16, no-data value 0", path("uint16.tif"), [], model_field(u)))

        f = (terrain(64, 129, 3) / 7.0).astype(np.float32).astype(np.float64)
        f[30:33, 60:90] = np.nan
        write(path("float32.tif"), f, "float32", crs="EPSG:4326",
              transform=Affine(1 / 3600, 0, 11.0, 0, -1 / 3600, 47.5))
        results.append(check("float32, NaN cells", path("float32.tif"), [], model_field(f)))

        hgt = np.round(terrain(1201, 1201, 4))
        hgt[10, 11] = np.nan
        write(path("N47E011.hgt"), np.where(np.isnan(hgt), -32768, hgt), "int16", nodata=-32768,
              crs="EPSG:4326", driver="SRTMHGT",
              transform=Affine(1 / 1200, 0, 11 - 0.5 / 1200, 0, -1 / 1200, 48 + 0.5 / 1200))
        top = hgt[:133, :133]
        results.append(check(".hgt tile, --size 133", path("N47E011.hgt"), ["--size", "133"],
                             model_field(top)))

        a = terrain(59, 77, 5) / 4.0
        a[0:3, 0:3] = np.nan
        write(path("grid.asc"), np.where(np.isnan(a), -9999, a), "float32", nodata=-9999,
              driver="AAIGrid")
        results.append(check("ESRI ASCII grid", path("grid.asc"), [], model_field(a)))

        whole = terrain(101, 133, 6)
        whole[50:60, 60:70] = np.nan
        raw = np.where(np.isnan(whole), -32768, whole)
        write(path("whole.tif"), raw, "int16", nodata=-32768)
        tiles = []
        for y0, y1 in ((0, 47), (47, 101)):
            for x0, x1 in ((0, 70), (70, 133)):
                tiles.append(path(f"tile{len(tiles)}.tif"))
                write(tiles[-1], raw[y0:y1, x0:x1], "int16", nodata=-32768,
                      transform=Affine(30.0, 0, 500000.0 + 30 * x0, 0, -30.0, 5200000.0 - 30 * y0))
        subprocess.run(["gdalbuildvrt", "-q", path("mosaic.vrt"), *tiles], check=True)
        results.append(check("VRT mosaic of 2 x 2 tiles", path("mosaic.vrt"), [],
                             model_field(whole), crs_and_transform_of=path("whole.tif")))
    print(f"{sum(results)} of {len(results)} rasters match the model")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
