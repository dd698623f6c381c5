"""plumefield: the multi-scale plume field of a height map, on numpy arrays.

Arrays are as numpy holds rasters: shape (H, W), row 0 at the top, any dtype that holds numbers
(bool, integers, floats), any strides. Results are new arrays in Fortran (column-major) order,
the order the field is computed in, handed over without a copy; np.ascontiguousarray gives
row-major order where it is needed. The passes are the renderer's
(plumefield-render), run the same way with the figures the build measured on this machine, so
``field(heights, 9)`` equals the float output of ``plumefield-render --passes 9`` on the same map.

    >>> import numpy as np, plumefield
    >>> z = np.random.default_rng(1).normal(size=(300, 400)).cumsum(axis=0)
    >>> heights = plumefield.heights_from_elevation(z, sea_level=0.0)
    >>> plumefield.field(heights, 9).shape
    (300, 400)

field and heights_from_elevation also take an xarray DataArray, such as a raster opened with
rioxarray, and then give one: the same dims, coords (the spatial_ref coordinate, so rio.crs, among
them) and attrs, no data where the raster has none, and the renderer's record of the run in the
attrs, so that ``field(heights, 9).rio.to_raster("field.tif")`` writes the GeoTIFF of
``plumefield-render --passes 9 --depth float``. xarray and rioxarray are optional: the module
never imports xarray itself, and numpy arrays need neither.

    import rioxarray
    dem = rioxarray.open_rasterio("coast.tif")  # (band, y, x), with its CRS and no-data value
    field = plumefield.field(plumefield.heights_from_elevation(dem, sea_level=0), 9)
    field.rio.to_raster("field.tif")  # placed where the DEM lies, with the run's record

The computation releases the GIL, so other threads of the program run beside it. Ctrl-C stops a
call with KeyboardInterrupt between two steps of its run: after the pass under way (each=True, or
a pass run on its own), or for passes whose sum alone is wanted after the transforms under way.
Measured on an 8-core machine, Ctrl-C was answered within 0.02 s on a field of 512 x 512, 0.2 s
on 2048 x 2048 and 1.2 s on 4096 x 4096; a field's memory is all freed when it stops.

render() runs the renderer itself on maps by path (rasters GDAL reads, pictures), with its
options as keywords, its outputs and their records, a progress callback that can stop it
(Cancelled), and the same refusals as exceptions:

    >>> record = plumefield.render("dem.tif", "field.tif", passes=9, depth="float")
"""
import operator as _operator
import os as _os

import numpy as _np

from . import _plumefield, _xarray
from ._render import Cancelled, render

__version__ = _plumefield.__version__
__all__ = [
    "field",
    "heights_from_picture",
    "heights_from_elevation",
    "to_grey",
    "render",
    "Cancelled",
    "__version__",
]

# Passes past the 80th add nothing to any field (their kernel's centre leaves the 64-bit column
# numbers), so a larger count is that count: any number of passes is taken.
_MOST_PASSES = 1 << 62


def _data_and_mask(values):
    """A masked array's data and mask (True where masked); anything else and None."""
    if isinstance(values, _np.ma.MaskedArray):
        mask = _np.ma.getmask(values)
        return _np.ma.getdata(values), (None if mask is _np.ma.nomask else mask)
    return values, None


