/*
 * Draws the renderer's progress on stderr, either as a bar redrawn by a ticker thread or as
 * GDAL-style dots and tens. All state lives in one RenderProgress, and every call that draws holds
 * its mutex, so the ticker and the callers never interleave their output. FinishRenderProgress
 * sets stopping, after which nothing more is drawn, then wakes the ticker and joins it. The
 * deleter calls it, so dropping the pointer also ends the thread.
 */
#include "app/render_progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "maps/load_map.h"

struct RenderProgress {
  std::mutex mutex;
  std::condition_variable stop_asked;
  ProgressForm form = ProgressForm::kNone;
  bool stopping = false, on_screen = false;
  // Starting at -1 makes the first step printed step 0, the "0".
  int ticks = -1;  // of the plain progress: the last of its 40 steps of 2.5% printed
  double share = 0.0;
  std::string step;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::thread ticker;
};

namespace {

constexpr int kBarWidth = 30;

// The plain progress's 40 steps: each prints a dot, every fourth the tens done instead.
constexpr int kTicks = 40;

// Called with the mutex held: the plain progress's steps up to `tick`.
void PrintTicks(RenderProgress& progress, int tick) {
  std::string text;
  while (progress.ticks < tick) {
    ++progress.ticks;
    // A share of 0.3 gives tick 12, which prints "0...10...20...30" for steps 0 to 12; step 40
    // prints "100".
    text += progress.ticks % 4 == 0 ? std::to_string(progress.ticks / 4 * 10) : ".";
  }
  if (text.empty()) return;
  if (progress.ticks == kTicks) text += " - done.\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  // Below step 40 the line is left open, so ReportLine must end it before writing its own line.
  progress.on_screen = progress.ticks < kTicks;
}

// Called with the mutex held.
void DrawBar(RenderProgress& progress) {
  if (progress.form != ProgressForm::kBar) return;
  // A share of 0.5 fills 15 of the 30 cells. "\r" returns to the line's start, and "\x1b[K" clears
  // whatever a longer earlier line left after it.
  const int filled = std::clamp(static_cast<int>(progress.share * kBarWidth), 0, kBarWidth);
  std::string line = "\r";
  if (!progress.step.empty()) line += progress.step + " ";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - progress.start)
                           .count();
  line += '[';
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(kBarWidth - filled), ' ');
  line += "] ";
  line += std::to_string(seconds);
  line += " s\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  progress.on_screen = true;
}

void Tick(RenderProgress& progress) {
  std::unique_lock<std::mutex> lock(progress.mutex);
  while (!progress.stopping) {
    DrawBar(progress);
    // Wakes every 500 ms to update the elapsed seconds, or at once when notified; the wait
    // releases the mutex so other calls can draw meanwhile.
    progress.stop_asked.wait_for(lock, std::chrono::milliseconds(500));
  }
}

}  // namespace

void RenderProgressDeleter::operator()(RenderProgress* progress) const {
  FinishRenderProgress(*progress);
  delete progress;
}

ProgressForm ProgressFormFor(bool terminal, bool plain, bool quiet) {
  if (quiet) return ProgressForm::kNone;
  if (terminal) return ProgressForm::kBar;
  return plain ? ProgressForm::kPlain : ProgressForm::kNone;
}

RenderProgressPtr StartRenderProgress(ProgressForm form) {
  RenderProgressPtr progress(new RenderProgress);
  progress->form = form;
  if (form == ProgressForm::kBar) {
    try {
      progress->ticker = std::thread(Tick, std::ref(*progress));
    } catch (const std::system_error&) {
      // Without its thread the bar is drawn only as the steps change.
    }
  }
  return progress;
}

void ShowProgress(RenderProgress& progress, double share, const std::string& step) {
  // form is set before the ticker starts and never changes, so it is read without the lock.
  if (progress.form == ProgressForm::kNone) return;
  std::lock_guard<std::mutex> lock(progress.mutex);
  if (progress.form == ProgressForm::kPlain) {
    // The last step is the run's end, which only FinishRenderProgress knows.
    if (!progress.stopping) {
      PrintTicks(progress, std::clamp(static_cast<int>(share * kTicks), 0, kTicks - 1));
    }
    return;
  }
  // The bar is redrawn here only when the step text changes; a new share alone waits for the
  // ticker's next redraw.
  const bool redraw = progress.step != step;
  progress.share = std::clamp(share, 0.0, 1.0);
  progress.step = step;
  if (redraw && !progress.stopping) DrawBar(progress);
}

void ReportLine(RenderProgress& progress, const std::string& line) {
  std::lock_guard<std::mutex> lock(progress.mutex);
  if (progress.on_screen)
    std::fputs(progress.form == ProgressForm::kBar ? "\r\x1b[K" : "\n", stderr);
  progress.on_screen = false;
  Complain("plumefield-render", line);
  if (!progress.stopping) DrawBar(progress);
}

void FinishRenderProgress(RenderProgress& progress, bool done) {
  {
    std::lock_guard<std::mutex> lock(progress.mutex);
    if (progress.stopping) return;
    progress.stopping = true;
    DrawBar(progress);
    if (progress.form == ProgressForm::kPlain && done) PrintTicks(progress, kTicks);
    if (progress.on_screen) std::fputc('\n', stderr);
  }
  // Notified after the lock is released and joined outside it, because Tick needs the mutex to see
  // stopping and return.
  progress.stop_asked.notify_all();
  if (progress.ticker.joinable()) progress.ticker.join();
}
