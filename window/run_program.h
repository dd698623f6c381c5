#pragma once

#include <string>

// The map the window shows when none is named: this file beside the program.
inline constexpr const char* kDefaultMapName = "map.png";

// Loads the map at `map_path` (relative to the current directory), opens the window and runs
// passes until Escape is held or the window is asked to close. The measured transforms and pass
// costs are read from `folder` (the program's own, with a trailing slash). Returns the process
// exit code.
int RunProgram(const std::string& map_path, const std::string& folder);
