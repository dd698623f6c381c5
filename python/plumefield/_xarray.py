"""plumefield's functions on xarray DataArrays: labelled rasters in, labelled rasters out.

xarray is never imported here: a DataArray can only be met where its caller imported xarray, so
a numpy caller never pays for it. rioxarray, where it is installed, says which dims are spatial
and which value is no data; without it the names and attributes it reads are read directly.
"""
import importlib
import sys

import numpy as np

from . import _plumefield

# The items of the record that say how the heights were made. heights_from_elevation gives them
# to its result, and field reads them back from its heights into the field's record.
HEIGHTS_ITEMS = (
    "plumefield_heights",
    "plumefield_band",
    "plumefield_elevation_range",
    "plumefield_sea_level",
)

# Attributes that describe the input's values, which a result's values are not: carried, they
# would label a field in metres, or scale, offset or mask it when it is read back.
_VALUE_ATTRIBUTES = frozenset(
    {
        "_FillValue",
        "missing_value",
        "fill_value",
        "nodata",
        "nodatavals",
        "scale_factor",
        "add_offset",
        "scales",
        "offsets",
        "units",
        "long_name",
        "standard_name",
        "valid_range",
        "valid_min",
        "valid_max",
        "actual_range",
    }
)

# The names of spatial dims, (y, x), looked for where rioxarray names none.
_SPATIAL_NAMES = (("y", "x"), ("lat", "lon"), ("latitude", "longitude"))


def is_data_array(value):
    xarray = sys.modules.get("xarray")
    return xarray is not None and isinstance(value, xarray.DataArray)


def _rio(array):
    """rioxarray's accessor of the array, or None where rioxarray is not installed."""
    try:
        importlib.import_module("rioxarray")  # which registers the accessor
    except ImportError:
        return None
    return array.rio


def _spatial_dims(array):
    """The array's (y, x) dims: rioxarray's, else by their names."""
    rio = _rio(array)
    if rio is not None:
        from rioxarray.exceptions import MissingSpatialDimensionError

        try:
            y, x = rio.y_dim, rio.x_dim
        except MissingSpatialDimensionError:
            pass
        else:
            # rioxarray may name a coordinate that is not a dim (the longitudes of a curved grid).
            if y != x and y in array.dims and x in array.dims:
                return y, x
    for y, x in _SPATIAL_NAMES:
        if y in array.dims and x in array.dims:
            return y, x
    raise ValueError(
        "a DataArray needs two spatial dims, y and x (or lat and lon, latitude and longitude, "
        f"or the dims rioxarray's rio.set_spatial_dims names), and this one has {array.dims}"
    )


def _increases(array, dim):
    """Whether the dim's coordinate increases along it; None without one of two values or more."""
    if dim not in array.indexes or len(array.indexes[dim]) < 2:
        return None
    index = array.indexes[dim]
    return bool(index[0] < index[-1])


class _Slices:
    """The 2-D slices of a DataArray, each as a numpy (H, W) array whose row 0 is north and whose
    column 0 is west: what the field's rules are written for."""

    def __init__(self, array):
        y, x = _spatial_dims(array)
        self.array = array
        self.extra = tuple(dim for dim in array.dims if dim not in (y, x))
        self.arranged = array.transpose(*self.extra, y, x)
        self.shape = self.arranged.shape[:-2]
        # Rows that run south to north, or columns east to west, are turned round; the result is
        # turned back, so that it lies on the array's own coordinates.
        north_first = _increases(array, y) is not True
        west_first = _increases(array, x) is not False
        self.turn = (slice(None, None, None if north_first else -1),
                     slice(None, None, None if west_first else -1))

    def __iter__(self):
        """(index, values): every slice's values, read (a dask array's computed) one at a time."""
        for index in np.ndindex(*self.shape):
            yield index, np.asarray(self.arranged.data[index])[self.turn]

    def at(self, index):
        """The slice at index as a DataArray: its scalar coords and the array's attrs."""
        return self.arranged[index]

    def turned_back(self, values):
        """A result of a slice, (..., H, W), on the array's own orientation."""
        return values[(Ellipsis, *self.turn)]

    def where(self, index):
        """The slice at index, by its coordinates (by its place along a dim without one)."""
        return ", ".join(
            f"{dim}={self.arranged[dim].values[at]}" for dim, at in zip(self.extra, index)
        )


