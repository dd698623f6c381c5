import os
from typing import Callable, Dict, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

def field(
    heights: npt.ArrayLike,
    passes: int = 1,
    *,
    each: bool = False,
    precision: Literal["double", "single"] = "double",
    threads: Optional[int] = None,
) -> npt.NDArray[np.float64]:
    """The field of passes 0 ... passes - 1: (H, W), or (passes, H, W) with each=True."""

def heights_from_picture(path: Union[str, bytes, "os.PathLike[str]"]) -> npt.NDArray[np.float64]:
    """The reshaped heights of a picture's blue channel, (H, W), as the renderer reads it."""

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

@overload
def render(
    map: _Path,
    output: Optional[_Path] = None,
    *,
    progress: Optional[_Progress] = None,
    passes: Optional[int] = None,
    size: Union[int, Literal["full"], None] = None,
    depth: Union[Literal[8, 16, "8", "16", "float"], None] = None,
    colour: Optional[bool] = None,
    heights: Optional[Literal["blue", "elevation"]] = None,
    band: Optional[int] = None,
    range: Optional[Tuple[float, float]] = None,
    sea_level: Optional[float] = None,
    each: Literal[False, None] = None,
    edges: Optional[Literal["truncate", "drop"]] = None,
    precision: Optional[Literal["double", "single"]] = None,
    threads: Optional[int] = None,
    out_dir: Optional[_Path] = None,
) -> Dict[str, str]:
    """Runs the renderer on one map: the output's record."""

@overload
def render(
    map: Union[_Path, Sequence[_Path]],
    output: Optional[_Path] = None,
    *,
    progress: Optional[_Progress] = None,
    passes: Optional[int] = None,
    size: Union[int, Literal["full"], None] = None,
    depth: Union[Literal[8, 16, "8", "16", "float"], None] = None,
    colour: Optional[bool] = None,
    heights: Optional[Literal["blue", "elevation"]] = None,
    band: Optional[int] = None,
    range: Optional[Tuple[float, float]] = None,
    sea_level: Optional[float] = None,
    each: Optional[bool] = None,
    edges: Optional[Literal["truncate", "drop"]] = None,
    precision: Optional[Literal["double", "single"]] = None,
    threads: Optional[int] = None,
    out_dir: Optional[_Path] = None,
) -> List[Dict[str, str]]:
    """Runs the renderer on maps (each=True, or a list into out_dir): every output's record."""
