"""plumefield:field, the renderer's pipeline run on a raster layer's file through plumefield.render.

The algorithm reads no pixels itself: it turns its parameters into plumefield.render's keywords
(the renderer's long options), hands it the layer's file and the destination, and passes the run's
progress, its refusals and its record on to QGIS's feedback.
"""
import math
import os

from qgis.core import (
    Qgis,
    QgsMapLayer,
    QgsMeshLayer,
    QgsPointCloudLayer,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingFeedback,
    QgsProcessingParameterBand,
    QgsProcessingParameterDefinition,
    QgsProcessingParameterEnum,
    QgsProcessingParameterFile,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRange,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsProcessingParameterString,
    QgsProcessingUtils,
    QgsVectorLayer,
    QgsVectorTileLayer,
)
from qgis.PyQt.QtCore import QCoreApplication

try:
    import plumefield
except ImportError as error:  # canExecute says so, and the toolbox shows why
    plumefield = None
    _IMPORT_ERROR = str(error)


def _unusable_module():
    """Why the module plumefield cannot run the algorithm, or None."""
    if plumefield is None:
        return (
            f"QGIS's Python cannot import the module plumefield ({_IMPORT_ERROR}): "
            "scripts/install-qgis-plugin installs it"
        )
    if not hasattr(plumefield, "render"):
        return (
            f"the module plumefield in {os.path.dirname(plumefield.__file__)} "
            f"({plumefield.__version__}) is older than the plug-in (it has no render): "
            "scripts/install-qgis-plugin installs the current one"
        )
    return None


# OUTPUT_KIND's choices, as typed on qgis_process's command line, and the renderer's options
# they stand for (--depth 8, --depth 16, --depth float, --colour).
OUTPUT_KINDS = {
    "8-bit": {"depth": "8"},
    "16-bit": {"depth": "16"},
    "float": {"depth": "float"},
    "colour": {"colour": True},
}
EDGES = ["truncate", "drop"]
PRECISIONS = ["double", "single"]
MOST_PASSES = 1_000_000  # as plumefield-render --passes


def _given(parameters, name):
    """Whether an optional parameter has a value (unset ones are absent, None or empty)."""
    value = parameters.get(name)
    return value is not None and value != ""


def _enum(scope, name, older, older_name):
    """An enum value under its name in the QGIS at hand: Qgis.<scope>.<name> where QGIS has it
    (3.36 on, where the older names are deprecated), the class's own older name before."""
    newer = getattr(getattr(Qgis, scope, None), name, None)
    return getattr(older, older_name) if newer is None else newer


INTEGER = _enum("ProcessingNumberParameterType", "Integer", QgsProcessingParameterNumber, "Integer")
DOUBLE = _enum("ProcessingNumberParameterType", "Double", QgsProcessingParameterNumber, "Double")
ADVANCED = _enum(
    "ProcessingParameterFlag", "Advanced", QgsProcessingParameterDefinition, "FlagAdvanced"
)
LAYER_KINDS = [
    (QgsVectorLayer, "vector"),
    (QgsMeshLayer, "mesh"),
    (QgsVectorTileLayer, "vector tile"),
    (QgsPointCloudLayer, "point cloud"),
]


def _layer_kind(layer):
    return next((kind for cls, kind in LAYER_KINDS if isinstance(layer, cls)), "non-raster")


class _FeedbackProgress:
    """plumefield.render's progress callback: the share done and the step shown in QGIS, and
    QGIS's Cancel answered by returning False. The run polls it from its own work, so a cancel
    needs no signal and reaches a run in any thread."""

    def __init__(self, feedback):
        self.feedback = feedback
        self.step = None

    def __call__(self, share, step):
        self.feedback.setProgress(100.0 * share)
        if step != self.step:  # qgis_process prints every step it is given
            self.step = step
            self.feedback.setProgressText(step)
        return not self.feedback.isCanceled()


