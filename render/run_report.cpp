/*
 * Keeps a run's shared progress record and passes events to the observer's optional callbacks,
 * each under the report's mutex. Workers report each map's stage and its end, along with failures
 * and notes. Stopping is set when the observer declines progress or reports cancellation, and it
 * is never cleared. After that, KeepGoing stays false, and FinishReport turns the record into a
 * result and an exit code.
 */
#include "render/run_report.h"

#include <algorithm>

std::string StepText(const RenderStep& step) {
  const std::string of = " of " + std::to_string(step.maps);
  // With no step text, several maps show e.g. "2 of 5 maps" and a single map shows nothing.
  // Otherwise several maps prefix e.g. "map 3 of 5, ", numbered from one.
  if (step.doing.empty()) return step.maps > 1 ? std::to_string(step.maps_done) + of + " maps" : "";
  if (step.maps <= 1) return step.doing;
  return "map " + std::to_string(step.map + 1) + of + ", " + step.doing;
}

namespace {

bool Cancelled(const RunReport& report) {
  return report.observer.cancelled && report.observer.cancelled();
}

// Called holding the mutex: tells the observer the run's share and the step of the first map
// being worked on.
void TellProgress(RunReport& report) {
  if (!report.observer.progress) return;
  double done = static_cast<double>(report.maps_done);
  // Each map in progress adds its own share: with 4 maps, 1 done and another half through, this
  // gives (1 + 0.5) / 4 = 0.375.
  for (const auto& [map, stage] : report.working) done += stage.done;
  done /= static_cast<double>(std::max<size_t>(1, report.maps));
  RenderStep step;
  step.maps = report.maps;
  step.maps_done = report.maps_done;
  if (!report.working.empty()) {
    step.map = report.working.begin()->first;
    step.doing = report.working.begin()->second.doing;
  }
  if (!report.observer.progress(std::clamp(done, 0.0, 1.0), step)) report.stopping = true;
}

}  // namespace

bool ReportStage(RunReport& report, size_t map, const std::string& doing, double done) {
  {
    std::lock_guard<std::mutex> lock(report.mutex);
    report.working[map] = {doing, std::clamp(done, 0.0, 1.0)};
    if (!report.stopping) TellProgress(report);
  }
  return KeepGoing(report);
}

bool KeepGoing(RunReport& report) {
  if (!report.stopping && Cancelled(report)) report.stopping = true;
  return !report.stopping;
}

void ReportMapDone(RunReport& report, size_t map) {
  std::lock_guard<std::mutex> lock(report.mutex);
  report.working.erase(map);
  ++report.maps_done;
  // maps_whole counts only the maps ended before any stop. FinishReport compares it with maps to
  // tell whether the run was cut short.
  if (!report.stopping) ++report.maps_whole;
  if (!report.stopping) TellProgress(report);
}

void ReportFailure(RunReport& report, const RenderFailure& failure) {
  std::lock_guard<std::mutex> lock(report.mutex);
  report.result.failures.push_back(failure);
  if (report.observer.message) report.observer.message(failure.line);
}

void ReportNote(RunReport& report, const std::string& line) {
  std::lock_guard<std::mutex> lock(report.mutex);
  if (report.observer.note) report.observer.note(line);
}

void ReportWritten(RunReport& report, const RenderedOutput& output) {
  std::lock_guard<std::mutex> lock(report.mutex);
  if (report.observer.written) report.observer.written(output);
}

RenderResult FinishReport(RunReport& report) {
  std::lock_guard<std::mutex> lock(report.mutex);
  RenderResult result = report.result;
  result.stopped = report.stopping && report.maps_whole < report.maps;
  result.exit_code = 0;
  for (const RenderFailure& failure : result.failures) {
    // Usage failures give exit code 2 and any other failure gives 1, the highest one winning. A
    // stopped run with no failure still exits 1.
    result.exit_code = std::max(result.exit_code, failure.kind == FailureKind::kUsage ? 2 : 1);
  }
  if (result.stopped && result.exit_code == 0) result.exit_code = 1;
  return result;
}

std::string PassesStep(const RenderOptions& options, int64_t passes_done) {
  if (!options.each) {
    return std::to_string(options.passes) + (options.passes == 1 ? " pass" : " passes");
  }
  // With one picture per pass, the step names the pass under way, capped at the total: after 3 of
  // 3 passes it still reads "pass 3 of 3".
  return "pass " + std::to_string(std::min(passes_done + 1, options.passes)) + " of " +
         std::to_string(options.passes);
}
