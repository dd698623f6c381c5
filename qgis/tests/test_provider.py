"""plumefield:field in QGIS: listed and run by qgis_process, the renderer's output for the same
options, progress and Cancel through QGIS's feedback, refusals as errors, and QGIS's own GDAL left
as it was."""
import http.server
import os
import re
import threading
import time
import zipfile

import numpy as np
import pytest
import rasterio
from conftest import gdal_state, qgis_process, render, write_dem
from qgis.core import (
    QgsApplication,
    QgsProcessingAlgRunnerTask,
    QgsProcessingContext,
    QgsProcessingException,
    QgsProcessingFeedback,
    QgsRasterLayer,
    QgsVectorLayer,
)


def assert_same_raster(path, reference):
    """Same pixels, mask, place and record as the renderer's file."""
    with rasterio.open(path) as got, rasterio.open(reference) as want:
        assert (got.count, got.dtypes, got.shape) == (want.count, want.dtypes, want.shape)
        assert np.array_equal(got.read(), want.read(), equal_nan=True)
        assert np.array_equal(got.read_masks(), want.read_masks())
        assert got.transform == want.transform
        assert got.crs == want.crs
        assert got.nodata == want.nodata or (np.isnan(got.nodata) and np.isnan(want.nodata))
        assert got.tags() == want.tags()
        assert (got.compression, got.block_shapes) == (want.compression, want.block_shapes)


def zip_of(path, zipped):
    with zipfile.ZipFile(zipped, "w") as archive:
        archive.write(path, path.name)
    return zipped


def renderer_line(*args):
    """The renderer's refusal, without the program's name in front."""
    code, stderr = render(*args)
    assert code != 0
    return stderr.strip().splitlines()[0].removeprefix("plumefield-render: ")


def test_qgis_process_lists_and_runs_it_as_the_renderer(qgis_settings, dem, tmp_path):
    listed = qgis_process("list")
    assert "plumefield:field\tPlume field" in listed.stdout, listed.stdout + listed.stderr

    ran = qgis_process(
        "run", "plumefield:field", "--", f"INPUT={dem}", "PASSES=9", "OUTPUT=field.tif",
        cwd=tmp_path,
    )
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert render("--passes", 9, dem, tmp_path / "renderer.tif")[0] == 0
    assert_same_raster(tmp_path / "field.tif", tmp_path / "renderer.tif")


def test_qgis_process_reports_the_renderers_refusal(qgis_settings, dem, tmp_path):
    ran = qgis_process(
        "run", "plumefield:field", "--", f"INPUT={dem}", "BAND=3", "OUTPUT=field.tif",
        cwd=tmp_path,
    )
    assert ran.returncode != 0
    assert renderer_line("--band", 3, dem, tmp_path / "renderer.tif") in ran.stdout + ran.stderr
    assert os.listdir(tmp_path) == []


class Feedback(QgsProcessingFeedback):
    """A feedback that keeps what the run tells it, and may cancel at its first progress."""

    def __init__(self, cancel_at_first_progress=False):
        super().__init__()
        self.shares, self.steps = [], []
        self.cancel_at_first_progress = cancel_at_first_progress
        self.cancelled_at = None
        self.progressChanged.connect(self.progressed)

    def progressed(self, percent):
        self.shares.append(percent)
        if self.cancel_at_first_progress and self.cancelled_at is None:
            self.cancelled_at = time.monotonic()
            self.cancel()

    def setProgressText(self, text):  # noqa: N802
        self.steps.append(text)
        super().setProgressText(text)


def run_field(parameters, feedback=None):
    import processing

    return processing.run("plumefield:field", parameters, feedback=feedback)


