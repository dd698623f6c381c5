"""The module on xarray DataArrays: coordinates, CRS, no data and the record kept through it,
the renderer's values through rioxarray, any orientation, extra dims, and numpy alone."""
import subprocess
import sys

import dask.array
import numpy as np
import pytest
import rasterio
import rioxarray
import xarray as xr
from conftest import render
from rasterio.transform import from_origin

import plumefield


def write_scaled_dem(path, z, nodata=None):
    """An int16 GeoTIFF DEM in half metres from -100 m, in one-second cells, with a description,
    units and a tag of its own: what the field must not take for its own values."""
    profile = dict(
        driver="GTiff",
        width=z.shape[1],
        height=z.shape[0],
        count=1,
        dtype="int16",
        crs="EPSG:4326",
        transform=from_origin(13.9998611, 45.0001389, 1 / 3600, 1 / 3600),
        nodata=nodata,
    )
    with rasterio.open(path, "w", **profile) as raster:
        raster.write(z, 1)
        raster.scales, raster.offsets, raster.units = (0.5,), (-100.0,), ("m",)
        raster.set_band_description(1, "elevation")
        raster.update_tags(source="survey")
    return path


def coast(rng, shape, voids):
    """int16 elevations in half metres: a coast around 0 m, voids at -32768."""
    z = (rng.normal(size=shape).cumsum(axis=1) * 120 + 200).astype(np.int16)
    if voids:
        z[rng.random(shape) < 0.05] = -32768
    return z


ROUND_TRIPS = [
    # How the DEM is opened, the rule, renderer's options, and whether the DEM has voids.
    ({}, {}, [], True),
    ({"masked": True}, {"sea_level": 0}, ["--sea-level", "0"], True),
    ({"mask_and_scale": True}, {"range": (-200, 400), "sea_level": 10.5},
     ["--range", "-200:400", "--sea-level", "10.5"], False),
    ({"chunks": (1, 16, 16)}, {"sea_level": 0}, ["--sea-level", "0"], True),  # dask
]


@pytest.mark.parametrize("opened, rule, options, voids", ROUND_TRIPS)
def test_round_trip_through_rioxarray_is_the_renderers(tmp_path, rng, opened, rule, options, voids):
    dem = write_scaled_dem(tmp_path / "dem.tif", coast(rng, (37, 45), voids), nodata=-32768)
    render("--passes", 9, "--depth", "float", *options, dem, tmp_path / "rendered.tif")

    elevations = rioxarray.open_rasterio(dem, **opened)
    heights = plumefield.heights_from_elevation(elevations, **rule)
    field = plumefield.field(heights, 9)
    for result in (heights, field):
        assert result.dims == elevations.dims and isinstance(result.data, np.ndarray)
        xr.testing.assert_identical(result.coords.to_dataset(), elevations.coords.to_dataset())
        assert result.rio.crs == elevations.rio.crs and result.attrs["source"] == "survey"
    field.rio.to_raster(tmp_path / "field.tif", recalc_transform=False)
    field.rio.to_raster(tmp_path / "recalculated.tif")

    with rasterio.open(tmp_path / "rendered.tif") as rendered, rasterio.open(
        tmp_path / "field.tif"
    ) as written, rasterio.open(tmp_path / "recalculated.tif") as recalculated:
        assert written.crs == rendered.crs and written.transform == rendered.transform
        # From the cells' coordinates: to the last bits of a cell of 1/3600 degree.
        assert recalculated.transform.almost_equals(rendered.transform, precision=1e-15)
        assert np.isnan(rendered.nodata) if voids else rendered.nodata is None
        assert np.isnan(written.nodata) if voids else written.nodata is None
        # The field's values, not elevations: unscaled, in no unit.
        assert (written.scales, written.offsets, written.units) == ((1.0,), (0.0,), (None,))
        expected = rendered.read(1)
        np.testing.assert_array_equal(written.read(1).astype(np.float32), expected)
        assert np.isnan(expected).any() == voids
        record = {
            name: value
            for name, value in rendered.tags().items()
            if name == "software" or name.startswith("plumefield_")
        }
        assert {name: written.tags()[name] for name in record} == record


