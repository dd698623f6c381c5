// RenderMaps on one process: a batch's maps on threads side by side while they fit in memory,
// each map read, its passes run on its share of the threads, its outputs written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "field/grid.h"
#include "field/heights.h"
#include "field/plume_field.h"
#include "field/thread_pool.h"
#include "field/transform_splat.h"
#include "maps/load_map.h"
#include "outputs/field_outputs.h"
#include "rasters/raster.h"
#include "rasters/raster_backend.h"
#include "render/field_memory.h"
#include "render/map_heights.h"
#include "render/map_outputs.h"
#include "render/map_wind.h"
#include "render/plan_cache.h"
#include "render/process_memory.h"
#include "render/render.h"
#include "render/render_blocks.h"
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

// What a blocked run finds over the whole raster before its first block: whether any cell holds
// a value and any does not, the elevations' range, and the norms of the heights they become.
struct WholeRaster {
  bool has = false, has_no_data = false;
  double lowest = 0.0, highest = 0.0;
  double norms = 0.0;
};

// The raster's rows 0 … size.height − 1, columns 0 … size.width − 1, about 8 MiB of them at a
// time: take(first, count, values) for each (row-major, NaN where a cell holds no data),
// done(share) before each. Empty string, or GDAL's reason with the rows that failed.
std::string SweepRaster(OpenedMap& map, FieldSize size, int threads,
                        const std::function<void(int64_t, int64_t, const double*)>& take,
                        const std::function<bool(double)>& done) {
  const int64_t block = std::max<int64_t>(1, map.raster.block_rows);
  int64_t rows = std::max<int64_t>(1, (int64_t{1} << 20) / std::max<int64_t>(1, size.width));
  rows = std::min(size.height, std::max(block, rows / block * block));
  std::vector<double> values(static_cast<size_t>(rows * size.width));
  for (int64_t y0 = 0; y0 < size.height; y0 += rows) {
    const int64_t count = std::min(rows, size.height - y0);
    if (!done(static_cast<double>(y0) / static_cast<double>(size.height))) return "stopped";
    const std::string error = ReadRasterRows(*map.raster.file, y0, count, 0, size.width,
                                             GdalThreadsThatFit(threads), values.data());
    if (!error.empty()) {
      return "rows " + std::to_string(y0) + "\u2026" + std::to_string(y0 + count - 1) + ": " +
             error;
    }
    take(y0, count, values.data());
  }
  return {};
}

// The first sweep: which cells hold values and their range; the second: the heights' norms, by
// the elevation rule over that range (a table of the heights of whole elevations, as the heights
// of a whole field are made).
std::string FindWholeRaster(OpenedMap& map, FieldSize size, const MapReading& reading, int threads,
                            WholeRaster& whole, const std::function<bool(int, double)>& done) {
  std::string error = SweepRaster(
      map, size, threads,
      [&](int64_t, int64_t count, const double* values) {
        for (int64_t i = 0; i < count * size.width; ++i) {
          const double z = values[i];
          if (std::isnan(z)) {
            whole.has_no_data = true;
            continue;
          }
          if (!whole.has || z < whole.lowest) whole.lowest = z;
          if (!whole.has || z > whole.highest) whole.highest = z;
          whole.has = true;
        }
      },
      [&](double share) { return done(0, share); });
  if (!error.empty() || !whole.has) return error;
  const ElevationRule& rule = reading.rule;
  const double zmin = rule.has_range ? rule.low : whole.lowest;
  const double zmax = rule.has_range ? rule.high : whole.highest;
  std::vector<double> table;
  bool whole_numbers =
      whole.highest - whole.lowest < double{1 << 20} && whole.lowest == std::floor(whole.lowest);
  if (whole_numbers) {
    table.resize(static_cast<size_t>(whole.highest - whole.lowest) + 1);
    for (size_t i = 0; i < table.size(); ++i) {
      table[i] = HeightOfElevation(whole.lowest + static_cast<double>(i), zmin, zmax, rule);
    }
  }
  double positive = 0.0, negative = 0.0;
  error = SweepRaster(
      map, size, threads,
      [&](int64_t, int64_t count, const double* values) {
        for (int64_t i = 0; i < count * size.width; ++i) {
          const double z = values[i];
          if (std::isnan(z)) continue;
          const double v = whole_numbers && z == std::floor(z)
                               ? table[static_cast<size_t>(z - whole.lowest)]
                               : HeightOfElevation(z, zmin, zmax, rule);
          if (v > 0.0) positive += (kPositiveWeight * v) * (kPositiveWeight * v);
          if (v < 0.0) negative += v * v;
        }
      },
      [&](double share) { return done(1, share); });
  whole.norms = std::sqrt(positive) + std::sqrt(negative);
  return error;
}

