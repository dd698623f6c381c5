#!/usr/bin/python3
"""Draws a DEM and the field plumefield-render made of it the way a GIS reader places them: both
opened with rasterio, each drawn at the place its own geotransform gives, in longitude and
latitude. Three panels: the DEM (shaded relief), the field (its --colour GeoTIFF, no data
transparent), and the field laid over the DEM.

    /usr/bin/python3 tools/plot_raster_field.py DEM.tif FIELD.tif OUTPUT.png
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import rasterio  # noqa: E402
from matplotlib.colors import LightSource  # noqa: E402
from rasterio.plot import plotting_extent  # noqa: E402


def main():
    dem_path, field_path, output = sys.argv[1:4]
    with rasterio.open(dem_path) as dem:
        z = dem.read(1, masked=True).astype(float)
        dem_extent = plotting_extent(dem)
        cell_m = abs(dem.transform.a) * 111320 * np.cos(np.radians(dem.bounds.top))
    with rasterio.open(field_path) as field:
        rgba = np.moveaxis(field.read(), 0, -1)  # (H, W, bands)
        field_extent = plotting_extent(field)
        tags = field.tags()
    if rgba.shape[2] == 3:
        rgba = np.dstack([rgba, np.full(rgba.shape[:2], 255, np.uint8)])

    shade = LightSource(azdeg=315, altdeg=35)
    relief = shade.shade(z.filled(0.0), cmap=plt.cm.gist_earth, vert_exag=2, dx=cell_m,
                         dy=cell_m, blend_mode="soft", vmin=-400, vmax=1600)
    relief[np.ma.getmaskarray(z)] = (1, 0, 1, 1)  # voids in magenta, where they show

    figure, axes = plt.subplots(1, 3, figsize=(15, 5.4), sharey=True)
    axes[0].imshow(relief, extent=dem_extent)
    axes[0].set_title("the DEM")
    axes[1].imshow(rgba, extent=field_extent)
    axes[1].set_title(f"its field, {tags.get('passes')} passes (--colour)")
    axes[2].imshow(relief, extent=dem_extent)
    overlay = rgba.copy()
    overlay[..., 3] = (overlay[..., 3] * 0.6).astype(np.uint8)
    axes[2].imshow(overlay, extent=field_extent)
    axes[2].set_title("the field over the DEM, placed by rasterio")
    for axis in axes:
        axis.set_xlabel("longitude")
    axes[0].set_ylabel("latitude")
    figure.tight_layout()
    figure.savefig(output, dpi=80)


if __name__ == "__main__":
    main()
