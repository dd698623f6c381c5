#!/usr/bin/python3
"""Writes outputs/colour_ramp.cpp: matplotlib's viridis (CC0), 256 colours from dark blue through green
to yellow, evenly spaced in lightness, so equal steps of the field look equal and the ramp stays
readable in grey and to colour-blind eyes. Run once; the file is committed.

    /usr/bin/python3 tools/make_colour_ramp.py > outputs/colour_ramp.cpp
"""
import matplotlib

ramp = matplotlib.colormaps["viridis"].resampled(256)
rows = []
for level in range(256):
    r, g, b, _ = ramp(level)
    rows.append("{%d, %d, %d}" % tuple(round(c * 255) for c in (r, g, b)))
print("// Made by tools/make_colour_ramp.py from matplotlib's viridis (CC0); do not edit by hand.")
print('#include "outputs/colour_ramp.h"')
print()
print("const uint8_t kFieldRamp[256][3] = {")
for i in range(0, 256, 6):
    print("    " + ", ".join(rows[i:i + 6]) + ",")
print("};")
