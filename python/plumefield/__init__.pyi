import os
from typing import Callable, Dict, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt
import xarray as xr  # only for the DataArray forms: the module itself never imports it

__version__: str

@overload
def field(
    heights: xr.DataArray,
    passes: int = 1,
    *,
    each: bool = False,
    precision: Literal["double", "single"] = "double",
    threads: Optional[int] = None,
    plan: Optional[Literal["measure", "estimate"]] = None,
) -> xr.DataArray:
    """The field of a DataArray of heights: its dims, coords and attrs, the run's record in the
    attrs, NaN where it holds no data; with each=True a first dim "passes" (1 ... passes)."""

@overload
def field(
    heights: npt.ArrayLike,
    passes: int = 1,
    *,
    each: bool = False,
    precision: Literal["double", "single"] = "double",
    threads: Optional[int] = None,
    plan: Optional[Literal["measure", "estimate"]] = None,
) -> npt.NDArray[np.float64]:
    """The field of passes 0 ... passes - 1: (H, W), or (passes, H, W) with each=True."""

def heights_from_picture(path: Union[str, bytes, "os.PathLike[str]"]) -> npt.NDArray[np.float64]:
    """The reshaped heights of a picture's blue channel, (H, W), as the renderer reads it."""

@overload
def heights_from_elevation(
    z: xr.DataArray,
    *,
    sea_level: Optional[float] = None,
    range: Optional[Tuple[float, float]] = None,
    nodata: Optional[float] = None,
) -> xr.DataArray:
    """The heights of a DataArray of elevations (no data from rio.nodata or _FillValue), its
    dims, coords and attrs, with the heights' record in the attrs."""

@overload
def heights_from_elevation(
    z: npt.ArrayLike,
    *,
    sea_level: Optional[float] = None,
    range: Optional[Tuple[float, float]] = None,
    nodata: Optional[float] = None,
) -> npt.NDArray[np.float64]:
    """Elevations to heights by the renderer's rules, NaN where there is no data."""

def to_grey(field: npt.ArrayLike, depth: Literal[8, 16] = 8) -> npt.NDArray[np.unsignedinteger]:
    """The renderer's grey levels of a field: uint8 for depth 8, uint16 for depth 16."""

_Path = Union[str, bytes, "os.PathLike[str]"]
_Progress = Callable[[float, str], Optional[bool]]

class Cancelled(Exception):
    """A run of render() stopped by its progress callback."""

def render(
    map: Union[_Path, Sequence[_Path]],
    output: Optional[_Path] = None,
    *,
    progress: Optional[_Progress] = None,
    passes: Optional[int] = None,
    size: Union[int, Literal["full"], None] = None,
    depth: Union[Literal[8, 16, "8", "16", "float"], None] = None,
    colour: Optional[bool] = None,
    output_format: Optional[Literal["GTiff", "COG"]] = None,
    creation_options: Union[
        Dict[str, Union[str, int, float, bool]], Sequence[str], None
    ] = None,
    dst_nodata: Optional[int] = None,
    heights: Optional[Literal["blue", "elevation"]] = None,
    band: Optional[int] = None,
    range: Optional[Tuple[float, float]] = None,
    sea_level: Optional[float] = None,
    each: Optional[bool] = None,
    edges: Optional[Literal["truncate", "drop"]] = None,
    precision: Optional[Literal["double", "single"]] = None,
    threads: Optional[int] = None,
    plan: Optional[Literal["measure", "estimate"]] = None,
    block: Union[int, str, None] = None,
    out_dir: Optional[_Path] = None,
) -> Union[Dict[str, str], List[Dict[str, str]]]:
    """Runs the renderer on a map (its output's record) or on maps (every output's record, also
    with each=True)."""
