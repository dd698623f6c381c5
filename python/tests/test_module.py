"""The module on its own: arrays as numpy users hold them, against an independent model of the
passes, and what it does with bad input, threads and Ctrl-C."""
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import write_picture
from field_model import direct_field as model_field

import plumefield


def heights_of(rng, shape):
    return rng.uniform(-1, 1, size=shape)


# Arrays the way numpy users come by them: every one must be read cell for cell where it lies.
ARRAYS = {
    "int16": lambda rng: rng.integers(-1, 2, size=(31, 45)).astype(np.int16),
    "uint8": lambda rng: rng.integers(0, 2, size=(31, 45)).astype(np.uint8),
    "bool": lambda rng: rng.random((31, 45)) < 0.3,
    "float32": lambda rng: heights_of(rng, (31, 45)).astype(np.float32),
    "float16": lambda rng: heights_of(rng, (31, 45)).astype(np.float16),
    "longdouble": lambda rng: heights_of(rng, (31, 45)).astype(np.longdouble),
    "big-endian float64": lambda rng: heights_of(rng, (31, 45)).astype(">f8"),
    "Fortran order": lambda rng: np.asfortranarray(heights_of(rng, (31, 45))),
    "strided view": lambda rng: heights_of(rng, (93, 90))[5::3, ::2],
    "reversed view": lambda rng: heights_of(rng, (31, 45))[::-1, ::-1],
    "transposed view": lambda rng: heights_of(rng, (45, 31)).T,
    "with NaN": lambda rng: np.where(rng.random((31, 45)) < 0.2, np.nan, heights_of(rng, (31, 45))),
    "nested lists": lambda rng: heights_of(rng, (7, 9)).tolist(),
}


@pytest.mark.parametrize("name", ARRAYS)
def test_field_of_any_array_is_the_models(rng, name):
    heights = ARRAYS[name](rng)
    field = plumefield.field(heights, 6)
    expected = model_field(heights, 6)
    assert field.shape == expected.shape and field.dtype == np.float64
    assert field.flags.writeable and not np.shares_memory(field, np.asarray(heights))
    np.testing.assert_allclose(field, expected, rtol=0, atol=1e-12 * np.abs(expected).max())


def test_each_threads_and_precision_give_the_same_passes(rng):
    heights = heights_of(rng, (40, 33))
    fields = plumefield.field(heights, 8, each=True)
    assert fields.shape == (8, 40, 33)
    top = np.abs(fields[-1]).max()
    for passes in (1, 4, 8):
        expected = model_field(heights, passes)
        np.testing.assert_allclose(fields[passes - 1], expected, rtol=0, atol=1e-12 * top)
    one_thread = plumefield.field(heights, 8, threads=1)
    np.testing.assert_allclose(one_thread, fields[-1], rtol=0, atol=1e-12 * top)
    # Single-precision transforms keep about seven digits.
    single = plumefield.field(heights, 8, precision="single")
    np.testing.assert_allclose(single, fields[-1], rtol=0, atol=1e-5 * top)


def test_plans_are_measured_once_and_kept_or_estimated_alone(tmp_path):
    # Each in a process of its own, as the cached plans are read once a process.
    script = """
import sys, numpy as np, plumefield
heights = np.random.default_rng(5).uniform(-1, 1, (141, 203))
np.save(sys.argv[1], plumefield.field(heights, 12, plan=sys.argv[2] or None))
"""

    def field_with(cache, plan, **variables):
        out = tmp_path / f"{cache}-{plan}-{len(list(tmp_path.iterdir()))}.npy"
        env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / cache), **variables)
        done = subprocess.run(
            [sys.executable, "-c", script, str(out), plan],
            capture_output=True, text=True, timeout=300, env=env,
        )
        assert done.returncode == 0, done.stderr
        return np.load(out)

    wisdom = tmp_path / "cache" / "plumefield" / "fftw-double.wisdom"
    measured = field_with("cache", "measure")
    kept, inode = wisdom.read_bytes(), wisdom.stat().st_ino
    assert kept.startswith(b"(fftw-3")
    again = field_with("cache", "")  # read back, nothing measured: the file is not replaced
    assert wisdom.read_bytes() == kept and wisdom.stat().st_ino == inode
    np.testing.assert_array_equal(again, measured)
    estimated = field_with("none", "estimate")
    by_variable = field_with("none", "", PLUMEFIELD_PLAN="estimate")
    assert not (tmp_path / "none").exists()
    np.testing.assert_array_equal(by_variable, estimated)
    top = np.abs(measured).max()
    np.testing.assert_allclose(estimated, measured, rtol=0, atol=1e-12 * top)
    np.testing.assert_array_equal(estimated == 0, measured == 0)


