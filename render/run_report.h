// What a run tells its observer, gathered from the threads that work on its maps: each map's step
// and the share of its work done, the share of the whole run, failures and notes, the outputs
// written, and whether the run has been asked to stop. Shared by the run on one process and the
// run across MPI processes (whose first process speaks for all).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "render/render.h"

struct RunReport {
  RunReport(const RenderObserver& observer, size_t maps) : observer(observer), maps(maps) {}

  const RenderObserver& observer;
  const size_t maps;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // every call to the observer is made holding it
  struct Stage {
    std::string doing;
    double done = 0.0;
  };
  std::map<size_t, Stage> working;  // by map number
  size_t maps_done = 0;
  size_t maps_whole = 0;  // done before any stop was asked: their outputs are all written
  RenderResult result;
};

// Map `map` is at step `doing`, `done` (0 to 1) of its own work. False once the run is to stop.
bool ReportStage(RunReport& report, size_t map, const std::string& doing, double done);

// Whether the run goes on: false once the observer has asked it to stop.
bool KeepGoing(RunReport& report);

void ReportMapDone(RunReport& report, size_t map);

// A failure: its line to the observer, and into the result.
void ReportFailure(RunReport& report, const RenderFailure& failure);

// A note for the user, which is not a failure.
void ReportNote(RunReport& report, const std::string& line);

void ReportWritten(RunReport& report, const RenderedOutput& output);

// The run's outcome: its failures, whether it was stopped, and the exit code they give. A stop
// asked once every map is done (at the last call to the observer) stops nothing: the run is not
// stopped.
RenderResult FinishReport(RunReport& report);

// The steps of a map's work and the share of it each takes: a tenth for reading it, most for its
// passes, the last tenth for writing.
inline constexpr const char* kReadingStep = "reading";
inline constexpr const char* kWritingStep = "writing";
inline double ReadingShare(double done) {
  return 0.1 * done;
}
inline double PassesShare(double done) {
  return 0.1 + 0.8 * done;
}
inline double WritingShare(double done) {
  return 0.9 + 0.1 * done;
}

// The step of the passes: "9 passes" for their sum, "pass 3 of 9" with a picture of each.
std::string PassesStep(const RenderOptions& options, int64_t passes_done);
