#!/usr/bin/python3
"""What a DataArray costs beyond a numpy array: heights_from_elevation and field(heights, 9) on
a DEM opened with rioxarray, against the same calls on its numpy array, in one run.

    benchmarks/python_xarray.py [BUILD_DIR]      # BUILD_DIR defaults to build/

The DEMs are tools/make_dem.py's (int16 with voids, 1201 x 1201 and 3601 x 3601). Time: medians
of ROUNDS (default 7) rounds, each timing the numpy calls and the DataArray calls in turn on the
same data (read once into memory; the reading is rioxarray's and not counted); SIDES picks the
sizes (SIDES="1201 3601" by default). Memory: the peak
resident size of a process of its own for each (the DEM read, the heights, the field), and what
it was after reading alone. The module is BUILD_DIR/python/plumefield, the build's own.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "build").resolve()
sys.path.insert(0, str(BUILD / "python"))

import plumefield  # noqa: E402
import rioxarray  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "7"))
PASSES = 9


def numpy_calls(elevations, nodata):
    heights = plumefield.heights_from_elevation(elevations, sea_level=0, nodata=nodata)
    field = plumefield.field(heights, PASSES)
    field[np.isnan(heights)] = np.nan  # what the DataArray's field holds there
    return field


def data_array_calls(dem):
    return plumefield.field(plumefield.heights_from_elevation(dem, sea_level=0), PASSES)


class InTheModule:
    """Seconds spent inside the extension's heights and field, which both kinds of call share:
    what a DataArray call takes beyond them is its own work, less shaken by a busy machine than
    the difference of two medians."""

    def __init__(self):
        self.seconds = 0.0
        for name in ("field", "heights_from_elevation"):
            setattr(plumefield._plumefield, name, self.timed(getattr(plumefield._plumefield, name)))

    def timed(self, function):
        def call(*args):
            start = time.perf_counter()
            try:
                return function(*args)
            finally:
                self.seconds += time.perf_counter() - start

        return call


# Run in a process of its own for its peak: prints the peak after reading, then after the calls.
PEAK = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np, plumefield, rioxarray

def peak():  # this process's own (getrusage's counts what the parent held before exec)
    with open("/proc/self/status") as status:
        return next(line.split()[1] for line in status if line.startswith("VmHWM:"))

dem = rioxarray.open_rasterio(sys.argv[2]).load()
elevations, nodata = dem.values[0], dem.rio.nodata
before = peak()
if sys.argv[3] == "numpy":
    heights = plumefield.heights_from_elevation(elevations, sea_level=0, nodata=nodata)
    field = plumefield.field(heights, 9)
    field[np.isnan(heights)] = np.nan
else:
    field = plumefield.field(plumefield.heights_from_elevation(dem, sea_level=0), 9)
print(before, peak())
"""


def peaks(path, kind):
    done = subprocess.run(
        [sys.executable, "-c", PEAK, str(BUILD / "python"), str(path), kind],
        capture_output=True, text=True, check=True,
    )
    return [int(kib) / 1024 for kib in done.stdout.split()]


def measure(side, scratch):
    path = scratch / f"dem{side}.tif"
    subprocess.run([sys.executable, str(HERE.parent / "tools" / "make_dem.py"), str(path),
                    str(side)], check=True, stdout=subprocess.DEVNULL)
    dem = rioxarray.open_rasterio(path).load()
    elevations, nodata = dem.values[0], dem.rio.nodata
    same = np.array_equal(numpy_calls(elevations, nodata), data_array_calls(dem).values[0],
                          equal_nan=True)
    with_numpy, with_data_array, own = [], [], []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        numpy_calls(elevations, nodata)
        with_numpy.append(time.perf_counter() - start)
        MODULE.seconds = 0.0
        start = time.perf_counter()
        data_array_calls(dem)
        with_data_array.append(time.perf_counter() - start)
        own.append(with_data_array[-1] - MODULE.seconds)
    a, b, c = (float(np.median(seconds)) for seconds in (with_numpy, with_data_array, own))
    print(f"{side}²: numpy {a * 1e3:.1f} ms, DataArray {b * 1e3:.1f} ms: {b / a:.3f}× "
          f"(same field: {same}); the DataArray's own work {c * 1e3:.1f} ms, {c / a:.3f}× "
          "the numpy calls")
    (read_n, peak_n), (read_d, peak_d) = peaks(path, "numpy"), peaks(path, "data array")
    cells = side * side
    print(f"      peak: numpy {peak_n:.0f} MiB, DataArray {peak_d:.0f} MiB "
          f"({(peak_d - peak_n) * 2**20 / cells:+.1f} bytes a cell; read: {read_n:.0f} and "
          f"{read_d:.0f} MiB)")


MODULE = InTheModule()


def main():
    print(f"heights_from_elevation(sea_level=0) and field({PASSES}), medians of {ROUNDS}; "
          f"load {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as scratch:
        for side in map(int, os.environ.get("SIDES", "1201 3601").split()):
            measure(side, Path(scratch))


if __name__ == "__main__":
    main()