def _nodata(array):
    """The value of the array's cells that hold no data, or None."""
    rio = _rio(array)
    if rio is not None:
        value = rio.nodata
    elif "_FillValue" in array.encoding:
        value = None  # decoded: the cells without data are NaN already
    else:
        attrs = array.attrs
        value = next(
            (attrs[name] for name in ("_FillValue", "missing_value", "fill_value", "nodata")
             if name in attrs),
            None,
        )
    if value is None or np.isnan(value):
        return None  # NaN is no data everywhere
    return float(value)


def _scale(array):
    """(scale, offset) of values stored undecoded (CF's scale_factor and add_offset in the
    attributes), or None for values that are what they say."""
    scale = float(array.attrs.get("scale_factor", 1.0))
    offset = float(array.attrs.get("add_offset", 0.0))
    return None if (scale, offset) == (1.0, 0.0) else (scale, offset)


def _cells(values, nodata, scale):
    """A slice's values, scaled as a raster's band is read (no data judged on the stored value),
    and its cells equal to the no-data value (or None)."""
    if values.dtype.kind not in "biuf":
        return values, None  # refused by the module, with its words
    mask = None if nodata is None else values == nodata
    if scale is not None:
        values = values.astype(np.float64) * scale[0] + scale[1]
    return values, mask


def _no_data(values, mask):
    """Cells without data (NaN or masked), or None when every cell holds one."""
    cells = np.isnan(values) if values.dtype.kind == "f" else np.zeros(values.shape, bool)
    if mask is not None:
        cells |= mask
    return cells if cells.any() else None


def _heights_facts(heights):
    """(band, zmin, zmax, sea level) of heights made from elevations, from the items the slice
    carries; None where they do not say."""
    items = dict(heights.attrs)
    for name in HEIGHTS_ITEMS:
        if name in heights.coords and heights.coords[name].ndim == 0:
            items[name] = heights.coords[name].values.item()
    if items.get("plumefield_heights") != "elevation":
        return None
    try:
        low, high = str(items["plumefield_elevation_range"]).split(":")
        band = items.get("plumefield_band")
        sea_level = items.get("plumefield_sea_level")
        return (
            None if band is None else int(band),
            float(low),
            float(high),
            None if sea_level is None else float(sea_level),
        )
    except (KeyError, ValueError):
        return None


def _band(slice_):
    """The band a slice holds, where its coordinate "band" says (as rioxarray's does)."""
    band = slice_.coords.get("band")
    if band is None or band.ndim != 0 or band.dtype.kind not in "iu":
        return None
    return int(band)


def _with_slice(error, slices, index):
    """The error, noted with the slice it came from when there are several."""
    if slices.extra and hasattr(error, "add_note"):
        error.add_note(f"in the DataArray's slice {slices.where(index)}")
    return error


