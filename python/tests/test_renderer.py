"""The module against the renderer: the same maps give the same heights, fields and pictures."""
import numpy as np
import pytest
import rasterio
from conftest import read_band, render, write_dem, write_picture

import plumefield


def random_levels(rng, shape):
    """Grey levels with a few pure-black pixels, which the mask rule fills in."""
    levels = rng.integers(1, 256, size=shape)
    levels[rng.random(shape) < 0.03] = 0
    return levels


@pytest.mark.parametrize(
    "shape, passes",
    [((23, 37), 9), ((47, 61), 9), ((1, 50), 9), ((50, 1), 4), ((217, 300), 12)],
)
def test_field_of_a_picture_is_the_renderers(tmp_path, rng, shape, passes):
    picture = write_picture(tmp_path / "map.png", random_levels(rng, shape))
    render("--passes", passes, "--depth", "float", picture, tmp_path / "field.tif")
    heights = plumefield.heights_from_picture(picture)
    assert heights.shape == shape and heights.dtype == np.float64
    field = plumefield.field(heights, passes)
    assert field.shape == shape and field.dtype == np.float64
    np.testing.assert_array_equal(field.astype(np.float32), read_band(tmp_path / "field.tif"))


def test_each_pass_is_the_renderers(tmp_path, rng):
    # Deep enough that the last passes change nothing, which the renderer writes no picture of.
    passes = 50
    picture = write_picture(tmp_path / "map.png", random_levels(rng, (29, 43)))
    render("--passes", passes, "--each", "--depth", "float", picture, tmp_path / "field.tif")
    fields = plumefield.field(plumefield.heights_from_picture(picture), passes, each=True)
    assert fields.shape == (passes, 29, 43)
    written = sorted(tmp_path.glob("field-*.tif"))
    assert 0 < len(written) < passes
    for pass_, path in enumerate(written):
        assert path.name == f"field-{pass_:02d}.tif"
        np.testing.assert_array_equal(fields[pass_].astype(np.float32), read_band(path))
    # Passes that change nothing leave the last field as it was.
    for unchanged in fields[len(written) :]:
        np.testing.assert_array_equal(unchanged, fields[len(written) - 1])
    # The summed run ends where the run of every pass does.
    summed = plumefield.field(plumefield.heights_from_picture(picture), passes)
    np.testing.assert_allclose(summed, fields[-1], rtol=0, atol=1e-12 * fields[-1].max())


@pytest.mark.parametrize("depth", [8, 16])
def test_grey_levels_are_the_renderers_pictures(tmp_path, rng, depth):
    picture = write_picture(tmp_path / "map.png", random_levels(rng, (41, 53)))
    render("--passes", 6, "--depth", depth, picture, tmp_path / "field.png")
    grey = plumefield.to_grey(plumefield.field(plumefield.heights_from_picture(picture), 6), depth)
    assert grey.dtype == (np.uint8 if depth == 8 else np.uint16)
    np.testing.assert_array_equal(grey, read_band(tmp_path / "field.png"))


ELEVATION_RULES = [
    ({}, []),
    ({"range": (-50, 900)}, ["--range", "-50:900"]),
    ({"sea_level": 0}, ["--sea-level", "0"]),
    ({"range": (-200, 400), "sea_level": 35.5}, ["--range", "-200:400", "--sea-level", "35.5"]),
]


@pytest.mark.parametrize("rule, options", ELEVATION_RULES)
def test_elevation_rules_are_the_renderers(tmp_path, rng, rule, options):
    # An int16 DEM in metres with voids, a sea below 0 and land up to about 1000 m.
    z = (rng.normal(size=(37, 45)).cumsum(axis=1) * 60).astype(np.int16)
    z[rng.random(z.shape) < 0.05] = -32768
    dem = write_dem(tmp_path / "dem.tif", z, nodata=-32768)
    render("--passes", 7, "--depth", "float", *options, dem, tmp_path / "field.tif")
    render("--passes", 7, *options, dem, tmp_path / "field.png")

    heights = plumefield.heights_from_elevation(z, nodata=-32768, **rule)
    no_data = z == -32768
    np.testing.assert_array_equal(np.isnan(heights), no_data)
    # A masked array, as rasterio reads a band with masked=True, is the same.
    with rasterio.open(dem) as raster:
        masked = raster.read(1, masked=True)
    np.testing.assert_array_equal(plumefield.heights_from_elevation(masked, **rule), heights)

    field = plumefield.field(heights, 7)
    rendered = read_band(tmp_path / "field.tif")
    np.testing.assert_array_equal(np.isnan(rendered), no_data)
    np.testing.assert_array_equal(field[~no_data].astype(np.float32), rendered[~no_data])
    # The picture's no-data cells are transparent and level 0; so is a NaN cell of to_grey.
    np.testing.assert_array_equal(
        plumefield.to_grey(np.where(no_data, np.nan, field)), read_band(tmp_path / "field.png")
    )


def test_version_is_the_renderers():
    assert render("--version").stdout.split() == ["plumefield-render", plumefield.__version__]
