// The renderer's progress bar, on stderr when it is a terminal: the map being worked on and what
// it is doing ("reading", "pass 3 of 9", "writing"), the share of the whole run done, and the
// seconds since the start. A thread of its own redraws it twice a second, so the bar moves even
// while one long step runs (a decode, a transform of a large field). Failures are lines in its
// place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct RenderProgress;
struct RenderProgressDeleter {
  void operator()(RenderProgress* progress) const;
};
using RenderProgressPtr = std::unique_ptr<RenderProgress, RenderProgressDeleter>;

// With `shown` false nothing is drawn, but failures are still reported.
RenderProgressPtr StartRenderProgress(bool shown, size_t maps);

// What map `map` is doing, and the share of its own work done, 0 to 1.
void SetMapStage(RenderProgress& progress, size_t map, const std::string& stage, double done);
void SetMapDone(RenderProgress& progress, size_t map);

// One line on stderr ("plumefield-render: line"), the bar drawn again after it.
void ReportLine(RenderProgress& progress, const std::string& line);

// Draws the bar a last time and ends its line; nothing more is drawn.
void FinishRenderProgress(RenderProgress& progress);