def test_a_plan_it_does_not_know_is_a_value_error(monkeypatch):
    with pytest.raises(ValueError, match="plan is measure or estimate, not 'often'"):
        plumefield.field(np.ones((5, 5)), 2, plan="often")
    monkeypatch.setenv("PLUMEFIELD_PLAN", "often")
    with pytest.raises(ValueError, match="PLUMEFIELD_PLAN is measure or estimate, not 'often'"):
        plumefield.field(np.ones((5, 5)), 2)
    with pytest.raises(ValueError, match="PLUMEFIELD_PLAN"):
        plumefield.render("none.png", "out.png")


def test_the_input_is_left_as_it_was(rng):
    heights = heights_of(rng, (20, 30))
    kept = heights.copy()
    heights_view = heights[:, ::2]
    plumefield.field(heights_view, 3)
    plumefield.heights_from_elevation(heights)
    plumefield.to_grey(heights)
    np.testing.assert_array_equal(heights, kept)


@pytest.mark.parametrize(
    "shape, passes, each, result",
    [
        ((0, 5), 3, False, (0, 5)),
        ((5, 0), 3, True, (3, 5, 0)),
        ((4, 4), 0, False, (4, 4)),
        ((4, 4), 0, True, (0, 4, 4)),
    ],
)
def test_empty_fields_and_no_passes_are_zero(shape, passes, each, result):
    field = plumefield.field(np.ones(shape), passes, each=each)
    assert field.shape == result and field.dtype == np.float64
    assert not field.any()


def test_small_fields_and_deep_passes(rng):
    one = plumefield.field(np.array([[0.5]]), 3)
    np.testing.assert_allclose(one, model_field(np.array([[0.5]]), 3), rtol=0, atol=1e-15)
    heights = heights_of(rng, (9, 11))
    # Past the 80th pass the kernel leaves the 64-bit column numbers: no count is too large.
    deep = plumefield.field(heights, 10**30)
    np.testing.assert_array_equal(deep, plumefield.field(heights, 80))
    np.testing.assert_allclose(deep, model_field(heights, 80), rtol=0, atol=1e-12 * deep.max())


@pytest.mark.parametrize("scale", [1e154, 1e300, 1e-300])
def test_heights_of_any_size_give_their_field(rng, scale):
    # The field is linear in the heights, also where their squares or weights pass the doubles.
    heights = heights_of(rng, (30, 40))
    field = plumefield.field(heights, 9)
    scaled = plumefield.field(heights * scale, 9)
    np.testing.assert_allclose(scaled / scale, field, rtol=0, atol=1e-12 * field.max())


def test_elevations_become_heights_by_the_rules():
    z = np.array([[-100.0, 0.0, 50.0], [100.0, np.nan, np.inf], [-9999.0, 25.0, 100.0]])
    v0 = 0.5 ** (1 / 1.9900483443739245)

    def reshaped(v):
        return 2 * np.asarray(v) ** 1.9900483443739245 - 1

    default = plumefield.heights_from_elevation(z, nodata=-9999)
    expected = reshaped([[0, 0.5, 0.75], [1, 0, 0], [0, 0.625, 1]])
    expected[1, 1:] = expected[2, 0] = np.nan  # NaN, infinite and the no-data value
    np.testing.assert_allclose(default, expected, rtol=1e-15, atol=0)
    ranged = plumefield.heights_from_elevation(z, nodata=-9999, range=(0, 50))
    np.testing.assert_allclose(ranged[0], reshaped([0, 0, 1]), rtol=1e-15, atol=0)
    coast = plumefield.heights_from_elevation(z, nodata=-9999, sea_level=0)
    assert coast[0, 1] == 0
    land = v0 + (1 - v0) * 0.5
    np.testing.assert_allclose(coast[0, ::2], reshaped([0, land]), rtol=1e-15, atol=0)
    # Elevations further apart than the largest double: 0 m is still the middle, the top level 1.
    wide = plumefield.heights_from_elevation([[-1e308, 0.0, 1e308]])
    np.testing.assert_allclose(wide, reshaped([[0, 0.5, 1]]), rtol=1e-15, atol=0)
    wide_range = plumefield.heights_from_elevation([[0.0, 1e308]], range=(-1e308, 1e308))
    np.testing.assert_allclose(wide_range, reshaped([[0.5, 1]]), rtol=1e-15, atol=0)
    # One elevation everywhere is level 0.
    flat = plumefield.heights_from_elevation(np.full((2, 3), 7, np.int16))
    np.testing.assert_array_equal(flat, -np.ones((2, 3)))


def test_grey_levels():
    field = np.array([[0.0, 1.0, 2.0], [np.nan, 4.0, 3.999]])
    np.testing.assert_array_equal(plumefield.to_grey(field), [[0, 63, 127], [0, 255, 254]])
    assert plumefield.to_grey(field, 16)[1, 1] == 65535
    np.testing.assert_array_equal(plumefield.to_grey(np.zeros((2, 2))), np.zeros((2, 2)))


