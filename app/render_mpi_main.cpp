// plumefield-render-mpi: the renderer across the processes of an MPI run (mpirun -np N), for
// fields larger than one machine holds. plumefield-render started by mpirun runs this program.
//
// Every process reads its share of the map's columns, holds its slab of every grid (field/
// distributed_field.h) and takes part in every transform. The first process writes the pictures
// through the outputs' usual rules, a block of rows at a time gathered from all of them, so no
// process ever holds the whole field. A failure on any process (a map it cannot read, memory it
// cannot have, an output that cannot be written) ends the map on all of them, with one line from
// the first process that names which.
#include <mpi.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/render_progress.h"
#include "field/distributed_field.h"
#include "field/grid.h"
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

struct Group {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0, ranks = 1;
  bool first() const { return rank == 0; }
};

std::string Which(const Group& group, int rank) {
  return "process " + std::to_string(rank) + " of " + std::to_string(group.ranks);
}

// Every process's failure (empty: none), agreed: the first failing process's line, the same on
// every process, with which process it was when not all of them failed alike.
std::string AgreeOnFailure(const Group& group, const std::string& mine) {
  int failed = mine.empty() ? INT32_MAX : group.rank, first = INT32_MAX;
  MPI_Allreduce(&failed, &first, 1, MPI_INT, MPI_MIN, group.comm);
  if (first == INT32_MAX) return {};
  int count = 0, local = mine.empty() ? 0 : 1;
  MPI_Allreduce(&local, &count, 1, MPI_INT, MPI_SUM, group.comm);
  std::string line = group.rank == first ? mine : std::string();
  int length = static_cast<int>(line.size());
  MPI_Bcast(&length, 1, MPI_INT, first, group.comm);
  line.resize(static_cast<size_t>(length));
  MPI_Bcast(line.data(), length, MPI_CHAR, first, group.comm);
  // Every process failing with the same line is the map's fault, not one process's.
  int same = !mine.empty() && mine == line ? 1 : 0, all_same = 0;
  MPI_Allreduce(&same, &all_same, 1, MPI_INT, MPI_SUM, group.comm);
  if (count == group.ranks && all_same == group.ranks) return line;
  return Which(group, first) + ": " + line;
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
  RenderOptions options;
  MapReading reading;
  std::vector<Job> jobs;  // outputs resolved on the first process only
  RenderProgressPtr progress;
  int threads = 1;            // of each process: its machine's cores shared among those on it
  double memory_share = 0.0;  // what each process may take of its machine's memory
};

