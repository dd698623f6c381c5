// plumefield-render's command line, for the program on one process and the program under mpirun:
// parsed with CLI11 from the options' table (render/render_options.h), whose rows also make the
// help.
#pragma once

#include "render/render_options.h"

inline constexpr const char* kRenderUsage =
    "usage: plumefield-render [options] MAP OUTPUT\n"
    "       plumefield-render [options] --out-dir DIR MAP...\n";

// What the program itself says on stderr while it runs, besides the run's options: --progress
// (GDAL's plain progress where stderr is not a terminal) and -q / --quiet (nothing but errors).
struct RenderTalk {
  bool progress = false;
  bool quiet = false;
};

// Returns -1 when the options are complete, else the exit code: 0 after --help or --version
// (printed on stdout), 2 for bad usage (what is wrong and the usage on stderr).
int ParseRenderCommandLine(int argc, char** argv, RenderOptions& options, RenderTalk& talk);

// The bad-usage line and the usage on stderr; returns 2.
int RenderBadUsage(const std::string& why);