// A raster's field block by block (BlockPlan), streamed into its one output: a row of blocks is
// computed when the writer first asks for one of its rows, and kept until it asks for the next.
// 8- and 16-bit outputs need the field's range before their first level: a first round of the
// blocks finds it, and the second writes the levels from the same cells computed again (exact
// doubles, where a float copy kept between the rounds would move levels at their edges). A float
// output takes its range, for its record, once the last block is in.
RenderFailure RenderMapInBlocks(Run& run, size_t index, OpenedMap& map, FieldSize size,
                                const BlockPlan& plan, double beside, const Wind& wind) {
  const Job& job = run.jobs[index];
  const RenderOptions& options = run.options;
  RunReport& report = run.report;
  auto failure = [&](FailureKind kind, const std::string& line) {
    return RenderFailure{index, kind, line};
  };
  const bool levels = options.depth != "float";
  const double block_bytes = BlockRunBytes(plan, options.passes, options.precision,
                                           run.threads_per_map, wind, levels ? 8.0 : 4.0);
  const Reservation reserved(run.budget, block_bytes + beside);
  // GDAL starts the threads that compress the output's tiles as it writes the first, while a
  // block's passes may hold their memory: only as many as fit beside a block (GDAL waits for ever
  // on a thread it could not start).
  const int writer_threads = GdalThreadsThatFit(run.threads_per_map, block_bytes);
  const int64_t blocks = plan.count();
  // Steps: the two sweeps, then each block once (float) or twice (levels).
  const double steps = 2.0 + static_cast<double>(blocks) * (levels ? 2.0 : 1.0);
  auto stage = [&](const std::string& doing, double step) {
    return ReportStage(report, index, doing, std::min(1.0, step / steps));
  };

  WholeRaster whole;
  std::string error = FindWholeRaster(
      map, size, run.reading, run.threads_per_map, whole, [&](int sweep, double share) {
        return stage(sweep == 0 ? "reading: the elevations' range" : "reading: the heights' norms",
                     sweep + share);
      });
  if (!KeepGoing(report)) return {};
  if (!error.empty()) return failure(FailureKind::kUnusable, CannotUse(job.map, error));
  if (!whole.has) {
    return failure(
        FailureKind::kUnusable,
        CannotUse(job.map, size.width == map.width && size.height == map.height
                               ? "no cell holds a value: every one is no data"
                               : "no cell of its top-left " + std::to_string(size.width) +
                                     "\u00d7" + std::to_string(size.height) +
                                     " holds a value: every one is no data"));
  }
  const ElevationRule& rule = run.reading.rule;
  const HeightsFacts facts{true,
                           map.raster.band,
                           rule.has_range ? rule.low : whole.lowest,
                           rule.has_range ? rule.high : whole.highest,
                           rule.has_sea_level,
                           rule.sea_level};

  // The cells of one row of blocks, row-major, NaN where a cell holds no data: as doubles for
  // levels, as the floats they will be written as for a float output.
  std::vector<double> strip;
  std::vector<float> strip_floats;
  int64_t strip_row = -1;  // of blocks
  FieldRange range;
  int round = 0;  // 0: the levels' range, 1: writing
  std::string block_error;
  bool stopped = false;
  const FieldSize window_size = plan.window();
  auto compute_strip = [&](int64_t by) {
    const BlockSpan ys = SpanOfBlock(plan.y, by);
    const int64_t y0 = ys.first, rows = ys.cells, wy = ys.window_first;
    if (levels) {
      strip.assign(static_cast<size_t>(rows * size.width), std::nan(""));
    } else {
      strip_floats.assign(static_cast<size_t>(rows * size.width), std::nanf(""));
    }
    for (int64_t bx = 0; bx < plan.x.count; ++bx) {
      const int64_t number = by * plan.x.count + bx;
      const double step = 2.0 + static_cast<double>(round * blocks + number);
      const std::string name =
          "block " + std::to_string(number + 1) + " of " + std::to_string(blocks);
      const BlockSpan xs = SpanOfBlock(plan.x, bx);
      const int64_t x0 = xs.first, columns = xs.cells, wx = xs.window_first;
      if (!stage(name + ": reading", step)) throw RunStopped();
      MapHeights heights;
      HeightColumns window;
      window.first = wx;
      window.count = window_size.width;
      window.first_row = wy;
      window.keep_open = true;
      window.agree_range = [&](bool& has, double& low, double& high) {
        has = true;
        low = whole.lowest;
        high = whole.highest;
      };
      const std::string read =
          ReadMapHeights(map, window_size, run.reading, run.threads_per_map, heights, window);
      if (!read.empty()) {
        throw std::runtime_error(name + " (columns " + std::to_string(x0) + "\u2026" +
                                 std::to_string(x0 + columns - 1) + ", rows " + std::to_string(y0) +
                                 "\u2026" + std::to_string(y0 + rows - 1) + "): " + read);
      }
      LeaveOutWhatDoesNotReach(xs, ys, heights.heights);
      PlumeField field =
          MakePlumeField(std::move(heights.heights), run.machine.costs, run.threads_per_map, wind);
      field.edges = options.edges;
      field.precision = options.precision;
      field.least_norms = whole.norms;
      field.period_x = plan.x.period;
      field.period_y = plan.y.period;
      PassObserver observer;
      observer.step = [&](double done) {
        return stage(name + ": " + PassesStep(options, 0), step + done);
      };
      RunFieldPasses(field, options.passes, false, run.machine.sums.get(), observer);
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t y = y0 + r;
        for (int64_t x = x0; x < x0 + columns; ++x) {
          const size_t cell = static_cast<size_t>((x - wx) * window_size.height + (y - wy));
          if (!heights.no_data.empty() && heights.no_data[cell]) continue;
          const double value = field.accumulator.cells[cell];
          const size_t at = static_cast<size_t>(r * size.width + x);
          if (levels) {
            strip[at] = value;
          } else {
            strip_floats[at] = static_cast<float>(value);
          }
          range.low = std::min(range.low, value);
          range.high = std::max(range.high, value);
        }
      }
    }
    strip_row = by;
  };
  FieldRowsSource rows;
  rows.width = size.width;
  rows.height = size.height;
  rows.has_no_data = whole.has_no_data;
  rows.read = [&](int64_t first, int64_t count, double* values) {
    for (int64_t r = 0; r < count; ++r) {
      const int64_t y = first + r;
      double* row = values + r * size.width;
      if (stopped || !block_error.empty()) {
        std::fill(row, row + size.width, std::nan(""));
        continue;
      }
      try {
        if (y / plan.y.block != strip_row) compute_strip(y / plan.y.block);
      } catch (const RunStopped&) {
        stopped = true;
      } catch (const std::bad_alloc&) {
        block_error = NotEnoughMemoryLine(window_size);
      } catch (const std::exception& e) {
        block_error = e.what();
      }
      if (stopped || !block_error.empty()) {
        std::fill(row, row + size.width, std::nan(""));
        continue;
      }
      const int64_t at = (y - strip_row * plan.y.block) * size.width;
      if (levels) {
        std::copy(strip.data() + at, strip.data() + at + size.width, row);
      } else {
        std::copy(strip_floats.data() + at, strip_floats.data() + at + size.width, row);
      }
    }
  };
  try {
    if (levels) {
      for (int64_t by = 0; by < plan.y.count; ++by) compute_strip(by);
      round = 1;
      strip_row = -1;
    }
  } catch (const RunStopped&) {
    return {};
  } catch (const std::bad_alloc&) {
    return failure(FailureKind::kMemory, CannotUse(job.map, NotEnoughMemoryLine(window_size)));
  } catch (const std::exception& e) {
    return failure(FailureKind::kUnusable, CannotUse(job.map, e.what()));
  }
  const MapOutputs outputs{options, index, facts, map.profile, size, writer_threads};
  const FieldRange cells = range;
  const auto passes_run = static_cast<int64_t>(PassStates(size, options.passes).size());
  error = WriteMapOutput(
      outputs, report, job.outputs[0], rows, cells, passes_run,
      [&](double) { return !stopped && block_error.empty() && KeepGoing(report); },
      levels ? std::function<FieldRange()>() : [&] { return range; });
  map.raster.file.reset();
  if (!KeepGoing(report) || stopped) return {};
  if (!block_error.empty()) return failure(FailureKind::kUnusable, CannotUse(job.map, block_error));
  if (!error.empty()) return failure(FailureKind::kUnusable, error);
  return {};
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
  Wind wind = MapWind(options, map.profile);
  if (GivesDirections(options)) {
    const std::string unsquare = UnsquareCellsLine(job.map, map.profile);
    if (!unsquare.empty()) ReportNote(report, unsquare);
  }
  error = CheckFieldFits(size, options.passes, options.each, run.held + beside, options.precision,
                         run.threads_per_map, wind);
  // A raster's field into a GeoTIFF may go in blocks: where --block asks, or where the whole
  // field does not fit, in the largest blocks that do.
  const bool blockable = map.elevation && !options.each && NamesTiff(job.outputs[0].named);
  if (blockable && (options.block > 0 || !error.empty())) {
    const double room = static_cast<double>(MemoryLimit()) - run.held - beside;
    const double kept = options.depth == "float" ? 4.0 : 8.0;
    const FieldSize block =
        options.block > 0
            ? FieldSize{options.block,
                        options.block_height > 0 ? options.block_height : options.block}
            : BlockShapeThatFits(size, options.passes, options.precision, run.threads_per_map,
                                 room - GdalThreadBytes(run.threads_per_map), wind, options.edges,
                                 kept);
    const BlockPlan plan =
        PlanBlocks(size, options.passes,
                   {std::max<int64_t>(block.width, 1), std::max<int64_t>(block.height, 1)}, wind,
                   options.edges);
    if (block.width > 0 && CutsTheField(plan)) {
      const double need =
          BlockRunBytes(plan, options.passes, options.precision, run.threads_per_map, wind, kept);
      if (need > room) {
        return failure(
            FailureKind::kMemory,
            CannotUse(job.map, NotEnoughMemoryLine({plan.window(), need, room, 1, false, {}}) +
                                   " (a block of " + std::to_string(plan.x.block) + "\u00d7" +
                                   std::to_string(plan.y.block) + " cells and its border of " +
                                   std::to_string(plan.border()) + ")"));
      }
      return RenderMapInBlocks(run, index, map, size, plan, beside, wind);
    }
    if (!error.empty()) {
      // No block cuts the field within the memory: the passes reach too far for blocks here.
      const BlockPlan least = PlanBlocks(size, options.passes, {256, 256}, wind, options.edges);
      error += "; in blocks its " + std::to_string(options.passes) + " passes reach " +
               std::to_string(least.border()) +
               " cells around each block, too far for blocks that fit here (the MPI renderer, "
               "under mpirun, or more memory would take them)";
    }
  }
  if (!error.empty()) return failure(FailureKind::kMemory, CannotUse(job.map, error));
  const Reservation reserved(run.budget,
                             MapFieldBytes(size, options.passes, options.each, options.precision,
                                           run.threads_per_map, wind) +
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
    PlumeField field = MakePlumeField(std::move(heights.heights), run.machine.costs,
                                      run.threads_per_map, std::move(wind));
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
  Planning planning = Planning::kEstimate;
  if (usage.empty()) {
    usage = PlanningNamed(options.plan, planning);
    if (!usage.empty() && !options.plan.empty()) usage = "--plan " + usage;
  }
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

  StartPlanning(planning);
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
  KeepMeasuredPlans();
  return FinishReport(report);
}