# Parameters of the algorithm and the renderer's options they stand for.
SAME_AS_RENDERER = [
    (
        {"OUTPUT_KIND": "float", "SEA_LEVEL": 0, "EDGES": "drop", "PASSES": 7},
        ["--depth", "float", "--sea-level", 0, "--edges", "drop", "--passes", 7],
        "tif",
    ),
    (
        {"OUTPUT_KIND": "16-bit", "RANGE": "-100,900", "PRECISION": "single", "BAND": 2},
        ["--depth", 16, "--range", "-100:900", "--precision", "single", "--band", 2, "--passes", 9],
        "tif",
    ),
    (
        {"OUTPUT_KIND": "8-bit", "CREATION_OPTIONS": "COMPRESS=ZSTD| ZSTD_LEVEL=9|BLOCKXSIZE=128"},
        ["--co", "COMPRESS=ZSTD", "--co", "ZSTD_LEVEL=9", "--co", "BLOCKXSIZE=128", "--passes", 9],
        "tif",
    ),
    (
        {"OUTPUT_KIND": "float", "DIRECTION": 37.5, "PASSES": 6},
        ["--depth", "float", "--direction", 37.5, "--passes", 6],
        "tif",
    ),
    (
        {"OUTPUT_KIND": "16-bit", "DIRECTIONS": "0:345:15", "PASSES": 6},
        ["--depth", 16, "--directions", "0:345:15", "--passes", 6],
        "tif",
    ),
    # The optional parameters as QGIS's dialog gives them when they are left unset.
    (
        {"OUTPUT_KIND": "colour", "PASSES": 12, "BAND": None, "SEA_LEVEL": None,
         "RANGE": "None,None"},
        ["--colour", "--passes", 12],
        "png",
    ),
]


@pytest.mark.parametrize("parameters, options, kind", SAME_AS_RENDERER)
def test_the_output_is_the_renderers(qgis_app, dem, tmp_path, parameters, options, kind):
    feedback = Feedback()
    output = tmp_path / f"field.{kind}"
    results = run_field({"INPUT": str(dem), **parameters, "OUTPUT": str(output)}, feedback)
    assert results["OUTPUT"] == str(output)
    assert render(*options, dem, tmp_path / f"renderer.{kind}")[0] == 0
    assert_same_raster(output, tmp_path / f"renderer.{kind}")

    # The share done as QGIS shows it, up to the whole; the steps named; the record in the log.
    assert feedback.shares and feedback.shares == sorted(feedback.shares)
    assert feedback.shares[-1] == 100
    assert feedback.steps
    with rasterio.open(output) as out:
        passes = out.tags()["plumefield_passes"]
    assert f"plumefield_passes: {passes}" in feedback.textLog()


@pytest.fixture(scope="module")
def big_dem(tmp_path_factory):
    """A DEM whose run takes seconds: 4000 x 3000 cells."""
    rng = np.random.default_rng(5)
    bands = rng.integers(-200, 1500, (1, 3000, 4000), np.int16)
    return write_dem(tmp_path_factory.mktemp("big") / "big.tif", bands)


def run_in_task(parameters, feedback):
    """As QGIS's dialogs run it: a task on a thread of QGIS's task manager, this thread
    answering its signals meanwhile. Whether it succeeded."""
    alg = QgsApplication.processingRegistry().createAlgorithmById("plumefield:field")
    context = QgsProcessingContext()
    task = QgsProcessingAlgRunnerTask(alg, parameters, context, feedback)
    ended = []
    task.executed.connect(lambda successful, results: ended.append(successful))
    QgsApplication.taskManager().addTask(task)
    while not ended:
        QgsApplication.processEvents()
        time.sleep(0.002)
    return ended[0]


@pytest.mark.parametrize("way", ["script", "task"])
def test_cancel_stops_the_run_and_leaves_nothing(qgis_app, big_dem, tmp_path, way):
    """Cancelled at its first progress, from the run's own thread (a script's processing.run)
    or from QGIS's main thread while a task runs it (the dialog's Cancel)."""
    parameters = {"INPUT": str(big_dem), "PASSES": 12, "OUTPUT": str(tmp_path / "field.tif")}
    feedback = Feedback(cancel_at_first_progress=True)
    if way == "script":
        with pytest.raises(QgsProcessingException, match="cancelled"):
            run_field(parameters, feedback)
    else:
        assert not run_in_task(parameters, feedback)
        assert "cancelled" in feedback.textLog()
    ended = time.monotonic()
    assert feedback.cancelled_at is not None
    assert os.listdir(tmp_path) == []
    print(f"{way}: the run ended {ended - feedback.cancelled_at:.3f} s after the cancel")


