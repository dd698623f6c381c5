#!/usr/bin/python3
"""The README's example: a DEM read with rasterio, its field, the field written with the DEM's
profile, and a figure of the two side by side (docs/python-dem-field.png).

    /usr/bin/python3 tools/make_dem.py coast.tif 1201
    /usr/bin/python3 python/examples/dem_field.py coast.tif field.tif figure.png
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import rasterio  # noqa: E402
from rasterio.plot import plotting_extent  # noqa: E402

import plumefield  # noqa: E402

dem_path, field_path, figure_path = sys.argv[1:4]

with rasterio.open(dem_path) as dem:
    z = dem.read(1, masked=True)  # (H, W), the voids masked
    profile = dem.profile
    extent = plotting_extent(dem)

heights = plumefield.heights_from_elevation(z, sea_level=0)  # land positive, sea negative
field = plumefield.field(heights, 9)  # passes 0 ... 8, float64 (H, W)
field[np.isnan(heights)] = np.nan  # no data where the DEM has none

profile.update(dtype="float32", nodata=np.nan, predictor=3)
with rasterio.open(field_path, "w", **profile) as out:
    out.write(field.astype(np.float32), 1)

figure, (left, right) = plt.subplots(1, 2, figsize=(12, 5.4), constrained_layout=True)
shown = left.imshow(z, extent=extent, cmap="terrain", vmin=-400, vmax=1400)
figure.colorbar(shown, ax=left, label="elevation (m)", shrink=0.85)
left.set_title("DEM (voids white)")
shown = right.imshow(field, extent=extent, cmap="viridis")
figure.colorbar(shown, ax=right, label="field", shrink=0.85)
right.set_title("plumefield.field(heights, 9)")
for axes in (left, right):
    axes.set_xlabel("longitude (°)")
    axes.set_ylabel("latitude (°)")
figure.savefig(figure_path, dpi=80)
