// plumefield-render: the program's passes without a window, over maps of any size, written to
// pictures.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/render_progress.h"
#include "field/grid.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"
#include "maps/load_map.h"
#include "outputs/field_outputs.h"
#include "outputs/output_file.h"
#include "render/field_memory.h"
#include "render/map_heights.h"
#include "render/render_jobs.h"
#include "render/render_options.h"
#include "render/render_record.h"

namespace {

// Memory the maps being worked on may take together: a batch runs its maps side by side only
// while they fit.
struct MemoryBudget {
  std::mutex mutex;
  std::condition_variable freed;
  int64_t limit = 0, used = 0;
};

void Reserve(MemoryBudget& budget, int64_t bytes) {
  std::unique_lock<std::mutex> lock(budget.mutex);
  // A map larger than the whole budget still runs, alone.
  budget.freed.wait(lock, [&] { return budget.used == 0 || budget.used + bytes <= budget.limit; });
  budget.used += bytes;
}

void Release(MemoryBudget& budget, int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(budget.mutex);
    budget.used -= bytes;
  }
  budget.freed.notify_all();
}

struct Run {
  RenderOptions options;
  MapReading reading;
  std::vector<Job> jobs;
  SplatCosts costs;
  int threads_per_map = 1;
  RenderProgressPtr progress;
  MemoryBudget budget;
  std::unique_ptr<KernelSumCache, KernelSumCacheDeleter> sums = MakeKernelSumCache();
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
};

// Bytes a map's field needs beyond the decoded map (FieldPassBytes).
int64_t FieldBytes(FieldSize size, Precision precision, bool each, int threads) {
  FieldPasses passes;
  passes.size = size;
  passes.each = each;
  passes.precision = precision;
  passes.threads = threads;
  return static_cast<int64_t>(FieldPassBytes(passes));
}

// What a map's outputs are made from besides the accumulator.
struct MapOutputs {
  const Run& run;
  const MapHeights& heights;
  const GeoProfile& profile;
  std::function<void(double)> rows_done;
};

// Writes one output with the record of how it was made (`passes` being those the accumulator
// holds); returns the failure's line, or an empty string.
std::string WritePicture(const MapOutputs& map, const OutputTarget& target, const Grid& accumulator,
                         int64_t passes) {
  const RenderOptions& options = map.run.options;
  const FieldRange range = OutputRange(accumulator, map.heights.no_data);
  const TextItems record =
      OutputRecord(options, map.heights.facts, passes, SizeOf(accumulator), range);
  OutputForm form;
  form.depth = options.depth;
  form.colour = options.colour;
  form.tiff = NamesTiff(target.named);
  // A picture's float TIFF keeps the plain strips it always had.
  form.plain_tiff = options.depth == "float" && !map.heights.facts.elevation;
  const Run& run = map.run;
  const std::string error = WriteFieldOutput(
      target, accumulator, form, range, FieldPlace{map.heights.no_data, map.profile}, record,
      run.threads_per_map,
      [&run](const OutputTarget& beside) { return IsAnInput(run.options, beside); }, map.rows_done);
  return error.empty() ? error : "cannot write " + AbsolutePath(target.named) + ": " + error;
}

// Returns the failure's line, or an empty string.
std::string RenderMap(Run& run, size_t index) {
  const Job& job = run.jobs[index];
  const RenderOptions& options = run.options;
  RenderProgress& progress = *run.progress;
  SetMapStage(progress, index, "reading", 0.0);
  const int64_t need = options.full_size ? 1 : options.size;
  OpenedMap map;
  std::string error = OpenMap(job.map, run.reading, need, map);
  if (!error.empty()) return "cannot use " + AbsolutePath(job.map) + ": " + error;
  const FieldSize size =
      options.full_size ? FieldSize{map.width, map.height} : FieldSize{options.size, options.size};
  error = CheckFieldFits(size, options.each, 0.0, options.precision, run.threads_per_map);
  if (!error.empty()) return "cannot use " + AbsolutePath(job.map) + ": " + error;
  const int64_t bytes = FieldBytes(size, options.precision, options.each, run.threads_per_map);
  Reserve(run.budget, bytes);
  std::string failure;
  // A map's bar: a tenth for reading it, most for its passes, the last tenth for its pictures.
  auto writing = [&](double done) { SetMapStage(progress, index, "writing", 0.9 + 0.1 * done); };
  MapHeights heights;
  MapOutputs outputs{run, heights, map.profile, writing};
  EachPictures each;
  each.write = [&](const Grid& accumulator, int64_t pass) {
    return WritePicture(outputs, job.outputs[static_cast<size_t>(pass)], accumulator, pass + 1);
  };
  try {
    error = ReadMapHeights(map, size, run.reading, run.threads_per_map, heights);
    if (!error.empty()) {
      Release(run.budget, bytes);
      return "cannot use " + AbsolutePath(job.map) + ": " + error;
    }
    PlumeField field = MakePlumeField(std::move(heights.heights), run.costs, run.threads_per_map);
    field.edges = options.edges;
    field.precision = options.precision;
    PassObserver observer;
    int64_t passes_done = 0;
    observer.step = [&](double done) {
      const std::string stage =
          options.each
              ? "pass " + std::to_string(std::min(passes_done + 1, options.passes)) + " of " +
                    std::to_string(options.passes)
              : std::to_string(options.passes) + (options.passes == 1 ? " pass" : " passes");
      SetMapStage(progress, index, stage, 0.1 + 0.8 * done);
      return true;
    };
    if (options.each) {
      outputs.rows_done = {};  // the bar stays on the pass; its clock moves on
      observer.pass_done = [&](int64_t pass, bool changed) {
        passes_done = pass + 1;
        if (!TakePass(each, field.accumulator, pass, changed)) throw RunStopped();
      };
      try {
        RunFieldPasses(field, options.passes, true, nullptr, observer);
      } catch (const RunStopped&) {
        failure = each.failure;
      }
      const std::string unwritten = UnwrittenPassesLine(each, options.passes, job.map);
      if (failure.empty() && !unwritten.empty()) ReportLine(progress, unwritten);
    } else {
      const int64_t ran = RunFieldPasses(field, options.passes, false, run.sums.get(), observer);
      failure = WritePicture(outputs, job.outputs[0], field.accumulator, ran);
    }
  } catch (const std::bad_alloc&) {
    failure = "cannot use " + AbsolutePath(job.map) + ": " + NotEnoughMemoryLine(size);
  }
  Release(run.budget, bytes);
  return failure;
}

