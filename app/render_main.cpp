// plumefield-render: the program's passes without a window, over maps of any size, written to
// pictures.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/field_outputs.h"
#include "app/load_map.h"
#include "app/map_heights.h"
#include "app/render_options.h"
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

// Lines on stderr, and the progress bar when stderr is a terminal: "map i of M, pass j of N".
struct Progress {
  std::mutex mutex;
  bool shown = false;
  size_t maps = 0;
  int64_t passes = 0;
  size_t maps_done = 0;
  std::chrono::steady_clock::time_point last_drawn{};
  bool bar_on_screen = false;
};

void DrawBar(Progress& progress, size_t map, int64_t pass, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - progress.last_drawn < std::chrono::milliseconds(50)) return;
  progress.last_drawn = now;
  constexpr int kBarWidth = 30;
  const double done =
      (static_cast<double>(progress.maps_done) +
       (progress.maps_done < progress.maps ? static_cast<double>(pass) / progress.passes : 0.0)) /
      static_cast<double>(progress.maps);
  const int filled = std::clamp(static_cast<int>(done * kBarWidth), 0, kBarWidth);
  std::string line = "\r";
  if (progress.maps > 1) {
    line += "map " + std::to_string(map + 1) + " of " + std::to_string(progress.maps) + ", ";
  }
  line += "pass " + std::to_string(pass) + " of " + std::to_string(progress.passes) + " [" +
          std::string(static_cast<size_t>(filled), '#') +
          std::string(static_cast<size_t>(kBarWidth - filled), ' ') + "]\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  progress.bar_on_screen = true;
}

void ReportPass(Progress& progress, size_t map, int64_t pass) {
  if (!progress.shown) return;
  std::lock_guard<std::mutex> lock(progress.mutex);
  DrawBar(progress, map, pass, false);
}

void ReportMapDone(Progress& progress, size_t map) {
  if (!progress.shown) return;
  std::lock_guard<std::mutex> lock(progress.mutex);
  ++progress.maps_done;
  DrawBar(progress, map, progress.passes, true);
}

void FinishBar(Progress& progress) {
  if (progress.shown && progress.bar_on_screen) std::fputc('\n', stderr);
}