def _result(slices, planes, records, any_no_data, passes=None):
    """The DataArray of the slices' results: the input's dims, coords and attrs, with the record
    in the attrs (an item that differs between slices as a coordinate over the other dims).

    planes: each slice's result, (H, W), or (passes, H, W) with passes given; records: each
    slice's record, or a list of them, one a pass."""
    xarray = sys.modules["xarray"]
    array = slices.array
    leading = () if passes is None else ("passes",)
    if len(planes) == 1:  # handed over as it is, as a numpy result is
        data = slices.turned_back(planes[0])
        data = np.expand_dims(data, tuple(range(len(slices.extra))))
    else:
        # Each slice in the Fortran order its result comes in, so that it is copied as it lies.
        shape = planes[0].shape
        data = np.empty(slices.shape + shape[:-2] + shape[:-3:-1]).swapaxes(-1, -2)
        for index, plane in zip(np.ndindex(*slices.shape), planes):
            data[index] = slices.turned_back(plane)
    # In the layout computed: the extra dims, the passes, then y and x.
    dims = slices.extra + leading + slices.arranged.dims[-2:]

    # Every slice's (and pass's) record, by item, over the extra dims and the passes.
    record_shape = slices.shape + (() if passes is None else (passes,))
    record_dims = slices.extra + leading
    by_name = {}
    for index, record in zip(np.ndindex(*slices.shape), records):
        by_pass = [((), record)] if passes is None else [((at,), r) for at, r in enumerate(record)]
        for at_pass, items in by_pass:
            for name, value in items:
                cells = by_name.setdefault(name, np.full(record_shape, "", dtype=object))
                cells[index + at_pass] = value

    attrs = {
        name: value
        for name, value in array.attrs.items()
        if name not in _VALUE_ATTRIBUTES and name != "software" and name not in by_name
        and not str(name).startswith("plumefield_")
    }
    coords = {
        name: coord
        for name, coord in array.coords.items()
        if name not in by_name and not str(name).startswith("plumefield_")
    }
    if passes is not None:
        coords["passes"] = np.arange(1, passes + 1)
    for name, cells in by_name.items():
        first = cells.flat[0] if cells.size else ""
        if all(cell == first for cell in cells.flat):
            attrs[name] = first
        else:
            coords[name] = (record_dims, cells.astype(str))
    if any_no_data:
        attrs["_FillValue"] = np.nan  # as rioxarray's rio.write_nodata(np.nan) leaves it

    result = xarray.DataArray(data, dims=dims, coords=coords, attrs=attrs, name=array.name)
    result = result.transpose(*leading, *array.dims)
    if "grid_mapping" in array.encoding:  # where rioxarray finds the CRS
        result.encoding["grid_mapping"] = array.encoding["grid_mapping"]
    return result


def field(field_of_array, heights, passes, each, precision, threads, wind=((135.0,), (1.0,))):
    slices = _Slices(heights)
    nodata, scale = _nodata(heights), _scale(heights)
    planes, records, any_no_data = [], [], False
    for index, values in slices:
        values, mask = _cells(values, nodata, scale)
        try:
            plane = field_of_array(
                values if mask is None else np.ma.masked_array(values, mask),
                passes,
                each=each,
                precision=precision,
                threads=threads,
            )
        except ValueError as error:
            raise _with_slice(error, slices, index)
        no_data = _no_data(values, mask)
        if no_data is not None:
            plane[..., no_data] = np.nan
            any_no_data = True
        facts = _heights_facts(slices.at(index))
        if each:
            record = [
                _plumefield.record(plane[at], at + 1, precision, facts, *wind)
                for at in range(plane.shape[0])
            ]
        else:
            record = _plumefield.record(plane, passes, precision, facts, *wind)
        planes.append(plane)
        records.append(record)
    return _result(slices, planes, records, any_no_data, passes if each else None)


def heights_from_elevation(heights_of_array, z, sea_level, range, nodata):
    slices = _Slices(z)
    nodata = _nodata(z) if nodata is None else float(nodata)
    scale = _scale(z)
    planes, records, any_no_data = [], [], False
    for index, values in slices:
        if scale is None:  # the module compares the cells with the no-data value itself
            mask = None
        else:
            values, mask = _cells(values, nodata, scale)
        try:
            heights = heights_of_array(
                values if mask is None else np.ma.masked_array(values, mask),
                sea_level=sea_level,
                range=range,
                nodata=nodata if mask is None else None,
            )
        except ValueError as error:
            raise _with_slice(error, slices, index)
        valid = ~np.isnan(heights)
        any_no_data |= not valid.all()
        if range is not None:
            zmin, zmax = range
        elif valid.any():
            cells = values[valid]
            zmin, zmax = float(cells.min()), float(cells.max())
        else:
            zmin = zmax = None  # no cells at all
        record = []
        if zmin is not None:
            facts = (_band(slices.at(index)), zmin, zmax, sea_level)
            items = _plumefield.record(np.zeros((1, 1)), 0, "double", facts)
            record = [(name, value) for name, value in items if name in HEIGHTS_ITEMS]
        planes.append(heights)
        records.append(record)
    return _result(slices, planes, records, any_no_data)