def test_bad_inputs_are_errors(qgis_app, dem, tmp_path):
    points = tmp_path / "points.geojson"
    points.write_text(
        '{"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {},'
        ' "geometry": {"type": "Point", "coordinates": [15, 47]}}]}'
    )
    zipped = zip_of(dem, tmp_path / "dem.zip")
    in_zip = QgsRasterLayer(f"/vsizip/{zipped}/dem.tif", "dem")
    assert in_zip.isValid()
    cases = [
        (str(points), "it is a vector layer, not a raster"),
        (QgsVectorLayer(str(points), "points", "ogr"), "it is a vector layer, not a raster"),
        # Processing takes no /vsi name for a path: such a layer comes from the project.
        (in_zip, "not a local file that GDAL opens"),
        (str(tmp_path / "missing.tif"), "the file does not exist"),
    ]
    out = tmp_path / "out"
    out.mkdir()
    for value, reason in cases:
        with pytest.raises(QgsProcessingException) as refusal:
            run_field({"INPUT": value, "OUTPUT": str(out / "field.tif")})
        assert reason in str(refusal.value), value

    # A band the layer does not have, a creation option GDAL does not know: the renderer's own
    # lines, naming the parameter where the renderer names its option.
    refused = [
        ({"BAND": 3}, ["--band", 3], None),
        (
            {"CREATION_OPTIONS": "COMPRESS=ZSTD|FOO=1"},
            ["--co", "COMPRESS=ZSTD", "--co", "FOO=1"],
            ("--co", "CREATION_OPTIONS"),
        ),
    ]
    for parameters, options, named in refused:
        with pytest.raises(QgsProcessingException) as refusal:
            run_field({"INPUT": str(dem), **parameters, "OUTPUT": str(out / "field.tif")})
        line = renderer_line(*options, dem, tmp_path / "renderer.tif")
        assert str(refusal.value) == (line.replace(*named) if named else line)
    assert os.listdir(out) == []


class OneFileServer(http.server.BaseHTTPRequestHandler):
    """Serves one file's bytes, by ranges as GDAL's /vsicurl/ reads them."""

    body = b""

    def do_HEAD(self):  # noqa: N802
        self.reply(send_body=False)

    def do_GET(self):  # noqa: N802
        self.reply()

    def reply(self, send_body=True):
        data = self.body
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if wanted:
            start, end = int(wanted[1]), min(int(wanted[2] or len(data) - 1), len(data) - 1)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
            data = data[start : end + 1]
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)

    def log_message(self, *args):
        pass


def test_qgis_keeps_its_gdal(qgis_app, dem, tmp_path, capfd):
    """After a run, QGIS's GDAL is as it was: every driver, every file system (archives, VRTs,
    files over HTTP, here from a server on this machine), its options, and its errors reported
    where they were."""
    from osgeo import gdal

    run_field({"INPUT": str(dem), "OUTPUT": str(tmp_path / "field.tif")})
    assert gdal_state() == qgis_app.gdal_before

    gdal.BuildVRT(str(tmp_path / "mosaic.vrt"), [str(dem)]).FlushCache()
    served = type("Served", (OneFileServer,), {"body": dem.read_bytes()})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), served)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for source in [
            str(tmp_path / "mosaic.vrt"),
            f"/vsizip/{zip_of(dem, tmp_path / 'dem.zip')}/dem.tif",
            f"/vsicurl/http://127.0.0.1:{server.server_address[1]}/{dem.name}",
        ]:
            layer = QgsRasterLayer(source, "dem")
            assert layer.isValid(), (source, layer.error().summary())
            assert (layer.width(), layer.height()) == (257, 193)
    finally:
        server.shutdown()

    capfd.readouterr()
    assert gdal.Open(str(tmp_path / "missing.tif")) is None
    assert "missing.tif" in capfd.readouterr().err  # GDAL's own handler still prints it
