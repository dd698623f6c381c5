#pragma once

#include <string>

// The map the window shows when none is named: this file beside the program.
inline constexpr const char* kDefaultMapName = "map.png";

// The direction the window's plumes point at start unless it is given another: land's toward the
// lower right, as a bearing in degrees clockwise from the map's up.
inline constexpr double kDefaultBearing = 135.0;
// What the Left and Right keys turn the direction by, counter-clockwise and clockwise.
inline constexpr double kTurnDegrees = 15.0;

// Loads the map at `map_path` (relative to the current directory), opens the window and runs
// passes toward `bearing` (finite, any value: it is taken modulo 360) until Escape is held or the
// window is asked to close. The measured transforms and pass costs are read from `folder` (the
// program's own, with a trailing slash). Returns the process exit code.
int RunProgram(const std::string& map_path, const std::string& folder,
               double bearing = kDefaultBearing);

// A bearing taken modulo 360 into [0, 360) (exactly: fmod is).
double BearingInCircle(double bearing);

// A bearing as the title shows it: taken into [0, 360), in as few digits as tell it apart
// ("135", "37.5", "0").
std::string BearingText(double bearing);
