#include "render/render_mpi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "field/distributed_field.h"
#include "field/grid.h"
#include "field/transform_splat.h"
#include "maps/load_map.h"
#include "outputs/field_outputs.h"
#include "outputs/output_file.h"
#include "render/field_memory.h"
#include "render/map_heights.h"
#include "render/map_outputs.h"
#include "render/map_wind.h"
#include "render/plan_cache.h"
#include "render/process_memory.h"
#include "render/render_jobs.h"
#include "render/run_report.h"

namespace {

struct Group {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0, ranks = 1;
  bool first() const { return rank == 0; }
};

std::string Which(const Group& group, int rank) {
  return "process " + std::to_string(rank) + " of " + std::to_string(group.ranks);
}

std::string Dimensions(int64_t width, int64_t height) {
  return std::to_string(width) + "\u00d7" + std::to_string(height);
}

// The first process's line on every process.
std::string FromFirst(const Group& group, std::string line) {
  int length = static_cast<int>(line.size());
  MPI_Bcast(&length, 1, MPI_INT, 0, group.comm);
  line.resize(static_cast<size_t>(length));
  MPI_Bcast(line.data(), length, MPI_CHAR, 0, group.comm);
  return line;
}

double Reduced(const Group& group, double value, MPI_Op op) {
  double result = 0.0;
  MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, op, group.comm);
  return result;
}

bool Any(const Group& group, bool value) {
  return Reduced(group, value ? 1.0 : 0.0, MPI_MAX) > 0.0;
}

// Every process's failure (an empty line: none), agreed: the first failing process's, the same on
// every process, with which process it was when not all of them failed alike.
RenderFailure AgreeOnFailure(const Group& group, const RenderFailure& mine) {
  const bool failed = !mine.line.empty();
  int rank = failed ? group.rank : INT32_MAX, first = INT32_MAX;
  MPI_Allreduce(&rank, &first, 1, MPI_INT, MPI_MIN, group.comm);
  if (first == INT32_MAX) return {};
  int count = 0, local = failed ? 1 : 0;
  MPI_Allreduce(&local, &count, 1, MPI_INT, MPI_SUM, group.comm);
  RenderFailure agreed = group.rank == first ? mine : RenderFailure{};
  int kind = static_cast<int>(agreed.kind);
  MPI_Bcast(&kind, 1, MPI_INT, first, group.comm);
  int length = static_cast<int>(agreed.line.size());
  MPI_Bcast(&length, 1, MPI_INT, first, group.comm);
  agreed.line.resize(static_cast<size_t>(length));
  MPI_Bcast(agreed.line.data(), length, MPI_CHAR, first, group.comm);
  agreed.kind = static_cast<FailureKind>(kind);
  agreed.map = mine.map;
  // Every process failing with the same line is the map's fault, not one process's.
  int same = failed && mine.line == agreed.line ? 1 : 0, all_same = 0;
  MPI_Allreduce(&same, &all_same, 1, MPI_INT, MPI_SUM, group.comm);
  if (count != group.ranks || all_same != group.ranks) {
    agreed.line = Which(group, first) + ": " + agreed.line;
  }
  return agreed;
}

// How many of the processes run on this one's machine.
int ProcessesHere(const Group& group) {
  MPI_Comm node;
  MPI_Comm_split_type(group.comm, MPI_COMM_TYPE_SHARED, group.rank, MPI_INFO_NULL, &node);
  int here = 1;
  MPI_Comm_size(node, &here);
  MPI_Comm_free(&node);
  return here;
}

struct Run {
  Group group;
  const RenderOptions& options;
  RunReport& report;
  MapReading reading;
  std::vector<Job> jobs;      // outputs resolved on the first process only
  int threads = 1;            // of each process: its machine's cores shared among those on it
  double memory_share = 0.0;  // what each process may take of its machine's memory
  double held = 0.0;          // what each holds for the whole run (AddressSpaceOfTheRun)
  bool gdal_counted = false;  // GDAL's module among it
};

