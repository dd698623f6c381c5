"""plumefield.render: the renderer's run by path, against the renderer itself."""
import subprocess
import sys
import threading

import numpy as np
import pytest
import rasterio
from conftest import read_band, render, write_dem, write_picture

import plumefield


def dem(tmp_path, rng, shape=(61, 47)):
    z = (rng.normal(size=shape).cumsum(axis=1) * 40).astype(np.int16)
    z[3:6, 10:14] = -32768
    return write_dem(tmp_path / "dem.tif", z, nodata=-32768)


def tags(path):
    with rasterio.open(path) as raster:
        return {k: v for k, v in raster.tags().items() if k.startswith(("plumefield_", "software"))}


@pytest.mark.parametrize(
    "keywords, options, name",
    [
        ({"passes": 9, "depth": "float"}, ["--passes", "9", "--depth", "float"], "field.tif"),
        ({"passes": 6, "depth": 16, "sea_level": 0.0}, ["--passes", "6", "--depth", "16",
                                                        "--sea-level", "0"], "field.png"),
        ({"passes": 4, "colour": True, "range": (-50, 300), "edges": "drop"},
         ["--passes", "4", "--colour", "--range", "-50:300", "--edges", "drop"], "field.tif"),
        # GDAL's conventions: creation options as a dict (a bool as YES) or a list of NAME=VALUE.
        ({"passes": 5, "creation_options": {"COMPRESS": "ZSTD", "ZSTD_LEVEL": 9, "TFW": True},
          "dst_nodata": 0},
         ["--passes", "5", "--co", "COMPRESS=ZSTD", "--co", "ZSTD_LEVEL=9", "--co", "TFW=YES",
          "--dst-nodata", "0"], "field.tif"),
        ({"passes": 5, "output_format": "COG", "creation_options": ["LEVEL=6"], "depth": "float"},
         ["--passes", "5", "--of", "COG", "--co", "LEVEL=6", "--depth", "float"], "field.tif"),
        ({"passes": 3, "dst_nodata": 7, "depth": 16},
         ["--passes", "3", "--dst-nodata", "7", "--depth", "16"], "field.png"),
    ],
)
def test_an_output_is_the_renderers_with_its_record(tmp_path, rng, keywords, options, name):
    map_ = dem(tmp_path, rng)
    render(*options, map_, tmp_path / ("cli-" + name))
    record = plumefield.render(map_, tmp_path / name, **keywords)
    assert (tmp_path / name).read_bytes() == (tmp_path / ("cli-" + name)).read_bytes()
    if name.endswith(".tif"):
        assert record == tags(tmp_path / name)
    assert record["plumefield_passes"] == str(keywords["passes"])


@pytest.mark.parametrize("block", [16, "59x20"], ids=["squares", "strips"])
def test_a_field_in_blocks_is_the_whole_field(tmp_path, rng, block):
    map_ = dem(tmp_path, rng, shape=(73, 59))
    whole = plumefield.render(map_, tmp_path / "whole.tif", passes=4, depth=16)
    blocked = plumefield.render(map_, tmp_path / "blocked.tif", passes=4, depth=16, block=block)
    assert blocked == whole
    assert np.array_equal(read_band(tmp_path / "blocked.tif"), read_band(tmp_path / "whole.tif"))
    with pytest.raises(ValueError, match="block"):
        plumefield.render(map_, tmp_path / "each.tif", passes=4, block=16, each=True)


def test_every_pass_and_a_batch_give_their_records_in_order(tmp_path, rng):
    maps = [write_picture(tmp_path / f"m{i}.png", rng.integers(1, 256, (23 + i, 31))) for i in (0, 1)]
    records = plumefield.render(maps, out_dir=tmp_path / "out", passes=3, each=True)
    assert [r["plumefield_field_size"] for r in records] == ["31x23"] * 3 + ["31x24"] * 3
    assert [r["plumefield_passes"] for r in records] == ["1", "2", "3"] * 2
    for i in (0, 1):
        for p in range(3):
            assert (tmp_path / "out" / f"m{i}-{p}.png").exists()
    # Passes past the last that changes the field are not written, and said so.
    with pytest.warns(RuntimeWarning, match="is the last that changes the field"):
        deep = plumefield.render(maps[0], tmp_path / "deep.png", passes=1000, each=True)
    assert 20 < len(deep) < 80