def north_up(rng, shape=(23, 31)):
    """Heights on coordinates that run north to south and west to east, placed in UTM."""
    da = xr.DataArray(
        rng.uniform(-1, 1, size=shape),
        dims=("y", "x"),
        coords={"y": 5.2e6 - 30 * np.arange(shape[0]), "x": 6e5 + 30 * np.arange(shape[1])},
    )
    return da.rio.write_crs("EPSG:32632")


LAYOUTS = {
    "y ascending": lambda da: da.isel(y=slice(None, None, -1)),
    "x descending": lambda da: da.isel(x=slice(None, None, -1)),
    "both turned, (x, y)": lambda da: da.isel(x=slice(None, None, -1), y=slice(None, None, -1)).T,
    "lat and lon": lambda da: da.rename(y="lat", x="lon"),
    "dims named by rioxarray": lambda da: da.rename(y="north", x="east").rio.set_spatial_dims(
        x_dim="east", y_dim="north"
    ),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_any_layout_gives_the_north_up_field_on_its_own_coordinates(rng, layout):
    heights = north_up(rng)
    arranged = LAYOUTS[layout](heights)
    field = plumefield.field(arranged, 7)
    # The north-up field, arranged the same way.
    expected = LAYOUTS[layout](plumefield.field(heights, 7))
    assert field.dims == arranged.dims
    xr.testing.assert_identical(field.coords.to_dataset(), arranged.coords.to_dataset())
    np.testing.assert_array_equal(field.values, expected.values)
    assert field.attrs == expected.attrs


def test_other_dims_are_slice_by_slice(rng):
    # Three times of a terrain, the time between y and x, as netCDF files may hold them.
    times = np.array(["2020-01-01", "2021-01-01", "2022-01-01"], dtype="datetime64[ns]")
    z = xr.DataArray(
        rng.normal(size=(19, 3, 27)).cumsum(axis=2) * 50,
        dims=("y", "time", "x"),
        coords={"time": times, "y": np.arange(19.0)[::-1], "x": np.arange(27.0)},
        attrs={"units": "m", "title": "three surveys"},
    )
    z[:, 1, :4] = np.nan
    heights = plumefield.heights_from_elevation(z, sea_level=0)
    field = plumefield.field(heights, 8)
    fields = plumefield.field(heights, 8, each=True)
    assert heights.dims == field.dims == z.dims and fields.dims == ("passes", *z.dims)
    np.testing.assert_array_equal(fields.passes, np.arange(1, 9))
    for at, time in enumerate(times):
        alone = z.isel(time=at)
        expected = plumefield.heights_from_elevation(alone.values, sea_level=0)
        np.testing.assert_array_equal(heights.isel(time=at).values, expected)
        no_data = np.isnan(alone.values)
        for result, expected in [
            (field.sel(time=time), plumefield.field(expected, 8)),
            (fields.sel(time=time, passes=5), plumefield.field(expected, 8, each=True)[4]),
        ]:
            expected[no_data] = np.nan
            np.testing.assert_array_equal(result.values, expected)
        # The record of a slice is that of its field computed alone.
        on_its_own = plumefield.field(plumefield.heights_from_elevation(alone, sea_level=0), 8)
        sliced = field.sel(time=time)
        record = {name: sliced[name].item() if name in sliced.coords else sliced.attrs[name]
                  for name in on_its_own.attrs if name.startswith("plumefield_")}
        assert record == {name: value for name, value in on_its_own.attrs.items()
                          if name.startswith("plumefield_")}
    # What every slice shares is in the attrs, what differs a coordinate over time.
    assert field.attrs["plumefield_passes"] == "8" and field.attrs["title"] == "three surveys"
    assert "units" not in field.attrs and np.isnan(field.attrs["_FillValue"])
    assert field["plumefield_high"].dims == field["plumefield_elevation_range"].dims == ("time",)
    assert fields["plumefield_high"].dims == ("passes", "time")


def test_a_dask_array_is_computed_slice_by_slice(rng):
    z = north_up(rng).expand_dims(band=[1, 2]).copy(data=rng.normal(size=(2, 23, 31)).cumsum(1))
    lazy = z.copy(data=dask.array.from_array(z.values, chunks=(1, 8, 8)))
    heights = plumefield.heights_from_elevation(lazy, range=(-5, 5))
    field = plumefield.field(heights.chunk({"x": 10}), 5)
    assert isinstance(field.data, np.ndarray)
    expected = plumefield.field(plumefield.heights_from_elevation(z, range=(-5, 5)), 5)
    np.testing.assert_array_equal(field.values, expected.values)
    assert list(field["plumefield_band"].values) == ["1", "2"]


BLOCKED = [
    # numpy alone: the module never asks for xarray.
    (
        ("xarray", "rioxarray", "dask"),
        """
heights = plumefield.heights_from_elevation(np.arange(12.0).reshape(3, 4), nodata=5)
field = plumefield.field(heights, 3)
assert type(field) is np.ndarray and field.shape == (3, 4) and np.isnan(heights[1, 1])
assert sys.modules["xarray"] is None
""",
    ),
    # xarray without rioxarray: its dims and CF's attributes say what rioxarray would.
    (
        ("rioxarray",),
        """
import xarray as xr
z = xr.DataArray(np.arange(12.0).reshape(3, 4), dims=("lat", "lon"),
                 coords={"lat": [3.0, 2.0, 1.0], "spatial_ref": 0}, attrs={"_FillValue": 5.0})
field = plumefield.field(plumefield.heights_from_elevation(z), 3)
assert field.dims == ("lat", "lon") and "spatial_ref" in field.coords
assert np.isnan(field.values[1, 1]) and np.isnan(field.attrs["_FillValue"])
assert field.attrs["plumefield_elevation_range"] == "0:11"
assert sys.modules["rioxarray"] is None
""",
    ),
]


@pytest.mark.parametrize("blocked, script", BLOCKED, ids=["numpy alone", "without rioxarray"])
def test_the_module_without_xarray_or_rioxarray(blocked, script):
    block = "".join(f"sys.modules[{name!r}] = None\n" for name in blocked)
    done = subprocess.run(
        [sys.executable, "-c", f"import sys\n{block}import numpy as np, plumefield\n{script}"],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr


def bands_of(rng):
    z = north_up(rng).expand_dims(band=[1, 2]).copy()
    z[1] = -9999.0
    return z.rio.write_nodata(-9999.0)


BOTH = (plumefield.heights_from_elevation, plumefield.field)
BAD_ARRAYS = [
    (lambda rng: xr.DataArray(np.zeros((3, 4)), dims=("a", "b")), BOTH, ValueError,
     r"two spatial dims.*\('a', 'b'\)"),
    (lambda rng: xr.DataArray(np.zeros(4), dims=("x",)), BOTH, ValueError, r"has \('x',\)"),
    (lambda rng: xr.DataArray(np.full((3, 4), "a"), dims=("y", "x")), BOTH, TypeError, "numbers"),
    (lambda rng: north_up(rng) * np.inf, (plumefield.field,), ValueError, "finite"),
    (bands_of, (plumefield.heights_from_elevation,), ValueError, "every one is no data"),
]


@pytest.mark.parametrize("make, calls, error, words", BAD_ARRAYS)
def test_bad_data_arrays_are_refused(rng, make, calls, error, words):
    for call in calls:
        with pytest.raises(error, match=words) as refusal:
            call(make(rng))
        if make is bands_of and sys.version_info >= (3, 11):
            assert refusal.value.__notes__ == ["in the DataArray's slice band=2"]