def field(heights, passes=1, *, each=False, precision="double", threads=None):
    """The field of passes 0 ... passes - 1 over reshaped heights.

    heights: (H, W) array of heights from -1 to +1 (see heights_from_picture and
        heights_from_elevation); positive cells send their plume toward the lower right, negative
        ones toward the upper left, with weight 1.5 |h| and |h|. NaN cells (and the masked cells
        of a numpy masked array) add nothing.
    passes: how many passes, from 0; each kernel is 1.75 times wider, twice as long and 2/7 as
        strong as the one before. Past the 80th a pass adds nothing, so any count is taken.
    each: False for the accumulator after the last pass, shape (H, W); True for the accumulator
        after every pass, shape (passes, H, W).
    precision: "double" or "single", the arithmetic of the transforms (the heights and the
        accumulator are 64-bit either way).
    threads: threads for the transforms and the loops around them; None for the renderer's
        default (every core).

    Returns a new float64 array. The form of each pass (direct sums, a transform, or summed into
    one transform with the others) is chosen as the renderer chooses it, from what each costs on
    this machine, and the result equals the renderer's float output on the same heights.

    Raises ValueError for an array that is not 2-D, passes below 0, a precision or thread count
    it does not know, or heights whose field passes the largest double (heights of any finite
    size short of that give their field); TypeError for an array of anything but numbers; MemoryError for a
    field this machine cannot hold (refused before any work, with what it would need);
    KeyboardInterrupt when Ctrl-C stops the run.

    heights may also be an xarray DataArray (one made by heights_from_elevation, or any other);
    the result is then a float64 DataArray with the same dims, coords and attrs (with each=True a
    first dim "passes" is added, its coordinate 1 ... passes: sel(passes=k) holds passes 0 ...
    k - 1). Its spatial dims are rioxarray's rio.y_dim and rio.x_dim, else the dims named y and x,
    lat and lon, or latitude and longitude; a DataArray without two of them is a ValueError.
    Rows are taken north to south and columns west to east, as rasters are stored: where the
    y coordinate ascends (or x descends) the array is turned for the passes and the result
    turned back onto the array's own coordinates. Other dims (band, time) are looped over, a
    2-D slice at a time. Cells equal to the no-data value (rioxarray's rio.nodata, else the
    _FillValue attribute) or NaN add nothing and are NaN in the result, whose _FillValue is then
    NaN. Values stored with CF's scale_factor and add_offset attributes are scaled first.
    The attrs hold the renderer's record of the run, as the strings it writes into its outputs:
    software, plumefield_passes, plumefield_field_size, the heights' items that
    heights_from_elevation gave (plumefield_heights, plumefield_band,
    plumefield_elevation_range, plumefield_sea_level), plumefield_edges, plumefield_precision,
    plumefield_depth ("float"), plumefield_low and plumefield_high; an item that differs between
    slices (or passes) is a coordinate over the other dims instead. Attributes that describe
    the input's values (units, long_name, standard_name, scale_factor, add_offset, _FillValue,
    valid_range and the like) are not carried, nor its encoding but for its grid_mapping. So
    ``result.rio.to_raster("field.tif")`` writes what ``plumefield-render --depth float`` writes
    for the same DEM and options: the same values (at float32, the renderer's sample type), CRS,
    transform, no data and record.

    A DataArray backed by dask is computed, one 2-D slice at a time: a field needs every cell of
    its slice at once, and its result is held in memory. plumefield.render reads and writes by
    path, so a raster need not be loaded into Python as well; its passes still hold the whole
    field, and a field this machine cannot hold is refused with MemoryError before any work.
    """
    passes = _operator.index(passes)
    if passes < 0:
        raise ValueError(f"passes must be 0 or more, not {passes}")
    if threads is None:
        threads = _plumefield.default_threads
    threads = _operator.index(threads)
    if not 1 <= threads <= 1024:
        raise ValueError(f"threads must be from 1 to 1024, not {threads}")
    passes, each, precision = min(passes, _MOST_PASSES), bool(each), str(precision)
    if _xarray.is_data_array(heights):
        return _xarray.field(_field_of_array, heights, passes, each, precision, threads)
    return _field_of_array(heights, passes, each=each, precision=precision, threads=threads)


def _field_of_array(heights, passes, *, each, precision, threads):
    data, mask = _data_and_mask(heights)
    return _plumefield.field(data, mask, passes, each, precision, threads)


