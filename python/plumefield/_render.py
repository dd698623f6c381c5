"""plumefield.render: a run of the renderer (plumefield-render) on maps by path."""
import operator as _operator
import os as _os
import warnings as _warnings

from . import _plumefield


class Cancelled(Exception):
    """A run of render() stopped by its progress callback (which returned False)."""


def _flag(keyword, value):
    if not isinstance(value, bool):
        raise TypeError(f"{keyword} is True or False, not {value!r}")
    return "" if value else None


def _count(keyword, value):
    if isinstance(value, bool):
        raise TypeError(f"{keyword} takes a whole number, not {value!r}")
    return str(_operator.index(value))


def _number(keyword, value):
    if isinstance(value, (bool, str, bytes)):
        raise TypeError(f"{keyword} takes a number, not {value!r}")
    return repr(float(value))


def _choice(keyword, value):
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise TypeError(f"{keyword} takes a word, not {value!r}")
    return str(value)


def _range(keyword, value):
    try:
        low, high = value
    except (TypeError, ValueError):
        raise TypeError(f"{keyword} is (low, high), not {value!r}") from None
    return f"{_number(keyword, low)}:{_number(keyword, high)}"


def _text(keyword, value):
    return _os.fsdecode(_os.fspath(value))


def _count_or_word(keyword, value):
    return value if isinstance(value, str) else _count(keyword, value)


def _option_value(keyword, name, value):
    if isinstance(value, bool):
        return "YES" if value else "NO"
    if isinstance(value, (str, int, float)):
        return str(value)
    raise TypeError(f"{keyword}: the value of {name} is a str, a number or a bool, not {value!r}")


def _name_values(keyword, value):
    """GDAL's creation options: {"COMPRESS": "ZSTD", "ZSTD_LEVEL": 9, "TILED": True} or
    ["COMPRESS=ZSTD", "ZSTD_LEVEL=9"], each NAME=VALUE as the command line's --co takes it."""
    if isinstance(value, dict):
        return [f"{name}={_option_value(keyword, name, v)}" for name, v in value.items()]
    if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
        return list(value)
    raise TypeError(
        f"{keyword} is a dict or a list of 'NAME=VALUE' strings, not {value!r}"
    )


def _bearing(keyword, value):
    if isinstance(value, str):
        return value
    return _number(keyword, value)


def _numbers(keyword, value):
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{keyword} is a list of numbers, not {value!r}")
    try:
        values = list(value)
    except TypeError:
        raise TypeError(f"{keyword} is a list of numbers, not {value!r}") from None
    if not values:
        raise ValueError(f"{keyword} holds no number")
    return ",".join(_number(keyword, v) for v in values)


def _bearings(keyword, value):
    """directions: a list of bearings (numbers or compass points), or "FROM:TO:STEP"."""
    if isinstance(value, str):
        return value
    try:
        values = list(value)
    except TypeError:
        raise TypeError(f"{keyword} is a list of bearings or 'FROM:TO:STEP', not {value!r}") from None
    if not values:
        raise ValueError(f"{keyword} holds no bearing")
    from . import _bearing as bearing_of

    return ",".join(repr(bearing_of(v, keyword)) for v in values)


# How each kind of option in the renderer's table is given as a keyword: its value as the command
# line writes it (None: not given).
_KINDS = {
    "flag": _flag,
    "count": _count,
    "number": _number,
    "choice": _choice,
    "range": _range,
    "text": _text,
    "count_or_word": _count_or_word,
    "name_values": _name_values,
    "bearing": _bearing,
    "bearings": _bearings,
    "numbers": _numbers,
}
_KEYWORDS = dict(_plumefield.render_keywords())

_FAILURES = {"usage": ValueError, "memory": MemoryError, "unusable": OSError}


def render(map, output=None, *, progress=None, **options):
    """Runs the renderer on a map, or on a list of maps, as plumefield-render does.

    map: the path of a map (str or os.PathLike): a picture (PNG, JPEG, BMP, TGA) or any raster
        GDAL reads; or a list of paths, written into out_dir.
    output: the file to write (.png, or .tif/.tiff for a GeoTIFF); None with out_dir.
    progress: None, or a callable progress(share, step) called after every step of the run with
        the share done (0.0 to 1.0) and what it is doing ("reading", "9 passes", "pass 3 of 9",
        "writing"; "map 2 of 5, ..." for several maps). Returning False stops the run, which then
        raises Cancelled; the output being written is not left behind. It is called on the run's
        own threads, one call at a time, holding the GIL.
    options: the renderer's options, each by its long name with - as _ (see plumefield-render
        --help and the README): passes=9, size="full" or a side, depth=8 / 16 / "float",
        colour=True, heights="blue" or "elevation", band=N, range=(low, high), sea_level=Z,
        each=True, edges="truncate" or "drop", precision="double" or "single", threads=N,
        plan="measure" or "estimate",
        block=N or "WxH" (a raster's field in blocks of N x N or W x H cells into a GeoTIFF; by
        default only where the whole field does not fit in memory), out_dir=DIR. None is the renderer's default.
        GeoTIFF outputs take GDAL's conventions:
        creation_options (--co) a dict {"COMPRESS": "ZSTD", "ZSTD_LEVEL": 9} or a list
        ["COMPRESS=ZSTD", "ZSTD_LEVEL=9"], over the defaults (DEFLATE level 4, 256x256 tiles,
        the samples' predictor), and output_format (--of) "GTiff" or "COG" (cloud-optimised);
        dst_nodata=V (--dst-nodata), for 8- and 16-bit outputs, marks the cells without data
        with level V, the output's no-data value, instead of a mask or alpha.

    Returns the output's record (the name/value pairs the file carries of how it was made) as a
    dict; with each=True or several maps, the list of the records of every output written, in
    order. The GIL is released while the run works; Ctrl-C stops it with KeyboardInterrupt.

    Raises TypeError or ValueError for options the renderer would refuse as bad usage (a
    creation option GDAL's driver does not know or a value it refuses among them), OSError
    with the renderer's line for a map or an output that cannot be used, MemoryError for a field
    this machine cannot hold (before any work), Cancelled when progress stopped the run. With
    several maps, the others are still written before the first failure is raised (every
    failure's line in its message). Notes the renderer prints (passes whose pictures would be the
    same) are warnings.
    """
    single = isinstance(map, (str, bytes, _os.PathLike))
    maps = [map] if single else list(map)
    texts = []
    for keyword, value in options.items():
        kind = _KEYWORDS.get(keyword)
        if kind is None:
            raise TypeError(f"render() got an unexpected keyword argument '{keyword}'")
        if value is None:
            continue
        text = _KINDS[kind](keyword, value)
        if isinstance(text, list):
            texts.extend((keyword, one) for one in text)
        elif text is not None:
            texts.append((keyword, text))
    if progress is not None and not callable(progress):
        raise TypeError("progress is a callable progress(share, step), or None")
    written, notes, failures, stopped = _plumefield.render(
        [_text("map", m) for m in maps],
        None if output is None else _text("output", output),
        texts,
        progress,
    )
    for note in notes:
        _warnings.warn(note, RuntimeWarning, stacklevel=2)
    if stopped:
        raise Cancelled("the run was stopped by its progress callback")
    if failures:
        raise _FAILURES[failures[0][0]]("\n".join(line for _, line in failures))
    records = [record for _, record in written]
    if single and not options.get("each"):
        return records[0]
    return records
