// plumefield-render: the program's passes without a window, over maps of any size, written to
// pictures.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/field_outputs.h"
#include "app/load_map.h"
#include "app/map_heights.h"
#include "app/render_options.h"
#include "app/render_progress.h"
#include "app/render_record.h"
#include "field/grid.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"
#include "io/output_file.h"

namespace {

// One map and the pictures it gives.
struct Job {
  std::string map;
  std::vector<OutputTarget> outputs;  // one, or one per pass
};

// Memory the maps being worked on may take together: a batch runs its maps side by side only
// while they fit.
struct MemoryBudget {
  std::mutex mutex;
  std::condition_variable freed;
  int64_t limit = 0, used = 0;
};

int64_t MachineMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : int64_t{8} << 30;
}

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

// Bytes a map's field needs beyond the decoded map: heights and accumulator, and at most three
// transform buffers.
int64_t FieldBytes(FieldSize size) {
  const int64_t cells = size.width * size.height;
  return 16 * cells + 3 * TransformBufferBytes(TransformShapeFor(size));
}

// The memory this process can have: the machine's, or less where a limit is set.
int64_t MemoryLimit() {
  int64_t limit = MachineMemory();
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    limit = std::min(limit, static_cast<int64_t>(space.rlim_cur));
  }
  return limit;
}

std::string InBinaryUnits(double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  for (; bytes >= 1024 && unit < 6; ++unit) bytes /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
  return text;
}

// Refuses, before any work, a field that cannot fit here: the heights and the accumulator, the
// transform buffers of its passes (two when they are summed, with one more cell for the signs'
// sum; three for one pass at a time, and the accumulator of pictures held back), and a bit a
// cell for the cells without data. Counted in doubles, since a raster's side may pass two
// thousand million.
std::string CheckFieldFits(FieldSize size, bool each) {
  const TransformShape shape = TransformShapeFor(size);
  const double cells = static_cast<double>(size.width) * static_cast<double>(size.height);
  const double buffer = 8.0 * static_cast<double>(shape.period_x) *
                        (2.0 * static_cast<double>(shape.period_y / 2 + 1));
  const double need = 16.0 * cells + (each ? 3.0 : 2.0) * buffer + 8.0 * cells + cells / 8;
  const int64_t limit = MemoryLimit();
  if (need <= static_cast<double>(limit)) return {};
  return "there is not enough memory for the " + std::to_string(size.width) + "\u00d7" +
         std::to_string(size.height) + " field: it needs " + InBinaryUnits(need) + ", and " +
         InBinaryUnits(static_cast<double>(limit)) + " can be had here";
}

bool IsAnInput(const Run& run, const OutputTarget& target) {
  for (const std::string& map : run.options.maps) {
    if (IsSameFile(target, map)) return true;
  }
  return false;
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
      run.threads_per_map, [&run](const OutputTarget& beside) { return IsAnInput(run, beside); },
      map.rows_done);
  return error.empty() ? error : "cannot write " + AbsolutePath(target.named) + ": " + error;
}

// The pictures of --each as the passes go: a pass that changes nothing has the picture of the
// one before, and is held back until a later pass changes the field, so that no picture is
// written past the last pass that changes it. While pictures are held back the accumulator they
// show is kept.
struct EachPictures {
  const Job& job;
  const MapOutputs& outputs;
  int64_t written = 0;  // pictures of passes 0 … written − 1 are out
  int64_t last_changing = -1;
  std::optional<Grid> held;  // the accumulator the held-back pictures show
  std::string failure;
};

void WriteEachPicture(EachPictures& each, const Grid& accumulator, int64_t pass) {
  each.failure = WritePicture(each.outputs, each.job.outputs[static_cast<size_t>(pass)],
                              accumulator, pass + 1);
  if (!each.failure.empty()) throw RunStopped();
  each.written = pass + 1;
}

