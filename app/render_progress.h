// The renderer's progress bar, on stderr when it is a terminal: the step the run is at ("map 2
// of 5, reading", "pass 3 of 9", "writing"), the share of the whole run done, and the seconds
// since the start. A thread of its own redraws it twice a second, so the bar moves even while
// one long step runs (a decode, a transform of a large field). Lines for the user are printed in
// its place.
#pragma once

#include <memory>
#include <string>

struct RenderProgress;
struct RenderProgressDeleter {
  void operator()(RenderProgress* progress) const;
};
using RenderProgressPtr = std::unique_ptr<RenderProgress, RenderProgressDeleter>;

// With `shown` false nothing is drawn, but lines are still printed.
RenderProgressPtr StartRenderProgress(bool shown);

// The share of the run done (0 to 1) and its step as text.
void ShowProgress(RenderProgress& progress, double share, const std::string& step);

// One line on stderr ("plumefield-render: line"), the bar drawn again after it.
void ReportLine(RenderProgress& progress, const std::string& line);

// Draws the bar a last time and ends its line; nothing more is drawn.
void FinishRenderProgress(RenderProgress& progress);
