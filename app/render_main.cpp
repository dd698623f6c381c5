// plumefield-render: the program's passes without a window, over maps of any size, written to
// pictures.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/field_pictures.h"
#include "app/load_map.h"
#include "app/render_options.h"
#include "app/render_progress.h"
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

// `rows_done(share)` hears of the rows as they are made, a block at a time.
template <typename Sample, typename Convert>
auto TransposedRows(const Grid& grid, Convert convert,
                    const std::function<void(double)>& rows_done) {
  return [&grid, convert, &rows_done, block = std::vector<Sample>(), first = int64_t{-1}](
             int64_t y, Sample* row) mutable {
    if (first < 0 || y < first || y >= first + kRowBlock) {
      if (rows_done) rows_done(static_cast<double>(y) / static_cast<double>(grid.height));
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
                         const std::string& depth, const std::function<void(double)>& rows_done) {
  const int64_t width = accumulator.width, height = accumulator.height;
  if (depth == "float") {
    return WriteOutput(target, [&](int fd, bool seekable) {
      auto rows = TransposedRows<float>(
          accumulator, [](double v) { return static_cast<float>(v); }, rows_done);
      return WriteFloatTiff(fd, seekable, width, height, rows);
    });
  }
  double low = 0.0, high = 0.0;
  GridRange(accumulator, low, high);
  const int top = depth == "16" ? 65535 : 255;
  const int bits = depth == "16" ? 16 : 8;
  return WriteOutput(target, [&](int fd, bool) {
    auto rows = TransposedRows<uint16_t>(
        accumulator,
        [low, high, top](double v) {
          return static_cast<uint16_t>(GreyLevel(v, low, high - low, true, top));
        },
        rows_done);
    return WriteGreyPng(fd, width, height, bits, rows);
  });
}

struct Run {
  RenderOptions options;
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

// The pictures of --each as the passes go: a pass that changes nothing has the picture of the
// one before, and is held back until a later pass changes the field, so that no picture is
// written past the last pass that changes it. While pictures are held back the accumulator they
// show is kept.
struct EachPictures {
  const Job& job;
  const std::string& depth;
  std::function<void(double)> rows_done;
  int64_t written = 0;  // pictures of passes 0 … written − 1 are out
  int64_t last_changing = -1;
  std::optional<Grid> held;  // the accumulator the held-back pictures show
  std::string failure;
};

void WriteEachPicture(EachPictures& each, const Grid& accumulator, int64_t pass) {
  const OutputTarget& target = each.job.outputs[static_cast<size_t>(pass)];
  const std::string error = WritePicture(target, accumulator, each.depth, each.rows_done);
  if (!error.empty()) {
    each.failure = "cannot write " + AbsolutePath(target.named) + ": " + error;
    throw RunStopped();
  }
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
  ImageLoad map = LoadMapFile(job.map, need, need);
  if (!map.image) return "cannot use " + AbsolutePath(job.map) + ": " + map.error;
  const FieldSize size = options.full_size
                             ? FieldSize{map.image->frame.width, map.image->frame.height}
                             : FieldSize{options.size, options.size};
  const int64_t bytes = FieldBytes(size);
  Reserve(run.budget, bytes);
  std::string failure;
  // A map's bar: a tenth for reading it, most for its passes, the last tenth for its pictures.
  auto writing = [&](double done) { SetMapStage(progress, index, "writing", 0.9 + 0.1 * done); };
  EachPictures each{job, options.depth, writing, 0, -1, std::nullopt, {}};
  try {
    Grid heights = MakeGrid(size.width, size.height);
    GridFromImage(*map.image, heights);
    ReshapeHeights(heights);
    map.image.reset();
    PlumeField field = MakePlumeField(std::move(heights), run.costs, run.threads_per_map);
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
      each.rows_done = {};  // the bar stays on the pass; its clock moves on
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
      RunFieldPasses(field, options.passes, false, run.sums.get(), observer);
      const std::string error =
          WritePicture(job.outputs[0], field.accumulator, options.depth, writing);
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
      ReportLine(*run.progress, failure);
    }
    SetMapDone(*run.progress, index);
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
      const auto [at, fresh] = written_by.emplace(target.destination, map);
      if (!fresh && !target.stream) {
        ReportLine(*run.progress, "the maps " + at->second + " and " + map +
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
  run.progress = StartRenderProgress(isatty(STDERR_FILENO), run.options.maps.size());

  if (!run.options.out_dir.empty()) {
    struct stat info {};
    if (stat(run.options.out_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      ReportLine(*run.progress,
                 "cannot write into " + AbsolutePath(run.options.out_dir) + ": it is not a folder");
      return 1;
    }
  }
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
