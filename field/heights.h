// Elevations to heights: the level v in [0, 1] an elevation z is given, then the reshape
// h = 2·v^p − 1 that a picture's levels k / 255 take too (ReshapeHeights). NaN is no data: it
// stays NaN and adds nothing to a field.
#pragma once

#include "field/grid.h"

// How elevations become levels.
//  - By default v = (z − zmin) / (zmax − zmin) over the field's valid cells, 0 where zmax = zmin.
//  - With a range, zmin and zmax are its low and high, and v is clamped into [0, 1].
//  - With a sea level Z, v rises linearly from 0 at zmin to v0 at Z and from v0 at Z to 1 at
//    zmax, v0 being the level whose reshaped height is 0: cells above Z are land (positive),
//    cells below it sea (negative), and a cell at Z is exactly 0.
struct ElevationRule {
  bool has_range = false;
  double low = 0.0, high = 0.0;
  bool has_sea_level = false;
  double sea_level = 0.0;
};

// 2·v^p − 1.
double ReshapeLevel(double level);
// v0 = 0.5^(1/p).
double SeaLevelLevel();

// The lowest and highest valid (not NaN) cell; false when there is none.
bool ValidRange(const Grid& elevations, double& low, double& high);

// The level of one elevation, given zmin and zmax (the field's valid range, or the rule's).
double LevelOfElevation(double z, double zmin, double zmax, const ElevationRule& rule);

// The height of one elevation: its level reshaped, exactly 0 at the sea level, NaN for NaN.
double HeightOfElevation(double z, double zmin, double zmax, const ElevationRule& rule);

// Every cell in place, zmin and zmax taken from the rule or from the cells. False, and nothing
// changed, when no cell holds a value.
bool ElevationsToHeights(Grid& grid, const ElevationRule& rule);
