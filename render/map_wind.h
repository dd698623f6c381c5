// The directions of a map's field: the run's bearings, given on the ground, turned into the
// grid's own axes where the map's rows or columns do not run as a north-up picture's do.
#pragma once

#include <string>

#include "field/kernel_offset.h"
#include "rasters/raster.h"
#include "render/render_options.h"

// A bearing on the ground in the grid's axes (x right along a row, y down the rows): itself for a
// picture and a north-up raster, 180 − β for one stored bottom-up, and turned by the geotransform
// otherwise (a rotated or mirrored grid). Only the axes' directions count, not the cells' sizes:
// on cells that are not square on the ground the direction is taken in the grid's axes.
double BearingOnGrid(double bearing, const GeoProfile& profile);

// The run's wind on this map's grid (WindOf over the turned bearings).
Wind MapWind(const RenderOptions& options, const GeoProfile& profile);

// Whether the run gives directions at all (any option of them).
inline bool GivesDirections(const RenderOptions& options) {
  return !options.wind_options.empty();
}

// Cells whose two sides differ by at most this share of the longer are square: the directions
// they turn by being taken in the grid's axes stay within a third of a degree.
inline constexpr double kSquareCellTolerance = 0.01;

// Where the map's cells are not square on the ground (a geographic CRS's cells in metres at the
// map's centre, or else unequal sides in the units of its coordinates), the line that says the
// directions are taken in the grid's axes and what a cell measures; empty otherwise.
std::string UnsquareCellsLine(const std::string& map, const GeoProfile& profile);
