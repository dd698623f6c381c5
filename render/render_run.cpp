// RenderMaps on one process: a batch's maps on threads side by side while they fit in memory,
// each map read, its passes run on its share of the threads, its outputs written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "field/grid.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"
#include "maps/load_map.h"
#include "outputs/field_outputs.h"
#include "rasters/raster.h"
#include "rasters/raster_backend.h"
#include "render/field_memory.h"
#include "render/map_heights.h"
#include "render/map_outputs.h"
#include "render/process_memory.h"
#include "render/render.h"
#include "render/render_jobs.h"
#include "render/run_report.h"

std::unique_ptr<RenderMachine> LoadRenderMachine(const std::string& folder) {
  SetRasterModulePath(folder + kRasterModuleName);
  LoadTransformWisdom(folder + kWisdomName);
  LoadTransformWisdom(folder + kSingleWisdomName, Precision::kSingle);
  auto machine = std::make_unique<RenderMachine>();
  machine->costs = LoadSplatCosts(folder + kCostsName);
  return machine;
}

namespace {

// Memory the maps being worked on may take together: a batch runs its maps side by side only
// while they fit.
struct MemoryBudget {
  std::mutex mutex;
  std::condition_variable freed;
  double limit = 0, used = 0;
};

void Reserve(MemoryBudget& budget, double bytes) {
  std::unique_lock<std::mutex> lock(budget.mutex);
  // A map larger than the whole budget still runs, alone.
  budget.freed.wait(lock, [&] { return budget.used == 0 || budget.used + bytes <= budget.limit; });
  budget.used += bytes;
}

void Release(MemoryBudget& budget, double bytes) {
  {
    std::lock_guard<std::mutex> lock(budget.mutex);
    budget.used -= bytes;
  }
  budget.freed.notify_all();
}

// Held for the map while it is worked on.
struct Reservation {
  MemoryBudget& budget;
  double bytes;
  Reservation(MemoryBudget& budget, double bytes) : budget(budget), bytes(bytes) {
    Reserve(budget, bytes);
  }
  ~Reservation() { Release(budget, bytes); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
};

struct Run {
  const RenderOptions& options;
  RenderMachine& machine;
  RunReport& report;
  MapReading reading;
  std::vector<Job> jobs;
  int threads_per_map = 1;
  std::atomic<double> held{0.0};  // what the process holds for the whole run
  bool gdal_counted = false;      // GDAL's module among it
  MemoryBudget budget;
  std::atomic<size_t> next{0};
};

// What the process holds from now to the end of the run, beside the maps worked on.
void HoldForTheRun(Run& run, double bytes) {
  if (bytes <= 0.0) return;
  std::lock_guard<std::mutex> lock(run.budget.mutex);
  run.held = run.held + bytes;
  run.budget.limit -= bytes;
}

// Renders one map; returns its failure (an empty line: none).
RenderFailure RenderMap(Run& run, size_t index) {
  const Job& job = run.jobs[index];
  const RenderOptions& options = run.options;
  RunReport& report = run.report;
  auto failure = [&](FailureKind kind, const std::string& line) {
    return RenderFailure{index, kind, line};
  };
  // A map's heights may find too little memory as they are read, after the check.
  auto unusable = [&](const std::string& why) {
    const bool memory = why.rfind("there is not enough memory", 0) == 0;
    return failure(memory ? FailureKind::kMemory : FailureKind::kUnusable, CannotUse(job.map, why));
  };
  if (!ReportStage(report, index, kReadingStep, 0.0)) return {};
  const int64_t need = options.full_size ? 1 : options.size;
  OpenedMap map;
  std::string error = OpenMap(job.map, run.reading, need, map);
  if (!error.empty()) return unusable(error);
  NoteWhatOutputsLose(report, options, job.map, map.profile);
  const FieldSize size =
      options.full_size ? FieldSize{map.width, map.height} : FieldSize{options.size, options.size};
  const MapNeeds needs = NeedsOfMap(options, map, size);
  if (needs.gdal) HoldForTheRun(run, AddressSpaceOfGdal(run.gdal_counted));
  const double beside = BytesBesideTheField(needs);
  error = CheckFieldFits(size, options.passes, options.each, run.held + beside, options.precision,
                         run.threads_per_map);
  if (!error.empty()) return failure(FailureKind::kMemory, CannotUse(job.map, error));
  const Reservation reserved(run.budget, MapFieldBytes(size, options.passes, options.each,
                                                       options.precision, run.threads_per_map) +
                                             beside);

  MapHeights heights;
  const MapOutputs outputs{options, index, heights.facts, map.profile, size, run.threads_per_map};
  auto write = [&](const OutputTarget& target, const Grid& accumulator, int64_t passes,
                   const RowsDone& rows_done) {
    return WriteMapOutput(outputs, report, target, RowsOfGrid(accumulator, heights.no_data),
                          OutputRange(accumulator, heights.no_data), passes, rows_done);
  };
  try {
    error = ReadMapHeights(
        map, size, run.reading, run.threads_per_map, heights, {},
        [&](double done) { return ReportStage(report, index, kReadingStep, ReadingShare(done)); });
    if (!KeepGoing(report)) return {};
    if (!error.empty()) return unusable(error);
    PlumeField field =
        MakePlumeField(std::move(heights.heights), run.machine.costs, run.threads_per_map);
    field.edges = options.edges;
    field.precision = options.precision;
    PassObserver observer;
    int64_t passes_done = 0;
    observer.step = [&](double done) {
      return ReportStage(report, index, PassesStep(options, passes_done), PassesShare(done));
    };
    if (options.each) {
      EachPictures each;
      // The bar stays on the pass while its picture is written; the run may still be stopped.
      each.write = [&](const Grid& accumulator, int64_t pass) {
        return write(job.outputs[static_cast<size_t>(pass)], accumulator, pass + 1,
                     [&](double) { return KeepGoing(report); });
      };
      observer.pass_done = [&](int64_t pass, bool changed) {
        passes_done = pass + 1;
        if (!TakePass(each, field.accumulator, pass, changed)) throw RunStopped();
      };
      try {
        RunFieldPasses(field, options.passes, true, nullptr, observer);
      } catch (const RunStopped&) {
        if (!KeepGoing(report)) return {};
        return failure(FailureKind::kUnusable, each.failure);
      }
      const std::string unwritten = UnwrittenPassesLine(each, options.passes, job.map);
      if (!unwritten.empty()) ReportNote(report, unwritten);
      return {};
    }
    const int64_t ran =
        RunFieldPasses(field, options.passes, false, run.machine.sums.get(), observer);
    error = write(job.outputs[0], field.accumulator, ran, [&](double done) {
      return ReportStage(report, index, kWritingStep, WritingShare(done));
    });
    if (!KeepGoing(report)) return {};
    if (!error.empty()) return failure(FailureKind::kUnusable, error);
  } catch (const RunStopped&) {
    return {};
  } catch (const std::bad_alloc&) {
    return failure(FailureKind::kMemory, CannotUse(job.map, NotEnoughMemoryLine(size)));
  }
  return {};
}

void Work(Run& run) {
  for (size_t index = run.next++; index < run.jobs.size(); index = run.next++) {
    if (!KeepGoing(run.report)) continue;
    const RenderFailure failure = RenderMap(run, index);
    if (!failure.line.empty()) ReportFailure(run.report, failure);
    ReportMapDone(run.report, index);
  }
}

// The workers of a batch beside the calling thread, and when the last of them is done.
struct Workers {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable done;
  size_t running = 0;
};

// The other workers joined; meanwhile the calling thread polls the observer a few times a second,
// so that a caller who can only hear a stop on its own thread (Python's Ctrl-C) is heard.
void JoinPolling(Run& run, Workers& workers) {
  std::unique_lock<std::mutex> lock(workers.mutex);
  while (!workers.done.wait_for(lock, std::chrono::milliseconds(100),
                                [&] { return workers.running == 0; })) {
    lock.unlock();
    KeepGoing(run.report);
    lock.lock();
  }
  lock.unlock();
  for (std::thread& other : workers.threads) other.join();
}

}  // namespace

RenderResult RenderMaps(const RenderOptions& options, RenderMachine& machine,
                        const RenderObserver& observer) {
  RunReport report(observer, options.maps.size());
  Run run{options, machine, report, MapReadingOf(options), {}, 1, 0.0, false, {}, {}};
  std::string usage = CheckRenderOptions(options);
  if (usage.empty()) usage = CheckOutputCreation(options);
  if (!usage.empty()) {
    ReportFailure(report, RenderFailure{0, FailureKind::kUsage, usage});
    return FinishReport(report);
  }
  if (!options.out_dir.empty()) {
    // A folder that is not there yet is made, with its parents, as an output folder is expected
    // to be; only something that is there and is not a folder is refused.
    const std::string error = MakeOutputFolder(options.out_dir);
    if (!error.empty()) {
      ReportFailure(report, RenderFailure{0, FailureKind::kUnusable, error});
      return FinishReport(report);
    }
  }
  const int refused = PlanJobs(options, run.jobs, [&](const std::string& line) {
    ReportFailure(report, RenderFailure{0, FailureKind::kUnusable, line});
  });
  if (refused >= 0) {
    if (refused == 2) report.result.failures.back().kind = FailureKind::kUsage;
    return FinishReport(report);
  }
  // Under a limit of the address space, the maps worked on side by side share what it leaves.
  run.held = AddressSpaceOfTheRun();
  run.gdal_counted = RastersLoaded();
  run.budget.limit = AddressSpaceLimited() ? static_cast<double>(MemoryLimit()) - run.held
                                           : static_cast<double>(MachineMemory()) / 4 * 3;

  const int threads =
      options.threads > 0 ? static_cast<int>(options.threads) : DefaultTransformThreads();
  const size_t workers = std::min<size_t>(run.jobs.size(), static_cast<size_t>(threads));
  run.threads_per_map = std::max(1, threads / static_cast<int>(std::max<size_t>(1, workers)));
  Workers others;
  for (size_t i = 1; i < workers; ++i) {
    try {
      std::lock_guard<std::mutex> lock(others.mutex);
      others.threads.emplace_back([&run, &others] {
        Work(run);
        std::lock_guard<std::mutex> done(others.mutex);
        --others.running;
        others.done.notify_all();
      });
      ++others.running;
    } catch (const std::system_error&) {
      break;  // the maps are shared among the threads there are
    }
  }
  Work(run);
  JoinPolling(run, others);
  return FinishReport(report);
}