// Whether any process's observer has asked the run to stop; then every process stops.
bool AnyStopped(Run& run) {
  const bool stopped = Any(run.group, !KeepGoing(run.report));
  if (stopped) run.report.stopping = true;
  return stopped;
}

// This process's part of a map's field, and what its outputs are made from besides it.
struct MapPart {
  FieldSize size;
  ColumnSpan columns;
  MapHeights heights;        // this process's columns; the heights themselves go to the field
  bool has_no_data = false;  // on any process
  GeoProfile profile;
};

// The first process writes; every process sends it the rows of its columns, a block at a time,
// as it asks for them, until it says it is done. Returns the failure's line (the same on every
// process), or an empty string.
std::string WritePicture(Run& run, size_t index, const MapPart& part, const OutputTarget* target,
                         const Grid& accumulator, int64_t passes, const RowsDone& rows_done) {
  const Group& group = run.group;
  const int64_t width = part.size.width, height = part.size.height;
  const std::vector<bool>& no_data = part.heights.no_data;
  FieldRange range = OutputRange(accumulator, no_data);
  range.low = Reduced(group, range.low, MPI_MIN);
  range.high = Reduced(group, range.high, MPI_MAX);

  std::vector<int> counts(static_cast<size_t>(group.ranks)),
      offsets(static_cast<size_t>(group.ranks));
  std::vector<double> mine, gathered;
  // One block: rows first … first + rows − 1, each process's columns of them.
  auto send_block = [&](int64_t first, int64_t rows) {
    const ColumnSpan columns = part.columns;
    mine.assign(static_cast<size_t>(rows * columns.count), 0.0);
    for (int64_t x = 0; x < columns.count; ++x) {
      for (int64_t r = 0; r < rows; ++r) {
        const size_t cell = static_cast<size_t>(x * height + first + r);
        mine[static_cast<size_t>(r * columns.count + x)] =
            no_data.empty() || !no_data[cell] ? accumulator.cells[cell] : std::nan("");
      }
    }
    int total = 0;
    for (int r = 0; r < group.ranks; ++r) {
      counts[static_cast<size_t>(r)] =
          static_cast<int>(rows * ProcessColumns(width, group.ranks, r).count);
      offsets[static_cast<size_t>(r)] = total;
      total += counts[static_cast<size_t>(r)];
    }
    gathered.resize(group.first() ? static_cast<size_t>(total) : 0);
    MPI_Gatherv(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, gathered.data(),
                counts.data(), offsets.data(), MPI_DOUBLE, 0, group.comm);
  };

  std::string failure;
  if (group.first()) {
    FieldRowsSource source;
    source.width = width;
    source.height = height;
    source.has_no_data = part.has_no_data;
    source.read = [&](int64_t first, int64_t rows, double* values) {
      int64_t ask[2] = {first, rows};
      MPI_Bcast(ask, 2, MPI_INT64_T, 0, group.comm);
      send_block(first, rows);
      // Each process's block holds its columns of every row: put them side by side.
      for (int r = 0; r < group.ranks; ++r) {
        const ColumnSpan columns = ProcessColumns(width, group.ranks, r);
        const double* from = gathered.data() + offsets[static_cast<size_t>(r)];
        for (int64_t row = 0; row < rows; ++row) {
          std::copy(from + row * columns.count, from + (row + 1) * columns.count,
                    values + row * width + columns.first);
        }
      }
    };
    const MapOutputs outputs{run.options,  index,     part.heights.facts,
                             part.profile, part.size, run.threads};
    failure = WriteMapOutput(outputs, run.report, *target, source, range, passes, rows_done);
    int64_t done[2] = {0, -1};
    MPI_Bcast(done, 2, MPI_INT64_T, 0, group.comm);
  } else {
    for (;;) {
      int64_t ask[2] = {0, 0};
      MPI_Bcast(ask, 2, MPI_INT64_T, 0, group.comm);
      if (ask[1] < 0) break;
      send_block(ask[0], ask[1]);
    }
  }
  return FromFirst(group, failure);
}

