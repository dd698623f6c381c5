#!/usr/bin/python3
"""The Python module's field against the renderer and against scipy, side by side in one run;
every figure is a median, and each is measured in turn with its reference.

    benchmarks/python_field.py [BUILD_DIR]      # BUILD_DIR defaults to build/

1. plumefield.field(heights, 9) on maps of 512 x 512 (the default map) and 2048 x 2048
   (tools/make_map.py), against the same passes on the same heights run as the renderer runs
   them, without its reading and writing (BUILD_DIR/benchmarks/render_passes, built with
   -DPLUMEFIELD_BUILD_BENCHMARKS=ON), and against the whole plumefield-render process on the map
   (reading it, the passes, a float TIFF out).
2. Per pass, against what a Python user writes instead: the same two convolutions a pass with
   scipy.signal.fftconvolve (benchmarks/scipy_render.py's run_passes) at 512, 2048 and 4096,
   with the module's passes summed (each=False) and one at a time (each=True).

The module is BUILD_DIR/python/plumefield, the build's own, whatever is installed. ROUNDS
(default 5) sets how many times each measure of part 1 is taken in turn with its reference (60
calls a round at 512², 8 at 2048²); PARTS picks some of the parts (PARTS=1 or PARTS=2).
"""
import os
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "build").resolve()
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(HERE))

import plumefield  # noqa: E402
import rasterio  # noqa: E402
from rasterio.errors import NotGeoreferencedWarning  # noqa: E402
from scipy_render import run_passes  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))
warnings.filterwarnings("ignore", category=NotGeoreferencedWarning)  # pictures are placed nowhere
PASSES = 9


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def median(values):
    return float(np.median(values))


def map_of_side(side, scratch):
    if side == 512:
        return HERE.parent / "assets" / "map.png"
    path = scratch / f"map{side}.png"
    if not path.exists():
        subprocess.run(
            [sys.executable, str(HERE.parent / "tools" / "make_map.py"), str(path)]
            + [str(side)] * 3,
            check=True,
            stdout=subprocess.DEVNULL,
        )
    return path


def against_the_renderer(side, scratch):
    picture = map_of_side(side, scratch)
    heights = plumefield.heights_from_picture(picture)
    out = scratch / "field.tif"
    render = [str(BUILD / "plumefield-render"), "--passes", str(PASSES), "--depth", "float"]
    subprocess.run(render + [str(picture), str(out)], check=True)
    with rasterio.open(out) as raster:
        same = np.array_equal(raster.read(1), plumefield.field(heights, PASSES).astype(np.float32))
    runs = 60 if side < 2048 else 8  # a round of each, in turn
    module, passes, process = [], [], []
    for _ in range(ROUNDS):
        # The renderer's passes: its first two runs plan the transforms and sum the kernels,
        # which the module did in the call above.
        done = subprocess.run(
            [str(BUILD / "benchmarks" / "render_passes"), str(picture), str(PASSES), str(runs + 2)],
            check=True,
            capture_output=True,
            text=True,
        )
        passes += [float(t) for t in done.stdout.split()[2:]]
        module += [seconds(lambda: plumefield.field(heights, PASSES)) for _ in range(runs)]
        whole_run = render + [str(picture), str(out)]
        process.append(seconds(lambda: subprocess.run(whole_run, check=True)))
    ours, theirs, whole = median(module), median(passes), median(process)
    print(
        f"{side}², {PASSES} passes: plumefield.field {ours * 1e3:8.1f} ms, the renderer's passes "
        f"{theirs * 1e3:8.1f} ms: {ours / theirs:.3f}x; the whole plumefield-render process "
        f"{whole * 1e3:8.1f} ms: {ours / whole:.2f}x (same field as the renderer's: "
        f"{'yes' if same else 'NO'})",
        flush=True,
    )


def against_scipy(side, scratch):
    heights = plumefield.heights_from_picture(map_of_side(side, scratch))
    passes = 9 if side < 2048 else 4 if side < 4096 else 2  # scipy takes a minute a pass at 4096²
    runs = 3 if side < 2048 else 1
    plumefield.field(heights, passes)  # plans and the kernels' sum, as a session's first call
    summed, each, theirs = [], [], []
    for _ in range(runs):
        summed += [seconds(lambda: plumefield.field(heights, passes)) for _ in range(3)]
        each.append(seconds(lambda: plumefield.field(heights, passes, each=True)))
        model = []
        theirs.append(seconds(lambda: model.append(run_passes(heights.T, passes))))
    field = plumefield.field(heights, passes)
    error = np.abs(field - model[0].T).max() / np.abs(field).max()
    ours, one_by_one = median(summed) / passes, median(each) / passes
    scipy = median(theirs) / passes
    print(
        f"per pass {side}² ({passes} passes): plumefield.field {ours * 1e3:8.1f} ms summed, "
        f"{one_by_one * 1e3:8.1f} ms each=True; scipy fftconvolve {scipy * 1e3:9.1f} ms: "
        f"{scipy / ours:.0f}x and {scipy / one_by_one:.0f}x (largest difference {error:.1e} "
        "of the maximum)",
        flush=True,
    )


def main():
    with tempfile.TemporaryDirectory() as folder:
        scratch = Path(folder)
        parts = os.environ.get("PARTS", "1 2").split()
        for side in (512, 2048) if "1" in parts else ():
            against_the_renderer(side, scratch)
        for side in (512, 2048, 4096) if "2" in parts else ():
            against_scipy(side, scratch)


if __name__ == "__main__":
    main()
