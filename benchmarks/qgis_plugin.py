#!/usr/bin/python3
"""plumefield:field in QGIS against the renderer, and how soon Cancel ends a run; every figure
is a median, each measured in turn with its reference in the same run.

    benchmarks/qgis_plugin.py [BUILD_DIR]      # BUILD_DIR defaults to build/

1. The whole run on coastal DEMs (tools/make_dem.py) of 2048² and 4096², 12 passes, a float
   GeoTIFF out: the algorithm through processing.run in a QGIS of this process (what a script
   or the desktop's dialog costs), the same through qgis_process (a process that starts QGIS),
   and the whole plumefield-render process, the reference.
2. Cancel: the time from the cancel to the end of processing.run, cancelled at the run's first
   progress (while it reads) and once it has done half its work (among the passes), from the
   run's own thread (a script) and from QGIS's main thread while a task of QGIS's task manager
   runs it (the dialog's Cancel); each time the output is checked to be absent.

The module is BUILD_DIR/python/plumefield and the plug-in qgis/plumefield_provider of this
checkout, installed into a QGIS settings folder made for the run. ROUNDS (default 5) sets how
many times each is measured; SIZES (default "2048 4096") the DEMs' sides.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SIZES = [int(side) for side in os.environ.get("SIZES", "2048 4096").split()]
RENDER = BUILD / "plumefield-render"

work = Path(tempfile.mkdtemp(prefix="qgis-plugin-"))
os.environ["QGIS_CUSTOM_CONFIG_PATH"] = str(work / "settings")
os.environ["PYTHONPATH"] = str(BUILD / "python")
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
sys.path.insert(0, str(BUILD / "python"))
plugins = work / "settings" / "profiles" / "default" / "python" / "plugins"
plugins.mkdir(parents=True)
shutil.copytree(ROOT / "qgis" / "plumefield_provider", plugins / "plumefield_provider")
enable = ["qgis_process.bin", "plugins", "enable", "plumefield_provider"]
subprocess.run(enable, capture_output=True, check=True)

from qgis.core import (  # noqa: E402
    QgsApplication,
    QgsProcessingAlgRunnerTask,
    QgsProcessingContext,
    QgsProcessingException,
    QgsProcessingFeedback,
)

app = QgsApplication([], False)
app.initQgis()
sys.path.append("/usr/share/qgis/python/plugins")
from processing.core.Processing import Processing  # noqa: E402

Processing.initialize()
sys.path.insert(0, str(plugins))
import plumefield_provider  # noqa: E402
import processing  # noqa: E402

plugin = plumefield_provider.classFactory(None)
plugin.initProcessing()


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def whole_runs(dem):
    out = work / "field.tif"
    parameters = {"INPUT": str(dem), "PASSES": 12, "OUTPUT_KIND": "float", "OUTPUT": str(out)}
    arguments = [f"{key}={value}" for key, value in parameters.items()]
    return {
        "plumefield-render": lambda: subprocess.run(
            [RENDER, "--passes", "12", "--depth", "float", dem, out], check=True
        ),
        "processing.run": lambda: processing.run("plumefield:field", parameters),
        "qgis_process": lambda: subprocess.run(
            ["qgis_process.bin", "run", "plumefield:field", "--", *arguments],
            capture_output=True,
            check=True,
        ),
    }


class CancelAt(QgsProcessingFeedback):
    def __init__(self, share):
        super().__init__()
        self.share = share
        self.cancelled_at = None
        self.progressChanged.connect(self.progressed)

    def progressed(self, percent):
        if self.cancelled_at is None and percent >= 100 * self.share:
            self.cancelled_at = time.perf_counter()
            self.cancel()


def cancel_latency(dem, share, way):
    out = work / "cancelled.tif"
    parameters = {"INPUT": str(dem), "PASSES": 12, "OUTPUT_KIND": "float", "OUTPUT": str(out)}
    feedback = CancelAt(share)
    if way == "script":
        try:
            processing.run("plumefield:field", parameters, feedback=feedback)
        except QgsProcessingException:
            pass
    else:
        alg = QgsApplication.processingRegistry().createAlgorithmById("plumefield:field")
        context = QgsProcessingContext()
        task = QgsProcessingAlgRunnerTask(alg, parameters, context, feedback)
        ended = []
        task.executed.connect(lambda successful, results: ended.append(successful))
        QgsApplication.taskManager().addTask(task)
        while not ended:
            QgsApplication.processEvents()
            time.sleep(0.001)
    ended_at = time.perf_counter()
    assert feedback.cancelled_at is not None, f"the run ended before {share:.0%} of it"
    assert not out.exists()
    return ended_at - feedback.cancelled_at


def main():
    print(f"{os.cpu_count()} cores; medians of {ROUNDS}")
    for side in SIZES:
        dem = work / f"coast-{side}.tif"
        subprocess.run(
            ["/usr/bin/python3", ROOT / "tools" / "make_dem.py", dem, str(side)],
            capture_output=True,
            check=True,
        )
        runs = whole_runs(dem)
        times = {name: [] for name in runs}
        for _ in range(ROUNDS):
            for name, run in runs.items():
                times[name].append(timed(run))
        reference = statistics.median(times["plumefield-render"])
        for name, spent in times.items():
            median = statistics.median(spent)
            print(
                f"{side}², 12 passes, float: {name:18} {median:7.3f} s  "
                f"{median / reference:5.2f} x plumefield-render"
            )
        for share in (0.0, 0.5):
            for way in ("script", "task"):
                latencies = [cancel_latency(dem, share, way) for _ in range(ROUNDS)]
                print(
                    f"{side}², cancelled at {share:.0%} of the run, from a {way:6}: ended "
                    f"{statistics.median(latencies):.3f} s after (at most {max(latencies):.3f} s)"
                )
    shutil.rmtree(work)


main()
