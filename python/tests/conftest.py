"""What the module's tests share: the renderer to hold the module to, and maps written for it."""
import os
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import rasterio
from PIL import Image
from rasterio.errors import NotGeoreferencedWarning
from rasterio.transform import from_origin

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))  # field_model: the field's rules in numpy

# The renderer's pictures of pictures are placed nowhere, as they should be.
warnings.filterwarnings("ignore", category=NotGeoreferencedWarning)

RENDER = os.environ.get("PLUMEFIELD_RENDER", str(ROOT / "build" / "plumefield-render"))


def render(*args):
    """Runs plumefield-render with the user's environment; its stderr on failure."""
    done = subprocess.run([RENDER, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def read_band(path):
    with rasterio.open(path) as raster:
        return raster.read(1)


def write_picture(path, levels):
    """An 8-bit grey PNG of levels (H, W)."""
    Image.fromarray(np.asarray(levels, dtype=np.uint8), mode="L").save(path)
    return path


def write_dem(path, z, nodata=None):
    """A GeoTIFF of z (H, W) in its own dtype, placed somewhere, with its no-data value."""
    profile = dict(
        driver="GTiff",
        width=z.shape[1],
        height=z.shape[0],
        count=1,
        dtype=z.dtype,
        crs="EPSG:4326",
        transform=from_origin(11.0, 47.0, 1 / 3600, 1 / 3600),
        nodata=nodata,
    )
    with rasterio.open(path, "w", **profile) as raster:
        raster.write(z, 1)
    return path


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)