// Refuses, before any work, a field whose part does not fit in what some process can have beside
// what it holds and will still map (BytesBesideTheField); else chooses how its transforms run:
// into a second buffer where every process has room for it (three times as fast), in place where
// not.
std::string PlanTransforms(Run& run, const OpenedMap& map, FieldSize size, bool& in_place) {
  const Group& group = run.group;
  const double no_data_bits = static_cast<double>(size.height) / 8.0 *
                              static_cast<double>(ProcessColumns(size.width, group.ranks, 0).count);
  const MapNeeds needs = NeedsOfMap(run.options, map, size);
  if (needs.gdal) run.held += AddressSpaceOfGdal(run.gdal_counted);
  const double beside = run.held + BytesBesideTheField(needs);
  auto need = [&](bool in) {
    FieldPasses passes;
    passes.size = size;
    passes.processes = group.ranks;
    passes.each = run.options.each;
    passes.precision = run.options.precision;
    passes.in_place = in;
    passes.threads = run.threads;
    passes.passes = run.options.passes;
    passes.wind = MapWind(run.options, map.profile);
    return FieldPassBytes(passes) + no_data_bits;
  };
  const double limit = static_cast<double>(MemoryLimit());
  const double room = Reduced(group, limit - beside, MPI_MIN);
  const double share = Reduced(group, std::min(run.memory_share, room), MPI_MIN);
  in_place = run.options.in_place || need(false) > share;
  if (need(true) <= room) return {};
  return NotEnoughMemoryLine({size,
                              need(true) + Reduced(group, beside, MPI_MAX),
                              Reduced(group, limit, MPI_MIN),
                              group.ranks,
                              false,
                              {}});
}

// Every process must see the same map (on a cluster, each reads it where it runs): empty when
// they do, else the line that names the first process that sees it otherwise than the first.
std::string SameMapEverywhere(const Group& group, const OpenedMap& map) {
  const int64_t mine[2] = {map.width, map.height};
  std::vector<int64_t> sides(2 * static_cast<size_t>(group.ranks));
  MPI_Allgather(mine, 2, MPI_INT64_T, sides.data(), 2, MPI_INT64_T, group.comm);
  for (int r = 1; r < group.ranks; ++r) {
    const size_t at = 2 * static_cast<size_t>(r);
    if (sides[at] == sides[0] && sides[at + 1] == sides[1]) continue;
    return "its processes do not all see the same map: " + Which(group, 0) + " sees it " +
           Dimensions(sides[0], sides[1]) + ", " + Which(group, r) + " sees it " +
           Dimensions(sides[at], sides[at + 1]);
  }
  return {};
}

