// The renderer as one call: RenderMaps runs a whole run of plumefield-render (every map read,
// its heights made, its passes run, its outputs written with their record) for any caller: the
// programs, which parse a command line and draw a progress bar, and the Python module, which
// takes keywords and a progress callback. What the caller hears, and how it stops a run, goes
// through a RenderObserver.
//
// A run that is stopped (the observer's progress returning false, or its `cancelled` saying so)
// ends at the next step: between two blocks of rows read, two transforms or kernel fills of the
// passes, or two blocks of rows written. The output being written is never put in place and its
// temporary is removed; outputs already whole stay, as they would after Ctrl-C.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "field/plume_field.h"
#include "rasters/text_items.h"
#include "render/render_options.h"

// What the run is doing: map `map` (from 0) of `maps`, and its step ("reading", "9 passes",
// "pass 3 of 9", "writing"); `doing` is empty between maps, `maps_done` of them finished.
struct RenderStep {
  size_t map = 0, maps = 1, maps_done = 0;
  std::string doing;
};

// The step as the progress bar shows it: "map 2 of 5, pass 3 of 9", "pass 3 of 9" for a single
// map, "2 of 5 maps" between maps.
std::string StepText(const RenderStep& step);

// Why a run could not do what was asked: bad usage (the renderer's exit code 2), a map or an
// output that cannot be used (exit code 1), or memory the map's field cannot have (exit code 1).
enum class FailureKind { kUsage, kUnusable, kMemory };

struct RenderFailure {
  size_t map = 0;  // the map it is about (any of them, for bad usage)
  FailureKind kind = FailureKind::kUnusable;
  std::string line;  // the line the renderer prints: "cannot use /maps/a.png: ..."
};

// An output written whole.
struct RenderedOutput {
  size_t map = 0;
  std::string path;  // as the options name it
  TextItems record;  // what the file says of how it was made
};

struct RenderObserver {
  // The share of the whole run done (0 to 1) and what it is doing, after every step and between
  // the passes' transforms; returning false stops the run. Calls never overlap.
  std::function<bool(double share, const RenderStep& step)> progress;
  // Polled between steps and between the passes' transforms (and, while other threads work on a
  // batch, by the calling thread every tenth of a second); true stops the run. Any thread may
  // make it say so.
  std::function<bool()> cancelled;
  // A line for the user: a map or an output that cannot be used, or bad usage. Never overlaps
  // another call.
  std::function<void(const std::string& line)> message;
  // A note for the user, which is not a failure (the passes whose pictures are not written,
  // what a PNG cannot hold of where its map lies). Never overlaps another call.
  std::function<void(const std::string& line)> note;
  // Each output as it is put in place.
  std::function<void(const RenderedOutput& output)> written;
};

struct RenderResult {
  int exit_code = 0;  // the renderer's: 0, 1 when a map or an output failed, 2 for bad usage
  bool stopped = false;
  std::vector<RenderFailure> failures;  // in the order they happened
};

// What a process keeps for all its runs: the FFT plans the build measured (loaded into FFTW once)
// and what a pass costs, and the summed passes' kernels, shared by every map of a size.
struct RenderMachine {
  SplatCosts costs;
  std::unique_ptr<KernelSumCache, KernelSumCacheDeleter> sums = MakeKernelSumCache();
};

// Reads the figures the build leaves in `folder` (with its trailing slash), where GDAL's module
// is also looked for; without the figures the plans are estimated and the costs are the
// defaults. Call it before anything else of the library.
std::unique_ptr<RenderMachine> LoadRenderMachine(const std::string& folder);

// Runs the options' maps on this process (its threads, and a batch's maps side by side as memory
// allows). The failures are also told to the observer's `message`, one line each.
RenderResult RenderMaps(const RenderOptions& options, RenderMachine& machine,
                        const RenderObserver& observer = {});