def test_progress_goes_from_reading_to_writing(tmp_path, rng):
    heard = []
    plumefield.render(dem(tmp_path, rng), tmp_path / "f.tif", passes=9, depth="float",
                      progress=lambda share, step: heard.append((share, step)))
    shares = [share for share, _ in heard]
    assert shares == sorted(shares) and shares[-1] == 1.0
    steps = [step for _, step in heard]
    for step in ("reading", "9 passes", "writing"):
        assert step in steps


def test_a_cancel_from_another_thread_leaves_no_output(tmp_path, rng):
    # As a plug-in cancels from its worker thread: through the progress callback, no signal.
    asked = threading.Event()
    outcome = []

    def progress(share, step):
        asked.set()
        return step != "writing"

    def work():
        try:
            plumefield.render(dem(tmp_path, rng, (300, 200)), tmp_path / "f.tif", passes=9,
                              depth="float", progress=progress)
            outcome.append("finished")
        except plumefield.Cancelled:
            outcome.append("cancelled")

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert asked.is_set() and outcome == ["cancelled"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]
    # A stop asked at the last call, once the output is in place, stops nothing.
    record = plumefield.render(dem(tmp_path, rng), tmp_path / "f.tif", passes=3,
                               progress=lambda share, step: share < 1)
    assert record and (tmp_path / "f.tif").exists()
    (tmp_path / "f.tif").unlink()
    # A cloud-optimised GeoTIFF stops in GDAL's copy as well, its overviews half made.
    copying = []

    def stop_in_the_copy(share, step):
        copying.append(share)
        return share < 0.95

    with pytest.raises(plumefield.Cancelled):
        plumefield.render(dem(tmp_path, rng, (700, 600)), tmp_path / "f.tif", passes=3,
                          output_format="COG", progress=stop_in_the_copy)
    assert 0.95 <= copying[-1] < 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]
    # An exception in the callback stops the run too, and is the caller's.
    with pytest.raises(ZeroDivisionError):
        plumefield.render(tmp_path / "dem.tif", tmp_path / "f.tif", progress=lambda s, t: 1 / 0)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]


BAD_RUNS = [
    ({"passes": 0}, ValueError, "passes takes a whole number from 1 to 1000000, not '0'"),
    ({"passes": 2.5}, TypeError, ""),
    ({"depth": 12}, ValueError, "depth is 8, 16 or float, not '12'"),
    ({"colour": True, "depth": 16}, ValueError, "colour writes 8-bit RGB"),
    ({"colour": "yes"}, TypeError, "colour is True or False"),
    ({"range": (5, 1)}, ValueError, "range takes LOW:HIGH"),
    ({"sea_level": float("inf")}, ValueError, "sea_level takes an elevation"),
    ({"heights": "blue", "band": 2}, ValueError, "band, range and sea_level shape elevations"),
    ({"in_place": True}, TypeError, "unexpected keyword argument 'in_place'"),
    ({"output": None}, ValueError, "output is an empty name"),
    ({"output": "f.tif", "creation_options": {"FOO": 1}}, ValueError,
     "creation_options FOO=1: GDAL's GTiff driver has no creation option FOO"),
    ({"output": "f.tif", "creation_options": "COMPRESS=ZSTD"}, TypeError,
     "creation_options is a dict or a list"),
    ({"creation_options": {"ZLEVEL": 3}}, ValueError,
     "creation_options ZLEVEL=3 is a GeoTIFF's creation option, and output f.png is a PNG"),
    ({"output_format": "COG"}, ValueError, "output_format COG writes a GeoTIFF"),
    ({"dst_nodata": 256}, ValueError, "dst_nodata is a level of the output, from 0 to 255"),
]


@pytest.mark.parametrize("keywords, error, words", BAD_RUNS)
def test_bad_usage_is_refused_before_any_work(tmp_path, rng, keywords, error, words):
    keywords = {"output": tmp_path / "f.png", **keywords}
    if isinstance(keywords["output"], str):
        keywords["output"] = tmp_path / keywords["output"]
    with pytest.raises(error, match=words):
        plumefield.render(dem(tmp_path, rng), **keywords)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]