// Returns the map's failure (the same on every process; an empty line: none).
RenderFailure RenderMap(Run& run, size_t index) {
  const Group& group = run.group;
  const std::string& map_path = run.options.maps[index];
  const Job* job = group.first() ? &run.jobs[index] : nullptr;
  const RenderOptions& options = run.options;
  RunReport& report = run.report;
  auto failure = [&](FailureKind kind, const std::string& why) {
    return RenderFailure{index, kind, CannotUse(map_path, why)};
  };
  ReportStage(report, index, kReadingStep, 0.0);
  if (AnyStopped(run)) return {};

  // Each process's own line, with the map's path as that process sees it.
  auto agree = [&](FailureKind kind, const std::string& error) {
    return AgreeOnFailure(group,
                          error.empty() ? RenderFailure{index, kind, {}} : failure(kind, error));
  };
  OpenedMap map;
  RenderFailure agreed =
      agree(FailureKind::kUnusable,
            OpenMap(map_path, run.reading, options.full_size ? 1 : options.size, map));
  if (!agreed.line.empty()) return agreed;
  const std::string different = SameMapEverywhere(group, map);
  if (!different.empty()) return failure(FailureKind::kUnusable, different);
  NoteWhatOutputsLose(report, options, map_path, map.profile);
  const FieldSize size =
      options.full_size ? FieldSize{map.width, map.height} : FieldSize{options.size, options.size};
  bool in_place = false;
  const std::string refused = PlanTransforms(run, map, size, in_place);
  if (!refused.empty()) return failure(FailureKind::kMemory, refused);

  DistributedField field = MakeDistributedField(group.comm, size);
  field.in_place = in_place;
  field.edges = options.edges;
  field.wind = MapWind(options, map.profile);
  field.precision = options.precision;
  field.threads = run.threads;
  if (GivesDirections(options) && group.first()) {
    const std::string unsquare = UnsquareCellsLine(map_path, map.profile);
    if (!unsquare.empty()) ReportNote(report, unsquare);
  }
  MapPart part{size, field.columns, {}, false, map.profile};
  std::string error;
  FailureKind kind = FailureKind::kUnusable;
  try {
    HeightColumns columns;
    columns.first = field.columns.first;
    columns.count = field.columns.count;
    columns.agree_range = [&](bool& has, double& low, double& high) {
      const bool any = Any(group, has);
      low = Reduced(group, has ? low : HUGE_VAL, MPI_MIN);
      high = Reduced(group, has ? high : -HUGE_VAL, MPI_MAX);
      has = any;
      if (!has) low = high = 0.0;
    };
    error = ReadMapHeights(
        map, size, run.reading, run.threads, part.heights, columns,
        [&](double done) { return ReportStage(report, index, kReadingStep, ReadingShare(done)); });
  } catch (const std::bad_alloc&) {
    kind = FailureKind::kMemory;
    error = NotEnoughMemoryLine({size, 0.0, 0.0, group.ranks, true, {}});
  }
  if (AnyStopped(run)) return {};
  agreed = agree(kind, error);
  if (!agreed.line.empty()) return agreed;
  part.has_no_data = Any(group, !part.heights.no_data.empty());
  field.heights = std::move(part.heights.heights);

  PassObserver observer;
  int64_t passes_done = 0;
  observer.step = [&](double done) {
    return ReportStage(report, index, PassesStep(options, passes_done), PassesShare(done));
  };
  const OutputTarget* no_target = nullptr;
  try {
    if (options.each) {
      EachPictures each;
      each.write = [&](const Grid& accumulator, int64_t pass) {
        return WritePicture(run, index, part,
                            job ? &job->outputs[static_cast<size_t>(pass)] : no_target, accumulator,
                            pass + 1, [&](double) { return KeepGoing(report); });
      };
      observer.pass_done = [&](int64_t pass, bool changed) {
        passes_done = pass + 1;
        if (!TakePass(each, field.accumulator, pass, changed)) throw RunStopped();
      };
      try {
        RunDistributedPasses(field, options.passes, true, observer);
      } catch (const RunStopped&) {
        if (AnyStopped(run)) return {};
        return RenderFailure{index, FailureKind::kUnusable, each.failure};
      }
      const std::string unwritten = UnwrittenPassesLine(each, options.passes, map_path);
      if (!unwritten.empty()) ReportNote(report, unwritten);
      return {};
    }
    const int64_t ran = RunDistributedPasses(field, options.passes, false, observer);
    const std::string written = WritePicture(
        run, index, part, job ? &job->outputs[0] : no_target, field.accumulator, ran,
        [&](double done) { return ReportStage(report, index, kWritingStep, WritingShare(done)); });
    if (AnyStopped(run)) return {};
    return written.empty() ? RenderFailure{}
                           : RenderFailure{index, FailureKind::kUnusable, written};
  } catch (const RunStopped&) {
    run.report.stopping = true;
    return {};
  } catch (const DistributedOutOfMemory& out) {
    return failure(FailureKind::kMemory, NotEnoughMemoryLine({size, 0.0, 0.0, group.ranks, false,
                                                              Which(group, out.rank)}));
  }
}