BAD_CALLS = [
    (lambda: plumefield.field(np.zeros(5)), ValueError, "2-D array"),
    (lambda: plumefield.field(np.zeros((2, 3, 4))), ValueError, "2-D array"),
    (lambda: plumefield.field(np.array([["a", "b"]])), TypeError, "numbers"),
    (lambda: plumefield.field(np.zeros((3, 3), complex)), TypeError, "numbers"),
    (lambda: plumefield.field(np.full((3, 3), None)), TypeError, "numbers"),
    (lambda: plumefield.field(np.zeros((3, 3)), -1), ValueError, "passes"),
    (lambda: plumefield.field(np.zeros((3, 3)), 2.5), TypeError, ""),
    (lambda: plumefield.field(np.zeros((3, 3)), precision="half"), ValueError, "precision"),
    (lambda: plumefield.field(np.zeros((3, 3)), threads=0), ValueError, "threads"),
    (lambda: plumefield.field(np.array([[0.5, np.inf]])), ValueError, "finite"),
    (lambda: plumefield.field(np.full((47, 61), 1.7e308), 12), ValueError, "largest double"),
    (lambda: plumefield.heights_from_elevation(np.full((3, 3), np.nan)), ValueError, "no data"),
    (lambda: plumefield.heights_from_elevation(np.zeros((3, 3)), nodata=0), ValueError, "no data"),
    (lambda: plumefield.heights_from_elevation(np.ones((3, 3)), range=(5, 5)), ValueError, "range"),
    (lambda: plumefield.heights_from_elevation(np.ones((3, 3)), sea_level=-np.inf), ValueError, ""),
    (lambda: plumefield.to_grey(np.zeros((3, 3)), depth=12), ValueError, "depth"),
    (lambda: plumefield.to_grey(np.zeros(3)), ValueError, "2-D array"),
]


@pytest.mark.parametrize("call, error, words", BAD_CALLS)
def test_bad_input_is_refused(call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_maps_that_cannot_be_used(tmp_path):
    (tmp_path / "notes.png").write_text("not a picture at all")
    (tmp_path / "empty.png").write_bytes(b"")
    for path, reason in [
        (tmp_path / "missing.png", "the file does not exist"),
        (tmp_path / "notes.png", "it is not a picture"),
        (tmp_path / "empty.png", "the file is empty"),
        (tmp_path, "it is a directory"),
    ]:
        with pytest.raises(OSError, match=re.escape(f"cannot use {path}: {reason}")):
            plumefield.heights_from_picture(path)


def test_fields_too_large_are_refused_before_any_work():
    # A view of one value, of no memory: the field's grids would take 160 TiB.
    huge = np.broadcast_to(np.float32(0.5), (1 << 20, 1 << 20))
    refusal = r"not enough memory for the 1048576×1048576 field: it needs .* can be had here"
    with pytest.raises(MemoryError, match=refusal):
        plumefield.field(huge)
    for call in (plumefield.heights_from_elevation, plumefield.to_grey):
        with pytest.raises(MemoryError, match="not enough memory for the 1048576×1048576 field"):
            call(huge)
    # Every pass's field kept is counted too.
    with pytest.raises(MemoryError, match="not enough memory for the 64×64 field"):
        plumefield.field(np.zeros((64, 64)), 10**12, each=True)


@pytest.mark.parametrize("call", ["field", "render"])
def test_other_threads_run_during_a_call(rng, tmp_path, call):
    # With the interpreter's own switching between threads put off, the main thread can run while
    # the other is in the call only if the call lets go of the GIL: no clock is involved.
    heights = heights_of(rng, (512, 512))
    picture = write_picture(tmp_path / "map.png", rng.integers(1, 256, (512, 512)))
    calls = {
        "field": lambda: plumefield.field(heights, 4, each=True),
        "render": lambda: plumefield.render(picture, tmp_path / "field.png", passes=4, each=True),
    }
    marks, seen = [], []

    def run():
        calls[call]()
        seen.append(len(marks))  # what the main thread managed while the call ran

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        other = threading.Thread(target=run)
        other.start()  # returns once the main thread has the GIL again
        marks.append(1)
        other.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen == [1]


def test_ctrl_c_stops_a_long_call(tmp_path):
    # In a process of its own, since a KeyboardInterrupt that misses the call would end pytest's.
    script = """
import os, signal, threading, numpy as np, plumefield
heights = np.random.default_rng(3).uniform(-1, 1, (2048, 2048))
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    plumefield.field(heights, 60, each=True)
    print("finished")
except KeyboardInterrupt:
    print("stopped")
print(plumefield.field(np.ones((3, 3)), 2).shape)
"""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["stopped", "(3, 3)"]
