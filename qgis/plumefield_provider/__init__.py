"""The plumefield plug-in: a Processing provider with the algorithm plumefield:field.

QGIS loads it from a profile's python/plugins folder once it is enabled; qgis_process loads only
its Processing part (initProcessing), the desktop the rest (initGui).
"""


def classFactory(iface):  # noqa: N802 (the name QGIS looks for)
    from .plugin import PlumefieldPlugin

    return PlumefieldPlugin(iface)