void Work(Run& run) {
  for (size_t index = run.next++; index < run.jobs.size(); index = run.next++) {
    const std::string failure = RenderMap(run, index);
    if (!failure.empty()) {
      run.failed = true;
      ReportLine(*run.progress, failure);
    }
    SetMapDone(*run.progress, index);
  }
}

// Under mpirun the run is shared among the processes: the MPI program beside this one takes it
// over, with the same arguments. Returns only when it cannot.
int RunUnderMpirun(char** argv) {
  const std::string mpi = ProgramFolder() + "plumefield-render-mpi";
  execv(mpi.c_str(), argv);
  std::fprintf(stderr,
               "plumefield-render: started by mpirun, but %s cannot be run (%s): this build has "
               "no MPI; run plumefield-render without mpirun\n",
               mpi.c_str(), std::strerror(errno));
  return 1;
}

bool StartedByMpirun() {
  return std::getenv("OMPI_COMM_WORLD_SIZE") || std::getenv("PMIX_RANK") || std::getenv("PMI_RANK");
}

}  // namespace

int main(int argc, char** argv) {
  if (StartedByMpirun()) return RunUnderMpirun(argv);
  Run run;
  const int parsed = ParseRenderOptions(argc, argv, run.options);
  if (parsed >= 0) return parsed;
  if (run.options.in_place) {
    std::fprintf(stderr, "plumefield-render: --in-place is for a run under mpirun\n%s",
                 kRenderUsage);
    return 2;
  }
  StartOutputCleanup();  // before any other thread
  run.progress = StartRenderProgress(isatty(STDERR_FILENO), run.options.maps.size());

  if (!run.options.out_dir.empty()) {
    // A folder that is not there yet is made, with its parents, as an output folder is expected
    // to be; only something that is there and is not a folder is refused.
    const std::string error = MakeOutputFolder(run.options.out_dir);
    if (!error.empty()) {
      ReportLine(*run.progress, error);
      return 1;
    }
  }
  run.reading = MapReadingOf(run.options);
  const int refused = PlanJobs(run.options, run.jobs,
                               [&](const std::string& line) { ReportLine(*run.progress, line); });
  if (refused >= 0) return refused;

  const std::string folder = ProgramFolder();
  LoadTransformWisdom(folder + kWisdomName);
  LoadTransformWisdom(folder + kSingleWisdomName, Precision::kSingle);
  run.costs = LoadSplatCosts(folder + kCostsName);
  run.budget.limit = MachineMemory() / 4 * 3;

  const int threads =
      run.options.threads > 0 ? static_cast<int>(run.options.threads) : DefaultTransformThreads();
  const size_t workers = std::min<size_t>(run.jobs.size(), static_cast<size_t>(threads));
  run.threads_per_map = std::max(1, threads / static_cast<int>(workers));
  std::vector<std::thread> others;
  for (size_t i = 1; i < workers; ++i) {
    try {
      others.emplace_back(Work, std::ref(run));
    } catch (const std::system_error&) {
      break;  // the maps are shared among the threads there are
    }
  }
  Work(run);
  for (std::thread& other : others) other.join();
  FinishRenderProgress(*run.progress);
  return run.failed ? 1 : 0;
}