def heights_from_picture(path):
    """The heights of a picture, as the renderer reads a picture map (--heights blue).

    path: a PNG, JPEG, BMP or TGA file (str or os.PathLike), read whole.

    The blue channel of every pixel after the mask rule (in a picture without alpha a pure-black
    pixel takes the mean colour of its non-black neighbours), reshaped: level k becomes
    2 (k / 255)^1.99 - 1, so levels up to 179 are sea (negative) and 180 and above land.

    Returns a new float64 array (H, W). Raises OSError with the loader's reason when the file
    cannot be used (missing, unreadable, not a picture, damaged, too large).
    """
    return _plumefield.heights_from_picture(_os.fsdecode(_os.fspath(path)))


def heights_from_elevation(z, *, sea_level=None, range=None, nodata=None):
    """Elevations to heights by the renderer's rules (--heights elevation).

    z: (H, W) array of elevations, any numeric dtype. No data: cells equal to nodata, NaN,
        infinite cells, and the masked cells of a numpy masked array (rasterio's
        read(masked=True)).
    sea_level: None, or an elevation Z: cells above Z are land (positive heights), below it sea
        (negative), Z itself exactly 0.
    range: None for the lowest and highest valid cell, or (low, high): the elevations that become
        levels 0 and 1, the levels clamped into [0, 1].
    nodata: None, or the value that marks cells without data (a raster's no-data value).

    A cell's level v is (z - zmin) / (zmax - zmin) (0 where zmax = zmin); with a sea level it
    rises linearly from 0 at zmin to v0 at Z and from v0 to 1 at zmax, v0 = 0.5^(1/1.99) being
    the level whose height is 0. The height is 2 v^1.99 - 1.

    Returns a new float64 array (H, W), NaN where there is no data. Raises ValueError when no
    cell holds a value, or for a range or sea level that is not finite (or low not below high).

    z may also be an xarray DataArray, such as rioxarray.open_rasterio(path) (masked or not,
    decoded or not, dask-backed or not); the result is then a DataArray of heights laid out as
    field describes (the same dims, coords and attrs, any orientation, other dims slice by slice,
    dask computed). No data: nodata if given, else rioxarray's rio.nodata, else the _FillValue
    attribute, compared with the stored values; values stored with CF's scale_factor and
    add_offset attributes are scaled before they become levels, as the renderer reads a band.
    The attrs hold the renderer's record of the heights: plumefield_heights ("elevation"),
    plumefield_elevation_range (zmin:zmax), plumefield_sea_level, and plumefield_band where the
    slice has a whole-number "band" coordinate (as rioxarray gives); field carries them on
    into the field's record. _FillValue is NaN where a cell holds no data.
    """
    if range is not None:
        low, high = range
        range = (float(low), float(high))
    if sea_level is not None:
        sea_level = float(sea_level)
    if _xarray.is_data_array(z):
        return _xarray.heights_from_elevation(_heights_of_array, z, sea_level, range, nodata)
    return _heights_of_array(z, sea_level=sea_level, range=range, nodata=nodata)


def _heights_of_array(z, *, sea_level, range, nodata=None):
    data, mask = _data_and_mask(z)
    return _plumefield.heights_from_elevation(
        data,
        mask,
        sea_level,
        range,
        None if nodata is None else float(nodata),
    )


def to_grey(field, depth=8):
    """A field as the renderer's grey pictures show it: uint8 (depth 8) or uint16 (depth 16).

    The range from min(0, lowest) to max(0, highest) over the cells that hold a value is
    stretched onto 0 ... 255 (0 ... 65535), each level truncated toward zero. NaN cells are no
    data, as in the renderer's pictures of a raster with no-data cells: left out of the range,
    and level 0 (the renderer makes them transparent). An array of one value everywhere is 0.

    Returns a new (H, W) array, equal to the grey levels of plumefield-render's PNG (--depth 8 or
    16) of the same field.
    """
    depth = _operator.index(depth)
    if depth not in (8, 16):
        raise ValueError(f"depth is 8 or 16, not {depth}")
    data, mask = _data_and_mask(field)
    if mask is not None:
        data = _np.where(mask, _np.nan, data)
    return _plumefield.to_grey(data, depth)