const RenderObserver kSilent;

}  // namespace

RenderResult RenderMapsAcrossProcesses(MPI_Comm comm, const RenderOptions& options,
                                       const RenderObserver& observer) {
  Group group;
  group.comm = comm;
  MPI_Comm_rank(comm, &group.rank);
  MPI_Comm_size(comm, &group.ranks);
  RunReport report(group.first() ? observer : kSilent, options.maps.size());
  Run run{group, options, report, MapReadingOf(options), {}, 1, 0.0, 0.0, false};

  // The outputs are the first process's: it alone writes them.
  RenderFailure refusal;
  if (group.first()) {
    refusal.line = CheckRenderOptions(options);
    if (refusal.line.empty() && options.block > 0) {
      refusal.line =
          "--block is for one process: under mpirun the field is shared among the processes, "
          "each holding its slab of it";
    }
    Planning planning = Planning::kEstimate;
    if (refusal.line.empty()) {
      refusal.line = PlanningNamed(options.plan, planning);
      if (!refusal.line.empty() && !options.plan.empty()) refusal.line = "--plan " + refusal.line;
    }
    if (refusal.line.empty()) refusal.line = CheckOutputCreation(options);
    refusal.kind = FailureKind::kUsage;
    if (refusal.line.empty() && !options.out_dir.empty()) {
      refusal.line = MakeOutputFolder(options.out_dir);
      refusal.kind = FailureKind::kUnusable;
    }
    if (refusal.line.empty()) {
      const int refused =
          PlanJobs(options, run.jobs, [&](const std::string& line) { refusal.line = line; });
      refusal.kind = refused == 2 ? FailureKind::kUsage : FailureKind::kUnusable;
    }
  }
  int refused = refusal.line.empty() ? 0 : 1 + static_cast<int>(refusal.kind);
  MPI_Bcast(&refused, 1, MPI_INT, 0, comm);
  if (refused > 0) {
    refusal.kind = static_cast<FailureKind>(refused - 1);
    refusal.line = FromFirst(group, refusal.line);
    ReportFailure(report, refusal);
    return FinishReport(report);
  }

  // Each process plans its own transforms along one axis, and keeps what it measured in the
  // cache of the machine it runs on; where its environment names no planning it can use, it
  // estimates.
  Planning planning = Planning::kEstimate;
  if (!PlanningNamed(options.plan, planning).empty()) planning = Planning::kEstimate;
  StartDistributedTransforms();
  StartPlanning(planning, PlanFiles::kMpi);

  const int here = ProcessesHere(group);
  run.threads = options.threads > 0 ? static_cast<int>(options.threads)
                                    : std::max(1, DefaultTransformThreads() / here);
  run.memory_share = static_cast<double>(MachineMemory()) / 4.0 * 3.0 / here;
  run.held = AddressSpaceOfTheRun();
  run.gdal_counted = RastersLoaded();

  for (size_t index = 0; index < options.maps.size(); ++index) {
    if (AnyStopped(run)) break;
    RenderFailure failure;
    try {
      failure = RenderMap(run, index);
    } catch (const std::exception& error) {
      // Out of step with the others, this process cannot go on: the whole run ends, and the
      // first process's temporaries go with the signal that ends it.
      std::fprintf(stderr, "plumefield-render: %s: %s\n", Which(group, group.rank).c_str(),
                   error.what());
      MPI_Abort(comm, 1);
    }
    if (!failure.line.empty()) ReportFailure(report, failure);
    ReportMapDone(report, index);
  }
  KeepMeasuredPlans();
  return FinishReport(report);
}
