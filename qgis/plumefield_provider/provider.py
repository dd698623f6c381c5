"""The Processing provider "plumefield"."""
import os

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .field_algorithm import FieldAlgorithm

ICON = os.path.join(os.path.dirname(__file__), "icon.png")


class PlumefieldProvider(QgsProcessingProvider):
    def id(self):
        return "plumefield"

    def name(self):
        return "plumefield"

    def longName(self):  # noqa: N802
        return "plumefield: multi-scale plume fields of elevation rasters"

    def icon(self):
        return QIcon(ICON)

    def loadAlgorithms(self):  # noqa: N802
        self.addAlgorithm(FieldAlgorithm())

    # What the renderer writes: a GeoTIFF of any kind, or a PNG of levels or colour.
    def supportedOutputRasterLayerExtensions(self):  # noqa: N802
        return ["tif", "tiff", "png"]

    def defaultRasterFileExtension(self):  # noqa: N802
        return "tif"