void Report(const Run& run, const std::string& line) {
  if (run.group.first()) ReportLine(*run.progress, line);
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
std::string WritePicture(const Run& run, const MapPart& part, const OutputTarget* target,
                         const Grid& accumulator, int64_t passes) {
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
    const RenderOptions& options = run.options;
    const TextItems record = OutputRecord(options, part.heights.facts, passes, part.size, range);
    OutputForm form;
    form.depth = options.depth;
    form.colour = options.colour;
    form.tiff = NamesTiff(target->named);
    form.plain_tiff = options.depth == "float" && !part.heights.facts.elevation;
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
    failure =
        WriteFieldRows(*target, source, form, range, part.profile, record, run.threads,
                       [&](const OutputTarget& beside) { return IsAnInput(options, beside); });
    if (!failure.empty()) failure = "cannot write " + AbsolutePath(target->named) + ": " + failure;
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

// Refuses, before any work, a field whose part does not fit in what some process can have; else
// chooses how its transforms run: into a second buffer where every process has room for it (three
// times as fast), in place where not.
std::string PlanTransforms(const Run& run, FieldSize size, bool& in_place) {
  const Group& group = run.group;
  const double no_data_bits = static_cast<double>(size.height) / 8.0 *
                              static_cast<double>(ProcessColumns(size.width, group.ranks, 0).count);
  auto need = [&](bool in) {
    FieldPasses passes;
    passes.size = size;
    passes.processes = group.ranks;
    passes.each = run.options.each;
    passes.precision = run.options.precision;
    passes.in_place = in;
    passes.threads = run.threads;
    passes.passes = run.options.passes;
    return FieldPassBytes(passes) + no_data_bits;
  };
  // Under a limit of the address space (ulimit -v) a process also needs room for what is not its
  // data: libraries, thread stacks, MPI's shared segments, about half a GiB here.
  const bool address_space_limit = MemoryLimit() < MachineMemory();
  const double margin = address_space_limit ? 512.0 * 1024 * 1024 : 0.0;
  const double limit = Reduced(group, static_cast<double>(MemoryLimit()) - margin, MPI_MIN);
  const double share = Reduced(group, std::min(run.memory_share, limit), MPI_MIN);
  in_place = run.options.in_place || need(false) > share;
  if (need(true) <= limit) return {};
  return NotEnoughMemoryLine({size, need(true), limit, group.ranks, false, {}});
}

// Returns the failure's line (the same on every process), or an empty string.
std::string RenderMap(Run& run, size_t index) {
  const Group& group = run.group;
  const std::string map_path = run.options.maps[index];
  const Job* job = group.first() ? &run.jobs[index] : nullptr;
  const RenderOptions& options = run.options;
  auto cannot_use = [&](const std::string& why) {
    return "cannot use " + AbsolutePath(map_path) + ": " + why;
  };
  if (group.first()) SetMapStage(*run.progress, index, "reading", 0.0);

  // Each process's own line, with the map's path as that process sees it.
  auto agree = [&](const std::string& error) {
    return AgreeOnFailure(group, error.empty() ? error : cannot_use(error));
  };
  OpenedMap map;
  std::string failure =
      agree(OpenMap(map_path, run.reading, options.full_size ? 1 : options.size, map));
  if (!failure.empty()) return failure;
  // Every process must see the same map (on a cluster, each reads it where it runs).
  const double sides[2] = {static_cast<double>(map.width), static_cast<double>(map.height)};
  if (Reduced(group, sides[0], MPI_MIN) != Reduced(group, sides[0], MPI_MAX) ||
      Reduced(group, sides[1], MPI_MIN) != Reduced(group, sides[1], MPI_MAX)) {
    return cannot_use("its processes do not all see the same map: one of them sees it " +
                      std::to_string(map.width) + "\u00d7" + std::to_string(map.height));
  }
  const FieldSize size =
      options.full_size ? FieldSize{map.width, map.height} : FieldSize{options.size, options.size};
  bool in_place = false;
  failure = PlanTransforms(run, size, in_place);
  if (!failure.empty()) return cannot_use(failure);

  DistributedField field = MakeDistributedField(group.comm, size);
  field.in_place = in_place;
  field.edges = options.edges;
  field.precision = options.precision;
  field.threads = run.threads;
  MapPart part{size, field.columns, {}, false, map.profile};
  std::string error;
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
    error = ReadMapHeights(map, size, run.reading, run.threads, part.heights, columns);
  } catch (const std::bad_alloc&) {
    error = NotEnoughMemoryLine({size, 0.0, 0.0, group.ranks, true, {}});
  }
  failure = agree(error);
  if (!failure.empty()) return failure;
  part.has_no_data = Any(group, !part.heights.no_data.empty());
  field.heights = std::move(part.heights.heights);

  PassObserver observer;
  int64_t passes_done = 0;
  observer.step = [&](double done) {
    if (group.first()) {
      const std::string stage =
          options.each
              ? "pass " + std::to_string(std::min(passes_done + 1, options.passes)) + " of " +
                    std::to_string(options.passes)
              : std::to_string(options.passes) + (options.passes == 1 ? " pass" : " passes");
      SetMapStage(*run.progress, index, stage, 0.1 + 0.8 * done);
    }
    return true;
  };
  const OutputTarget* no_target = nullptr;
  try {
    if (options.each) {
      EachPictures each;
      each.write = [&](const Grid& accumulator, int64_t pass) {
        return WritePicture(run, part, job ? &job->outputs[static_cast<size_t>(pass)] : no_target,
                            accumulator, pass + 1);
      };
      observer.pass_done = [&](int64_t pass, bool changed) {
        passes_done = pass + 1;
        if (!TakePass(each, field.accumulator, pass, changed)) throw RunStopped();
      };
      try {
        RunDistributedPasses(field, options.passes, true, observer);
      } catch (const RunStopped&) {
        return each.failure;
      }
      const std::string unwritten = UnwrittenPassesLine(each, options.passes, map_path);
      if (!unwritten.empty()) Report(run, unwritten);
      return {};
    }
    const int64_t ran = RunDistributedPasses(field, options.passes, false, observer);
    if (group.first()) SetMapStage(*run.progress, index, "writing", 0.9);
    return WritePicture(run, part, job ? &job->outputs[0] : no_target, field.accumulator, ran);
  } catch (const DistributedOutOfMemory& out) {
    return cannot_use(
        NotEnoughMemoryLine({size, 0.0, 0.0, group.ranks, false, Which(group, out.rank)}));
  }
}

// Runs `parse` with this process's standard output and error closed unless it is the first: the
// options are the same on every process and the first speaks for all.
int ParseQuietly(const Group& group, int argc, char** argv, RenderOptions& options) {
  if (group.first()) return ParseRenderOptions(argc, argv, options);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
  std::fflush(nullptr);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  const int parsed = ParseRenderOptions(argc, argv, options);
  std::fflush(nullptr);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  close(out);
  close(err);
  close(null);
  return parsed;
}

int Finish(int code) {
  MPI_Finalize();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before MPI starts its threads, so that none of them takes a terminating signal.
  StartOutputCleanup();
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  Run run;
  MPI_Comm_rank(run.group.comm, &run.group.rank);
  MPI_Comm_size(run.group.comm, &run.group.ranks);
  const int parsed = ParseQuietly(run.group, argc, argv, run.options);
  if (parsed >= 0) return Finish(parsed);
  run.progress =
      StartRenderProgress(run.group.first() && isatty(STDERR_FILENO), run.options.maps.size());

  // The outputs are the first process's: it alone writes them.
  int refused = -1;
  if (run.group.first()) {
    if (!run.options.out_dir.empty()) {
      const std::string error = MakeOutputFolder(run.options.out_dir);
      if (!error.empty()) {
        ReportLine(*run.progress, error);
        refused = 1;
      }
    }
    if (refused < 0) {
      refused = PlanJobs(run.options, run.jobs,
                         [&](const std::string& line) { ReportLine(*run.progress, line); });
    }
  }
  MPI_Bcast(&refused, 1, MPI_INT, 0, run.group.comm);
  if (refused >= 0) return Finish(refused);

  run.reading = MapReadingOf(run.options);
  const int here = ProcessesHere(run.group);
  run.threads = run.options.threads > 0 ? static_cast<int>(run.options.threads)
                                        : std::max(1, DefaultTransformThreads() / here);
  run.memory_share = static_cast<double>(MachineMemory()) / 4.0 * 3.0 / here;

  bool failed = false;
  for (size_t index = 0; index < run.options.maps.size(); ++index) {
    std::string failure;
    try {
      failure = RenderMap(run, index);
    } catch (const std::exception& error) {
      // Out of step with the others, this process cannot go on: the whole run ends, and the
      // first process's temporaries go with the signal that ends it.
      std::fprintf(stderr, "plumefield-render: %s: %s\n", Which(run.group, run.group.rank).c_str(),
                   error.what());
      MPI_Abort(run.group.comm, 1);
    }
    if (!failure.empty()) {
      failed = true;
      Report(run, failure);
    }
    if (run.group.first()) SetMapDone(*run.progress, index);
  }
  FinishRenderProgress(*run.progress);
  return Finish(failed ? 1 : 0);
}
