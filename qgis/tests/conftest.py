"""What the plug-in's tests share: a QGIS settings folder of their own with the plug-in installed
and enabled in its default profile, as scripts/install-qgis-plugin leaves a user's; qgis_process
started on it; QGIS itself in this process, with the plug-in loaded as a standalone script loads
it; the renderer to hold the algorithm to; and a small DEM.

The module plumefield is the one on PYTHONPATH (build/python under ctest), for this process and
for qgis_process's Python alike.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

ROOT = Path(__file__).resolve().parents[2]
RENDER = os.environ.get("PLUMEFIELD_RENDER", str(ROOT / "build" / "plumefield-render"))
# Without a display QGIS runs on Qt's offscreen platform, as the README tells headless users.
if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")


@pytest.fixture(scope="session")
def qgis_settings(tmp_path_factory):
    """QGIS's folder for settings, here a fresh one (QGIS_CUSTOM_CONFIG_PATH, which QGIS and
    qgis_process read), so that the user's own profile is never touched."""
    settings = tmp_path_factory.mktemp("qgis-settings")
    os.environ["QGIS_CUSTOM_CONFIG_PATH"] = str(settings)
    plugins = settings / "profiles" / "default" / "python" / "plugins"
    plugins.mkdir(parents=True)
    shutil.copytree(
        ROOT / "qgis" / "plumefield_provider",
        plugins / "plumefield_provider",
        ignore=shutil.ignore_patterns("__pycache__"),
    )
    enabled = qgis_process("plugins", "enable", "plumefield_provider")
    assert enabled.returncode == 0, enabled.stdout + enabled.stderr
    return settings


def qgis_process(*args, cwd=None):
    """qgis_process itself: Debian's wrapper adds an option QGIS 3.22 refuses."""
    return subprocess.run(
        ["qgis_process.bin", *map(str, args)], capture_output=True, text=True, cwd=cwd
    )


def render(*args):
    """plumefield-render with the user's environment: (exit code, its stderr)."""
    done = subprocess.run([RENDER, *map(str, args)], capture_output=True, text=True)
    return done.returncode, done.stderr


def gdal_state():
    """What GDAL holds for the whole process and QGIS relies on: the drivers (those the user
    turned off in QGIS stay off), the options that govern VRTs and the network, the block cache.
    The virtual file systems are tried by what they open (GDAL adds some of them on first use)."""
    from osgeo import gdal, osr

    return {
        "drivers": sorted(gdal.GetDriver(i).ShortName for i in range(gdal.GetDriverCount())),
        "VRT Python": gdal.GetConfigOption("GDAL_VRT_ENABLE_PYTHON"),
        "PROJ network": osr.GetPROJEnableNetwork(),
        "cache": gdal.GetCacheMax(),
    }


@pytest.fixture(scope="session")
def qgis_app(qgis_settings):
    """QGIS in this process with Processing and the plug-in's provider, as a standalone script
    has them; its GDAL's state before any run as app.gdal_before."""
    from qgis.core import QgsApplication

    app = QgsApplication([], False)
    app.initQgis()
    app.gdal_before = gdal_state()
    sys.path.append("/usr/share/qgis/python/plugins")  # Processing's own Python
    from processing.core.Processing import Processing

    Processing.initialize()
    sys.path.insert(0, str(qgis_settings / "profiles" / "default" / "python" / "plugins"))
    import plumefield_provider

    plugin = plumefield_provider.classFactory(None)
    plugin.initProcessing()
    yield app
    plugin.unload()


def write_dem(path, bands, nodata=-32768):
    """An int16 GeoTIFF of bands (B, H, W) in UTM 33N, 30 m cells, with a no-data value."""
    with rasterio.open(
        path,
        "w",
        driver="GTiff",
        width=bands.shape[2],
        height=bands.shape[1],
        count=bands.shape[0],
        dtype="int16",
        crs="EPSG:32633",
        transform=from_origin(400000, 5300000, 30, 30),
        nodata=nodata,
    ) as raster:
        raster.write(bands)
    return path


@pytest.fixture(scope="session")
def dem(tmp_path_factory):
    """Two bands of coastal terrain of 193 x 257 cells (-250 m to about 1200 m), a few voids."""
    rng = np.random.default_rng(24)
    rows, cols = np.mgrid[0:193, 0:257]
    bands = []
    for slope in (6.0, -4.0):
        z = slope * (cols - 128) + 40 * rng.normal(size=rows.shape).cumsum(axis=0) / 8
        bands.append(np.clip(z, -250, 1200))
    bands = np.round(bands).astype(np.int16)
    bands[:, 50:53, 70:74] = -32768
    return write_dem(tmp_path_factory.mktemp("dem") / "dem.tif", bands)
