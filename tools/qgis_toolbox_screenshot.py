"""Run by QGIS's desktop at start (qgis --code tools/qgis_toolbox_screenshot.py): shows the
Processing toolbox with the provider plumefield expanded and its algorithm selected, saves the
screen to $PLUMEFIELD_SCREENSHOT and quits. tools/make_qgis_screenshot.sh starts it under Xvfb."""
import os

import qgis.utils
from qgis.PyQt.QtCore import QItemSelectionModel, Qt, QTimer
from qgis.PyQt.QtWidgets import QApplication


def show_provider():
    window = qgis.utils.iface.mainWindow()
    window.setGeometry(QApplication.primaryScreen().availableGeometry())  # Xvfb has no manager
    toolbox = qgis.utils.plugins["processing"].toolbox
    toolbox.show()
    toolbox.raise_()
    tree = toolbox.algorithmTree
    model = tree.model()
    for row in range(model.rowCount()):
        provider = model.index(row, 0)
        if model.data(provider, Qt.DisplayRole) == "plumefield":
            tree.expand(provider)
            algorithm = model.index(0, 0, provider)
            tree.selectionModel().setCurrentIndex(algorithm, QItemSelectionModel.ClearAndSelect)
            tree.scrollTo(algorithm)
    qgis.utils.iface.mapCanvas().zoomToFullExtent()
    QTimer.singleShot(3000, save_and_quit)


def save_and_quit():
    screen = QApplication.primaryScreen()
    screen.grabWindow(0).save(os.environ["PLUMEFIELD_SCREENSHOT"])
    QApplication.exit(0)


QTimer.singleShot(5000, show_provider)