// A line on stderr in place of the progress bar, which the next step draws again.
void ReportFailure(Progress& progress, const std::string& line) {
  std::lock_guard<std::mutex> lock(progress.mutex);
  if (progress.bar_on_screen) std::fputs("\r\x1b[K", stderr);
  progress.bar_on_screen = false;
  Complain("plumefield-render", line);
}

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
  Progress progress;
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
// sum; three for one pass at a time), and a bit a cell for the cells without data. Counted in
// doubles, since a raster's side may pass two thousand million.
std::string CheckFieldFits(FieldSize size, bool each) {
  const TransformShape shape = TransformShapeFor(size);
  const double cells = static_cast<double>(size.width) * static_cast<double>(size.height);
  const double buffer = 8.0 * static_cast<double>(shape.period_x) *
                        (2.0 * static_cast<double>(shape.period_y / 2 + 1));
  const double need = 16.0 * cells + (each ? 3.0 * buffer : 2.0 * buffer + 8.0 * cells) + cells / 8;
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

// Writes one output with the record of how it was made; returns the failure's line, or an
// empty string.
std::string WritePicture(const Run& run, const OutputTarget& target, const Grid& accumulator,
                         const MapHeights& heights, const GeoProfile& profile, int64_t passes) {
  const RenderOptions& options = run.options;
  const FieldRange range = OutputRange(accumulator, heights.no_data);
  const TextItems record = OutputRecord(options, heights.facts, passes, SizeOf(accumulator), range);
  OutputForm form;
  form.depth = options.depth;
  form.colour = options.colour;
  form.tiff = NamesTiff(target.named);
  // A picture's float TIFF keeps the plain strips it always had.
  form.plain_tiff = options.depth == "float" && !heights.facts.elevation;
  const std::string error = WriteFieldOutput(
      target, accumulator, form, range, FieldPlace{heights.no_data, profile}, record,
      run.threads_per_map, [&run](const OutputTarget& beside) { return IsAnInput(run, beside); });
  return error.empty() ? error : "cannot write " + AbsolutePath(target.named) + ": " + error;
}

// Returns the failure's line, or an empty string.
std::string RenderMap(Run& run, size_t index) {
  const Job& job = run.jobs[index];
  const RenderOptions& options = run.options;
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
  try {
    MapHeights heights;
    error = ReadMapHeights(map, size, run.reading, run.threads_per_map, heights);
    if (!error.empty()) {
      Release(run.budget, bytes);
      return "cannot use " + AbsolutePath(job.map) + ": " + error;
    }
    PlumeField field = MakePlumeField(std::move(heights.heights), run.costs, run.threads_per_map);
    const std::vector<KernelState> states = PassStates(size, options.passes);
    const auto reaching = static_cast<int64_t>(states.size());
    if (options.each) {
      const ProgressOutput quiet;
      for (int64_t pass = 0; pass < options.passes && failure.empty(); ++pass) {
        // Past the last pass that reaches the field, every picture is the one before.
        if (pass < reaching) {
          SplatFieldAuto(field, states[static_cast<size_t>(pass)], quiet);
        }
        failure = WritePicture(run, job.outputs[static_cast<size_t>(pass)], field.accumulator,
                               heights, map.profile, std::min(pass + 1, reaching));
        ReportPass(run.progress, index, pass + 1);
      }
    } else {
      const std::vector<SplatMethod> methods = ChooseSummedMethods(field, states);
      RunPasses(field, states, methods, run.sums.get(), [&](size_t pass) {
        ReportPass(run.progress, index, static_cast<int64_t>(pass) + 1);
      });
      failure =
          WritePicture(run, job.outputs[0], field.accumulator, heights, map.profile, reaching);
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
      ReportFailure(run.progress, failure);
    }
    ReportMapDone(run.progress, index);
  }
}

// Every output resolved and checked before any work: two maps never write one file, and no
// output is ever an input. Returns the exit code for a refusal, or -1.
int PlanJobs(Run& run) {
  std::map<std::string, std::string> written_by;  // destination → map
  for (const std::string& map : run.options.maps) {
    Job job{map, {}};
    for (const std::string& name : OutputNames(run.options, map)) {
      OutputTarget target;
      const std::string error = ResolveOutput(name, target);
      if (!error.empty()) {
        ReportFailure(run.progress, "cannot write " + AbsolutePath(name) + ": " + error);
        return 1;
      }
      for (const std::string& input : run.options.maps) {
        if (IsSameFile(target, input)) {
          ReportFailure(run.progress, "cannot write " + AbsolutePath(name) +
                                          ": it is the input map " + AbsolutePath(input) +
                                          ", which is never overwritten");
          return 1;
        }
      }
      const auto [at, fresh] = written_by.emplace(target.destination, map);
      if (!fresh && !target.stream) {
        ReportFailure(run.progress, "the maps " + at->second + " and " + map +
                                        " would both be written to " + target.destination);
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

  if (!run.options.out_dir.empty()) {
    // A folder that is not there yet is made, with its parents, as an output folder is expected
    // to be; only something that is there and is not a folder is refused.
    const std::string& folder = run.options.out_dir;
    std::error_code failed;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 && errno == ENOENT &&
        !std::filesystem::create_directories(folder, failed) && failed) {
      ReportFailure(run.progress,
                    "cannot make the folder " + AbsolutePath(folder) + ": " + failed.message());
      return 1;
    }
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      ReportFailure(run.progress,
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
  run.progress.shown = isatty(STDERR_FILENO);
  run.progress.maps = run.jobs.size();
  run.progress.passes = run.options.passes;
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
  FinishBar(run.progress);
  return run.failed ? 1 : 0;
}
