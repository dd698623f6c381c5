"""The plug-in's life in QGIS: its provider added to the Processing registry and taken out again."""
from qgis.core import QgsApplication

from .provider import PlumefieldProvider


class PlumefieldPlugin:
    def __init__(self, iface):
        self.iface = iface  # None under qgis_process
        self.provider = None

    def initProcessing(self):  # noqa: N802
        if self.provider is None:
            self.provider = PlumefieldProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802
        # The plug-in has nothing in the desktop's menus: the algorithm lives in the toolbox.
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