void TakePass(EachPictures& each, const Grid& accumulator, int64_t pass, bool changed) {
  if (!changed && pass > 0) {
    if (!each.held) each.held = accumulator;
    return;
  }
  for (int64_t held = each.written; held < pass; ++held) WriteEachPicture(each, *each.held, held);
  each.held.reset();
  WriteEachPicture(each, accumulator, pass);
  if (changed) each.last_changing = pass;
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
  error = CheckFieldFits(size, options.each);
  if (!error.empty()) return "cannot use " + AbsolutePath(job.map) + ": " + error;
  const int64_t bytes = FieldBytes(size);
  Reserve(run.budget, bytes);
  std::string failure;
  // A map's bar: a tenth for reading it, most for its passes, the last tenth for its pictures.
  auto writing = [&](double done) { SetMapStage(progress, index, "writing", 0.9 + 0.1 * done); };
  MapHeights heights;
  MapOutputs outputs{run, heights, map.profile, writing};
  EachPictures each{job, outputs, 0, -1, std::nullopt, {}};
  try {
    error = ReadMapHeights(map, size, run.reading, run.threads_per_map, heights);
    if (!error.empty()) {
      Release(run.budget, bytes);
      return "cannot use " + AbsolutePath(job.map) + ": " + error;
    }
    PlumeField field = MakePlumeField(std::move(heights.heights), run.costs, run.threads_per_map);
    field.edges = options.edges;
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
        TakePass(each, field.accumulator, pass, changed);
      };
      try {
        RunFieldPasses(field, options.passes, true, nullptr, observer);
      } catch (const RunStopped&) {
        failure = each.failure;
      }
      if (failure.empty() && each.written < options.passes) {
        const std::string last = each.last_changing < 0
                                     ? "no pass changes the field"
                                     : "pass " + std::to_string(each.last_changing) +
                                           " is the last that changes the field";
        ReportLine(progress, AbsolutePath(job.map) + ": " + last + "; the pictures of passes " +
                                 std::to_string(each.written) + " to " +
                                 std::to_string(options.passes - 1) +
                                 " would be the same and are not written");
      }
    } else {
      const int64_t ran = RunFieldPasses(field, options.passes, false, run.sums.get(), observer);
      failure = WritePicture(outputs, job.outputs[0], field.accumulator, ran);
    }
  } catch (const std::bad_alloc&) {
    failure = "cannot use " + AbsolutePath(job.map) + ": there is not enough memory for the " +
              std::to_string(size.width) + "\u00d7" + std::to_string(size.height) + " field";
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

// Every output resolved and checked before any work: two maps never write one file, and no
// output is ever an input. Returns the exit code for a refusal, or -1.
int PlanJobs(Run& run) {
  std::map<OutputDestination, std::string> written_by;  // destination → map
  for (const std::string& map : run.options.maps) {
    Job job{map, {}};
    for (const std::string& name : OutputNames(run.options, map)) {
      OutputTarget target;
      const std::string error = ResolveOutput(name, target);
      if (!error.empty()) {
        ReportLine(*run.progress, "cannot write " + AbsolutePath(name) + ": " + error);
        return 1;
      }
      for (const std::string& input : run.options.maps) {
        if (IsSameFile(target, input)) {
          ReportLine(*run.progress, "cannot write " + AbsolutePath(name) +
                                        ": it is the input map " + AbsolutePath(input) +
                                        ", which is never overwritten");
          return 1;
        }
      }
      // Two outputs in one stream would be written into it at once, one picture's bytes among
      // the other's: refused like two outputs that are one file.
      const auto [at, fresh] = written_by.emplace(DestinationOf(target), map);
      if (!fresh) {
        const std::string both = at->second == map ? "two pictures of the map " + map
                                                   : "the maps " + at->second + " and " + map;
        ReportLine(*run.progress, both + " would both be written to " + target.destination);
        return 2;
      }
      job.outputs.push_back(target);
    }
    run.jobs.push_back(std::move(job));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  const int parsed = ParseRenderOptions(argc, argv, run.options);
  if (parsed >= 0) return parsed;
  StartOutputCleanup();  // before any other thread
  run.progress = StartRenderProgress(isatty(STDERR_FILENO), run.options.maps.size());

  if (!run.options.out_dir.empty()) {
    // A folder that is not there yet is made, with its parents, as an output folder is expected
    // to be; only something that is there and is not a folder is refused.
    const std::string& folder = run.options.out_dir;
    std::error_code failed;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 && errno == ENOENT &&
        !std::filesystem::create_directories(folder, failed) && failed) {
      ReportLine(*run.progress,
                 "cannot make the folder " + AbsolutePath(folder) + ": " + failed.message());
      return 1;
    }
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      ReportLine(*run.progress,
                 "cannot write into " + AbsolutePath(folder) + ": it is not a folder");
      return 1;
    }
  }
  run.reading.heights = run.options.heights == "blue"        ? HeightsSource::kBlue
                        : run.options.heights == "elevation" ? HeightsSource::kElevation
                                                             : HeightsSource::kByKind;
  run.reading.band = static_cast<int>(run.options.band);
  run.reading.rule = run.options.elevation;
  run.reading.shapes_elevations = run.options.band > 0 || run.options.elevation.has_range ||
                                  run.options.elevation.has_sea_level;
  const int refused = PlanJobs(run);
  if (refused >= 0) return refused;

  const std::string folder = ProgramFolder();
  LoadTransformWisdom(folder + kWisdomName);
  run.costs = LoadSplatCosts(folder + kCostsName);
  run.budget.limit = MachineMemory() / 4 * 3;

  const int threads = DefaultTransformThreads();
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
