// The renderer's progress on stderr, in one of two forms. On a terminal, a bar: the step the run
// is at ("map 2 of 5, reading", "pass 3 of 9", "writing"), the share of the whole run done, and
// the seconds since the start, redrawn twice a second by a thread of its own so that it moves even
// while one long step runs (a decode, a transform of a large field). Elsewhere, where asked, the
// plain progress of GDAL's utilities, which scripts and other programs follow: a dot for every
// 2.5% of the run and the tens between them, 0...10...20...30...40...50...60...70...80...90...100
// - done. Lines for the user are printed in their place.
#pragma once

#include <memory>
#include <string>

struct RenderProgress;
struct RenderProgressDeleter {
  void operator()(RenderProgress* progress) const;
};
using RenderProgressPtr = std::unique_ptr<RenderProgress, RenderProgressDeleter>;

enum class ProgressForm { kNone, kBar, kPlain };

// The form for a stderr that is a terminal or not: the bar on a terminal, GDAL's plain progress
// elsewhere when `plain` is asked for (--progress), nothing when `quiet`.
ProgressForm ProgressFormFor(bool terminal, bool plain, bool quiet);

// With kNone nothing is drawn, but lines are still printed.
RenderProgressPtr StartRenderProgress(ProgressForm form);

// The share of the run done (0 to 1) and its step as text.
void ShowProgress(RenderProgress& progress, double share, const std::string& step);

// One line on stderr ("plumefield-render: line"), the bar drawn again after it; the plain
// progress goes on in the line below it.
void ReportLine(RenderProgress& progress, const std::string& line);

// Draws the bar a last time and ends its line; nothing more is drawn. The plain progress is
// "100 - done." only when the run has written everything it was asked for (`done`); otherwise
// its line ends where it stands, as GDAL's utilities leave it when they fail.
void FinishRenderProgress(RenderProgress& progress, bool done = false);