def test_maps_that_cannot_be_used_and_fields_too_large(tmp_path, rng):
    with pytest.raises(OSError, match=f"cannot use {tmp_path}/missing.tif: the file does not exist"):
        plumefield.render(tmp_path / "missing.tif", tmp_path / "f.png")
    with pytest.raises(OSError, match="cannot write .*: its folder .* does not exist"):
        plumefield.render(dem(tmp_path, rng), tmp_path / "no" / "f.png")
    huge = tmp_path / "huge.tif"
    profile = dict(driver="GTiff", width=200000, height=200000, count=1, dtype="int16",
                   tiled=True, sparse_ok=True, crs="EPSG:32632",
                   transform=rasterio.transform.from_origin(500000, 5200000, 30, 30))
    with rasterio.open(huge, "w", **profile):
        pass
    with pytest.raises(MemoryError, match="not enough memory for the 200000×200000 field"):
        plumefield.render(huge, tmp_path / "f.png")
    # A batch writes what it can, then raises for the rest.
    good = write_picture(tmp_path / "good.png", rng.integers(1, 256, (20, 20)))
    with pytest.raises(OSError, match="missing.png: the file does not exist"):
        plumefield.render([tmp_path / "missing.png", good], out_dir=tmp_path / "out")
    assert (tmp_path / "out" / "good.png").exists()


def test_ctrl_c_stops_a_run():
    # In a process of its own, since a KeyboardInterrupt that misses the call would end pytest's.
    script = """
import os, signal, sys, tempfile, threading, numpy as np, plumefield
from PIL import Image
folder = tempfile.mkdtemp()
levels = np.random.default_rng(3).integers(1, 256, (2048, 2048)).astype(np.uint8)
Image.fromarray(levels).save(folder + "/map.png")
def progress(share, step):
    if step == "pass 2 of 60":
        os.kill(os.getpid(), signal.SIGINT)
try:
    plumefield.render(folder + "/map.png", folder + "/f.png", passes=60, each=True, progress=progress)
    print("finished")
except KeyboardInterrupt:
    print("stopped")
print(sorted(name for name in os.listdir(folder) if name.startswith(".plumefield")))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["stopped", "[]"]


@pytest.mark.parametrize(
    "keywords, options",
    [
        ({"direction": "ENE"}, ["--direction", "ENE"]),
        ({"direction": 200.0}, ["--direction", "200"]),
        ({"directions": [0, 90, 215], "weights": [2, 1, 0.5]},
         ["--directions", "0,90,215", "--weights", "2,1,0.5"]),
        ({"directions": "0:360:60"}, ["--directions", "0:360:60"]),
    ],
)
def test_directions_are_the_renderers_from_field_and_render(tmp_path, rng, keywords, options):
    path = dem(tmp_path, rng)
    render("--passes", "8", "--depth", "float", *options, path, tmp_path / "cli.tif")
    plumefield.render(path, tmp_path / "py.tif", passes=8, depth="float", **keywords)
    assert tags(tmp_path / "py.tif") == tags(tmp_path / "cli.tif")
    np.testing.assert_array_equal(read_band(tmp_path / "py.tif"), read_band(tmp_path / "cli.tif"))
    # plumefield.field on the DEM's heights gives what the renderer wrote (at float32).
    with rasterio.open(path) as raster:
        z = np.ma.masked_equal(raster.read(1), raster.nodata)
    if "directions" in keywords and isinstance(keywords["directions"], str):
        field_keywords = {"directions": list(range(0, 360, 60))}
    else:
        field_keywords = keywords
    field = plumefield.field(plumefield.heights_from_elevation(z), 8, **field_keywords)
    cli = read_band(tmp_path / "cli.tif")
    data = ~np.isnan(cli)  # the renderer writes the cells without data as NaN
    np.testing.assert_allclose(field[data], cli[data], rtol=1e-6, atol=1e-6 * np.nanmax(cli))


@pytest.mark.parametrize(
    "keywords",
    [{"direction": "up"}, {"direction": float("inf")}, {"directions": [0, 90], "weights": [1]},
     {"directions": [0, 90], "weights": [0, 0]}, {"directions": [0], "weights": [-1]},
     {"direction": 10, "directions": [0]}, {"weights": [1]}],
)
def test_bad_directions_are_value_errors(keywords):
    with pytest.raises(ValueError):
        plumefield.field(np.ones((5, 7)), 2, **keywords)


def test_a_bad_rose_is_a_value_error_naming_its_line(tmp_path, rng):
    (tmp_path / "rose.txt").write_text("0 1\n90 x\n")
    with pytest.raises(ValueError, match="rose.txt line 2"):
        plumefield.render(dem(tmp_path, rng), tmp_path / "o.tif", rose=tmp_path / "rose.txt")
