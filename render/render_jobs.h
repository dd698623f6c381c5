// What the renderer's two programs (one process, and many under MPI) share about a run: the maps
// and the outputs each gives, checked before any work; the memory that can be had; and the
// pictures of --each, held back while passes change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "field/grid.h"
#include "outputs/output_file.h"
#include "render/map_heights.h"
#include "render/render_options.h"

// One map and the pictures it gives.
struct Job {
  std::string map;
  std::vector<OutputTarget> outputs;  // one, or one per pass
};

// Every output resolved and checked before any work: two maps never write one file, and no
// output is ever an input. Returns the exit code for a refusal (its line given to `report`), or
// -1 with the jobs in `jobs`.
int PlanJobs(const RenderOptions& options, std::vector<Job>& jobs,
             const std::function<void(const std::string&)>& report);

// How the maps are read, as the options say.
MapReading MapReadingOf(const RenderOptions& options);

// Whether an output would replace one of the maps.
bool IsAnInput(const RenderOptions& options, const OutputTarget& target);

// Makes --out-dir's folder where it is not there yet, with its parents; only something that is
// there and is not a folder is refused. Empty string, or the line saying why not.
std::string MakeOutputFolder(const std::string& folder);

// The pictures of --each as the passes go: a pass that changes nothing has the picture of the
// one before, and is held back until a later pass changes the field, so that no picture is
// written past the last pass that changes it. While pictures are held back the accumulator they
// show is kept. `write(accumulator, pass)` writes pass's picture and returns the failure's line,
// or an empty string.
struct EachPictures {
  std::function<std::string(const Grid& accumulator, int64_t pass)> write;
  int64_t written = 0;  // pictures of passes 0 … written − 1 are out
  int64_t last_changing = -1;
  std::optional<Grid> held;  // the accumulator the held-back pictures show
  std::string failure;
};

// Takes pass `pass` (whether it changed the field); false when a picture could not be written
// (its line in `failure`).
bool TakePass(EachPictures& each, const Grid& accumulator, int64_t pass, bool changed);

// The line that says which pass was the last to change the field, when pictures past it were not
// written; empty when every picture was.
std::string UnwrittenPassesLine(const EachPictures& each, int64_t passes, const std::string& map);