class FieldAlgorithm(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    BAND = "BAND"
    PASSES = "PASSES"
    DIRECTION = "DIRECTION"
    DIRECTIONS = "DIRECTIONS"
    ROSE = "ROSE"
    SEA_LEVEL = "SEA_LEVEL"
    RANGE = "RANGE"
    EDGES = "EDGES"
    PRECISION = "PRECISION"
    OUTPUT_KIND = "OUTPUT_KIND"
    CREATION_OPTIONS = "CREATION_OPTIONS"
    OUTPUT = "OUTPUT"

    def tr(self, text):
        return QCoreApplication.translate("FieldAlgorithm", text)

    def createInstance(self):  # noqa: N802
        return FieldAlgorithm()

    def name(self):
        return "field"

    def displayName(self):  # noqa: N802
        return self.tr("Plume field")

    def tags(self):
        return self.tr("terrain,dem,elevation,wind,exposure,shelter,plume,field").split(",")

    def shortHelpString(self):  # noqa: N802
        return self.tr(
            "This algorithm computes the multi-scale plume field of an elevation raster, exactly "
            "as plumefield-render does: every cell stamps a plume weighted by its height, land's "
            "toward the wind's direction (by default 135 degrees, south-east) and sea's the other "
            "way, with a kernel 1.75 times "
            "wider, twice as long and 2/7 as strong at each pass; the output is the sum of the "
            "passes.\n\n"
            "The layer's elevations become heights from -1 (sea) to +1 (land): by default over "
            "the lowest to the highest elevation, with a sea level the coast at that elevation, "
            "with a range between those two elevations. A picture (PNG, JPEG, BMP) is read by "
            "its blue channel, as the window program reads a map.\n\n"
            "The output is the file plumefield-render writes for the same options, placed where "
            "the layer lies (its geotransform and CRS), and it records how it was made in its "
            "metadata (plumefield_passes, plumefield_low, plumefield_high and the rest, also "
            "shown in the log). Cells without data add nothing and are without data in the "
            "output.\n\n"
            "The layer must be a local file that GDAL opens by its path (no /vsi names, "
            "subdatasets, databases or web services)."
        )

    def initAlgorithm(self, config=None):  # noqa: N802
        def add(parameter, help_text, advanced=False):
            parameter.setHelp(self.tr(help_text))
            if advanced:
                parameter.setFlags(parameter.flags() | ADVANCED)
            self.addParameter(parameter)

        add(
            QgsProcessingParameterRasterLayer(self.INPUT, self.tr("Elevation layer")),
            "A DEM or any raster GDAL reads from a local file (GeoTIFF, SRTM .hgt, ASCII grid, "
            "VRT mosaic...), or a height-map picture.",
        )
        add(
            QgsProcessingParameterBand(
                self.BAND, self.tr("Band number"), None, self.INPUT, optional=True
            ),
            "The band whose elevations are read, with its scale and offset applied. Not set: "
            "band 1 of a raster; a picture is read by its blue channel.",
        )
        add(
            QgsProcessingParameterNumber(
                self.PASSES,
                self.tr("Passes"),
                type=INTEGER,
                defaultValue=9,
                minValue=1,
                maxValue=MOST_PASSES,
            ),
            "How many passes to run (passes 0 to N-1), each at a larger scale. Past the 80th a "
            "pass adds nothing, so any count is taken at no further cost.",
        )
        add(
            QgsProcessingParameterNumber(
                self.DIRECTION,
                self.tr("Wind direction (degrees)"),
                type=DOUBLE,
                defaultValue=135.0,
            ),
            "The bearing land's plumes point toward, in degrees clockwise from north on the "
            "ground (the way the wind blows); sea's point the other way. 135, the default, is "
            "toward the south-east. A raster stored bottom-up or rotated is turned into its "
            "grid's axes first.",
        )
        add(
            QgsProcessingParameterString(
                self.DIRECTIONS,
                self.tr("Directions of a wind rose (FROM:TO:STEP)"),
                defaultValue="",
                optional=True,
            ),
            "In place of the direction: the mean of the fields of several directions with equal "
            "weights, FROM, FROM+STEP, ... up to TO (0:345:15 is 24 directions), or a list "
            "(0,90,215), computed in one transform for them all.",
            advanced=True,
        )
        add(
            QgsProcessingParameterFile(
                self.ROSE,
                self.tr("Wind rose file"),
                optional=True,
            ),
            "In place of the direction and the directions: a text or CSV file of lines "
            "'bearing weight' (a station's frequencies), # comments and an optional header; the "
            "field is the weighted mean of the directions' fields.",
            advanced=True,
        )
        add(
            QgsProcessingParameterNumber(
                self.SEA_LEVEL,
                self.tr("Sea level"),
                type=DOUBLE,
                optional=True,
            ),
            "An elevation, in the layer's units: cells above it are land (positive heights), "
            "below it sea (negative), the sea level itself height 0. Not set: height 0 lies at "
            "about 71% of the way from the lowest to the highest elevation.",
        )
        add(
            QgsProcessingParameterRange(
                self.RANGE,
                self.tr("Elevation range"),
                type=DOUBLE,
                optional=True,
            ),
            "Two elevations, low and high, that become the lowest and highest levels; the "
            "elevations beyond them are clamped. Not set: the layer's own lowest and highest "
            "elevation.",
        )
        add(
            QgsProcessingParameterEnum(
                self.EDGES,
                self.tr("Edges"),
                EDGES,
                defaultValue="truncate",
                usesStaticStrings=True,
            ),
            "truncate: a plume's cell between -1 and 0 lands on the first row or column, as the "
            "window program has it; drop: it is dropped like every other cell outside the "
            "field, and the interior takes the whole range.",
            advanced=True,
        )
        add(
            QgsProcessingParameterEnum(
                self.PRECISION,
                self.tr("Precision"),
                PRECISIONS,
                defaultValue="double",
                usesStaticStrings=True,
            ),
            "double: the transforms in 64-bit arithmetic, within 1e-12 of the field's maximum; "
            "single: in 32 bits, about 40% less memory and less time, within 1e-5 of the "
            "maximum.",
            advanced=True,
        )
        add(
            QgsProcessingParameterEnum(
                self.OUTPUT_KIND,
                self.tr("Output kind"),
                list(OUTPUT_KINDS),
                defaultValue="8-bit",
                usesStaticStrings=True,
            ),
            "8-bit: grey levels 0...255 over the field's range (plumefield_low to "
            "plumefield_high in the metadata); 16-bit: levels 0...65535; float: the field's own "
            "values as 32-bit floats (a GeoTIFF); colour: the levels through a perceptual colour "
            "ramp, 8-bit RGB.",
        )
        add(
            QgsProcessingParameterString(
                self.CREATION_OPTIONS,
                self.tr("Creation options"),
                defaultValue="",
                optional=True,
            ),
            "GDAL's creation options of a GeoTIFF output, NAME=VALUE separated by |, as QGIS's "
            "GDAL algorithms take them (COMPRESS=ZSTD|ZSTD_LEVEL=9|BLOCKXSIZE=512), each over "
            "the renderer's default of its name: DEFLATE at level 4, 256x256 tiles, the "
            "predictor of the samples, BigTIFF where needed. An option GDAL's GeoTIFF driver "
            "does not know, or a value it refuses, is an error before any work; a PNG takes "
            "none.",
            advanced=True,
        )
        add(
            QgsProcessingParameterRasterDestination(self.OUTPUT, self.tr("Plume field")),
            "A GeoTIFF (.tif, .tiff) of any kind, or a PNG (.png) of levels or colour, placed "
            "by a world file and an .aux.xml beside it.",
        )

    def canExecute(self):  # noqa: N802
        trouble = _unusable_module()
        return trouble is None, trouble or ""

    def checkParameterValues(self, parameters, context):  # noqa: N802
        try:
            self._map_path(parameters, context)
        except QgsProcessingException as refusal:
            return False, str(refusal)
        return super().checkParameterValues(parameters, context)

    def _map_path(self, parameters, context):
        """The path of the local file behind INPUT, or QgsProcessingException saying why none."""
        layer = self.parameterAsRasterLayer(parameters, self.INPUT, context)
        if layer is None:
            value = parameters.get(self.INPUT)
            if isinstance(value, QgsMapLayer):
                other = value
            elif isinstance(value, str) and value:
                other = QgsProcessingUtils.mapLayerFromString(value, context)
            else:
                raise QgsProcessingException(self.tr("no elevation layer is given (INPUT)"))
            if other is None:
                if not os.path.exists(value):
                    raise QgsProcessingException(f"cannot use {value}: the file does not exist")
                raise QgsProcessingException(f"cannot use {value}: QGIS reads no layer from it")
            raise QgsProcessingException(
                f"cannot use {other.source()}: it is a {_layer_kind(other)} layer, not a raster"
            )
        source = layer.source()
        if not os.path.isfile(source):
            raise QgsProcessingException(
                f"cannot use {source}: the layer is not a local file that GDAL opens by its "
                f"path (a {layer.providerType()} layer: plumefield reads no /vsi names, "
                "subdatasets, open options, databases or services)"
            )
        return source

    def _render_options(self, parameters, context):
        """plumefield.render's keywords for the parameters: the renderer's long options. A
        parameter added to initAlgorithm gets its keyword here."""
        options = {
            "passes": self.parameterAsInt(parameters, self.PASSES, context),
            "edges": self.parameterAsEnumString(parameters, self.EDGES, context),
            "precision": self.parameterAsEnumString(parameters, self.PRECISION, context),
            **OUTPUT_KINDS[self.parameterAsEnumString(parameters, self.OUTPUT_KIND, context)],
        }
        if _given(parameters, self.BAND):
            options["band"] = self.parameterAsInt(parameters, self.BAND, context)
        # One wind: a rose file, else a rose's directions, else the one direction.
        rose = ""
        if _given(parameters, self.ROSE):
            rose = self.parameterAsFile(parameters, self.ROSE, context)
        directions = self.parameterAsString(parameters, self.DIRECTIONS, context).strip()
        if rose:
            options["rose"] = rose
        elif directions:
            options["directions"] = directions
        else:
            options["direction"] = self.parameterAsDouble(parameters, self.DIRECTION, context)
        if _given(parameters, self.SEA_LEVEL):
            options["sea_level"] = self.parameterAsDouble(parameters, self.SEA_LEVEL, context)
        creation_options = [
            option.strip()
            for option in self.parameterAsString(parameters, self.CREATION_OPTIONS, context).split(
                "|"
            )
            if option.strip()
        ]
        if creation_options:
            options["creation_options"] = creation_options
        if _given(parameters, self.RANGE):
            low, high = self.parameterAsRange(parameters, self.RANGE, context)
            # QGIS's dialog gives "None,None" for a range left unset; half a range is refused.
            if not (math.isnan(low) and math.isnan(high)):
                options["range"] = (low, high)
        return options

    def _in_parameters(self, line):
        """A refusal of plumefield.render's keywords as the parameters they come from name it:
        "creation_options FOO=1: ..." is "CREATION_OPTIONS FOO=1: ..."."""
        keywords = {
            "creation_options": self.CREATION_OPTIONS,
            "passes": self.PASSES,
            "direction": self.DIRECTION,
            "directions": self.DIRECTIONS,
            "rose": self.ROSE,
            "band": self.BAND,
            "sea_level": self.SEA_LEVEL,
            "range": self.RANGE,
        }
        keyword = line.split(" ", 1)[0]
        return keywords[keyword] + line[len(keyword):] if keyword in keywords else line

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        trouble = _unusable_module()
        if trouble:
            raise QgsProcessingException(trouble)
        feedback = feedback or QgsProcessingFeedback()
        map_path = self._map_path(parameters, context)
        options = self._render_options(parameters, context)
        output = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        try:
            record = plumefield.render(
                map_path, output, progress=_FeedbackProgress(feedback), **options
            )
        except plumefield.Cancelled:
            raise QgsProcessingException(self.tr("cancelled: no output was written")) from None
        except (ValueError, TypeError) as refusal:
            raise QgsProcessingException(self._in_parameters(str(refusal))) from None
        except (OSError, MemoryError) as refusal:
            raise QgsProcessingException(str(refusal)) from None
        for key, value in record.items():
            feedback.pushInfo(f"{key}: {value}")
        return {self.OUTPUT: output}
