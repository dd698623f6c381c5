// plumefield-render: the program's passes without a window, over maps of any size, written to
// pictures.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/field_pictures.h"
#include "app/load_map.h"
#include "app/render_options.h"
#include "field/grid.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"
#include "io/output_file.h"
#include "io/picture_file.h"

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

// Rows of the accumulator for a picture, top row first, transposed from the x-major grid a block
// of rows at a time so that neither is walked across.
constexpr int64_t kRowBlock = 64;

template <typename Sample, typename Convert>
auto TransposedRows(const Grid& grid, Convert convert) {
  return [&grid, convert, block = std::vector<Sample>(), first = int64_t{-1}](int64_t y,
                                                                              Sample* row) mutable {
    if (first < 0 || y < first || y >= first + kRowBlock) {
      first = y - y % kRowBlock;
      const int64_t rows = std::min(kRowBlock, grid.height - first);
      block.resize(static_cast<size_t>(kRowBlock * grid.width));
      for (int64_t x = 0; x < grid.width; ++x) {
        for (int64_t r = 0; r < rows; ++r) {
          block[static_cast<size_t>(r * grid.width + x)] = convert(grid.at(x, first + r));
        }
      }
    }
    const Sample* from = &block[static_cast<size_t>((y - first) * grid.width)];
    std::copy(from, from + grid.width, row);
  };
}

std::string WritePicture(const OutputTarget& target, const Grid& accumulator,
                         const std::string& depth) {
  const int64_t width = accumulator.width, height = accumulator.height;
  if (depth == "float") {
    return WriteOutput(target, [&](int fd, bool seekable) {
      auto rows =
          TransposedRows<float>(accumulator, [](double v) { return static_cast<float>(v); });
      return WriteFloatTiff(fd, seekable, width, height, rows);
    });
  }
  double low = 0.0, high = 0.0;
  GridRange(accumulator, low, high);
  const int top = depth == "16" ? 65535 : 255;
  const int bits = depth == "16" ? 16 : 8;
  return WriteOutput(target, [&](int fd, bool) {
    auto rows = TransposedRows<uint16_t>(accumulator, [low, high, top](double v) {
      return static_cast<uint16_t>(GreyLevel(v, low, high - low, true, top));
    });
    return WriteGreyPng(fd, width, height, bits, rows);
  });
}

struct Run {
  RenderOptions options;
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

// Returns the failure's line, or an empty string.
std::string RenderMap(Run& run, size_t index) {
  const Job& job = run.jobs[index];
  const RenderOptions& options = run.options;
  const int64_t need = options.full_size ? 1 : options.size;
  ImageLoad map = LoadMapFile(job.map, need, need);
  if (!map.image) return "cannot use " + AbsolutePath(job.map) + ": " + map.error;
  const FieldSize size = options.full_size
                             ? FieldSize{map.image->frame.width, map.image->frame.height}
                             : FieldSize{options.size, options.size};
  const int64_t bytes = FieldBytes(size);
  Reserve(run.budget, bytes);
  std::string failure;
  try {
    Grid heights = MakeGrid(size.width, size.height);
    GridFromImage(*map.image, heights);
    ReshapeHeights(heights);
    map.image.reset();
    PlumeField field = MakePlumeField(std::move(heights), run.costs, run.threads_per_map);
    const std::vector<KernelState> states = PassStates(size, options.passes);
    if (options.each) {
      const ProgressOutput quiet;
      for (int64_t pass = 0; pass < options.passes && failure.empty(); ++pass) {
        // Past the last pass that reaches the field, every picture is the one before.
        if (pass < static_cast<int64_t>(states.size())) {
          SplatFieldAuto(field, states[static_cast<size_t>(pass)], quiet);
        }
        const OutputTarget& target = job.outputs[static_cast<size_t>(pass)];
        const std::string error = WritePicture(target, field.accumulator, options.depth);
        if (!error.empty()) failure = "cannot write " + AbsolutePath(target.named) + ": " + error;
        ReportPass(run.progress, index, pass + 1);
      }
    } else {
      const std::vector<SplatMethod> methods = ChooseSummedMethods(field, states);
      RunPasses(field, states, methods, run.sums.get(), [&](size_t pass) {
        ReportPass(run.progress, index, static_cast<int64_t>(pass) + 1);
      });
      const std::string error = WritePicture(job.outputs[0], field.accumulator, options.depth);
      if (!error.empty()) {
        failure = "cannot write " + AbsolutePath(job.outputs[0].named) + ": " + error;
      }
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
    struct stat info {};
    if (stat(run.options.out_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      ReportFailure(run.progress, "cannot write into " + AbsolutePath(run.options.out_dir) +
                                      ": it is not a folder");
      return 1;
    }
  }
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
