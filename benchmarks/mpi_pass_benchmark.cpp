// A pass across MPI processes against a pass of one process, on the same terrain: the median time
// of passes 4 … N − 1 run one at a time (each a transform pass), and the time of the N passes
// summed, as the renderer runs them for one picture; with the peak memory of every process.
//
//   build/benchmarks/mpi_pass_benchmark SIDE [PASSES] [--threads T] [--precision single]
//                                            [--in-place] [--one-process]
//   mpirun -np 2 build/benchmarks/mpi_pass_benchmark 2048 --threads 1
//
// --one-process runs the one-process field library with T threads instead, with the plans the
// build measured (start it without mpirun); benchmarks/compare_mpi.sh runs both in turn and gives
// the ratios.
#include <mpi.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "field/distributed_field.h"
#include "field/grid.h"
#include "field/heights.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Land and sea in long ridges, reshaped: what a terrain's heights look like to the passes.
double TerrainHeight(int64_t x, int64_t y) {
  const double level = 0.5 + 0.45 * std::sin(x * 0.011) * std::cos(y * 0.007 + 0.4);
  return ReshapeLevel(level);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

long PeakKilobytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long peak = 0;
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
  }
  if (status) std::fclose(status);
  return peak;
}

struct Settings {
  int64_t side = 1024, passes = 12;
  int threads = 1;
  Precision precision = Precision::kDouble;
  bool in_place = false, one_process = false;
};

// Median seconds of passes 4 … passes − 1 from the times their pass_done came.
double PerPass(const std::vector<double>& done_at) {
  std::vector<double> each;
  for (size_t i = 5; i < done_at.size(); ++i) each.push_back(done_at[i] - done_at[i - 1]);
  return Median(each);
}

void RunOneProcess(const Settings& settings) {
  // The plans the build measured, as the renderer reads them; and, where the build measured none
  // for this shape and thread count (it measures the machine's own count), measured here, as a
  // build on a machine of that many cores would.
  LoadTransformWisdom(PLUMEFIELD_WISDOM);
  LoadTransformWisdom(PLUMEFIELD_SINGLE_WISDOM, Precision::kSingle);
  const std::string scratch = "/tmp/plumefield-benchmark-" + std::to_string(getpid()) + ".wisdom";
  SaveTransformWisdom(scratch, {TransformShapeFor({settings.side, settings.side})},
                      {settings.threads}, settings.precision);
  std::remove(scratch.c_str());
  // The grid the passes' reach asks for is another size: its plans are measured when it is met,
  // as the renderer measures them by default.
  SetTransformPlanning(Planning::kMeasure);
  const FieldSize size{settings.side, settings.side};
  Grid heights = MakeGrid(size.width, size.height);
  for (int64_t x = 0; x < size.width; ++x) {
    for (int64_t y = 0; y < size.height; ++y) heights.at(x, y) = TerrainHeight(x, y);
  }
  SplatCosts costs;
  std::vector<double> done_at;
  PassObserver observer;
  Clock::time_point start;
  observer.pass_done = [&](int64_t, bool) { done_at.push_back(Seconds(start)); };
  {
    PlumeField field = MakePlumeField(heights, costs, settings.threads);
    field.precision = settings.precision;
    start = Clock::now();
    RunFieldPasses(field, settings.passes, true, nullptr, observer);
  }
  PlumeField summed = MakePlumeField(heights, costs, settings.threads);
  summed.precision = settings.precision;
  start = Clock::now();
  RunFieldPasses(summed, settings.passes, false, nullptr);
  const double all = Seconds(start);
  std::printf(
      "one process, %d threads: %.4f s a pass, %.3f s for %lld passes summed, peak %ld KiB\n",
      settings.threads, PerPass(done_at), all, static_cast<long long>(settings.passes),
      PeakKilobytes());
}

void RunProcesses(const Settings& settings) {
  // The transforms along one axis planned as the renderer plans them by default: measured here,
  // within the budget, since this process keeps no cache.
  SetTransformPlanning(Planning::kMeasure);
  const FieldSize size{settings.side, settings.side};
  auto make = [&] {
    DistributedField field = MakeDistributedField(MPI_COMM_WORLD, size);
    field.threads = settings.threads;
    field.precision = settings.precision;
    field.in_place = settings.in_place;
    field.heights = MakeGrid(field.columns.count, size.height);
    for (int64_t x = 0; x < field.columns.count; ++x) {
      for (int64_t y = 0; y < size.height; ++y) {
        field.heights.at(x, y) = TerrainHeight(field.columns.first + x, y);
      }
    }
    return field;
  };
  std::vector<double> done_at;
  PassObserver observer;
  Clock::time_point start;
  observer.pass_done = [&](int64_t, bool) { done_at.push_back(Seconds(start)); };
  {
    DistributedField field = make();
    MPI_Barrier(MPI_COMM_WORLD);
    start = Clock::now();
    RunDistributedPasses(field, settings.passes, true, observer);
  }
  DistributedField summed = make();
  MPI_Barrier(MPI_COMM_WORLD);
  start = Clock::now();
  RunDistributedPasses(summed, settings.passes, false);
  const double all = Seconds(start);
  long peak = PeakKilobytes(), most = 0;
  MPI_Reduce(&peak, &most, 1, MPI_LONG, MPI_MAX, 0, MPI_COMM_WORLD);
  int ranks = 1, rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0) {
    std::printf(
        "%d processes, %d threads each%s: %.4f s a pass, %.3f s for %lld passes summed, peak "
        "%ld KiB on the largest\n",
        ranks, settings.threads, settings.in_place ? ", in place" : "", PerPass(done_at), all,
        static_cast<long long>(settings.passes), most);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      settings.threads = std::atoi(argv[++i]);
    } else if (arg == "--precision" && i + 1 < argc) {
      settings.precision =
          std::string(argv[++i]) == "single" ? Precision::kSingle : Precision::kDouble;
    } else if (arg == "--in-place") {
      settings.in_place = true;
    } else if (arg == "--one-process") {
      settings.one_process = true;
    } else {
      numbers.push_back(arg);
    }
  }
  if (!numbers.empty()) settings.side = std::atoll(numbers[0].c_str());
  if (numbers.size() > 1) settings.passes = std::atoll(numbers[1].c_str());
  if (settings.one_process) {
    RunOneProcess(settings);
    return 0;
  }
  MPI_Init(&argc, &argv);
  RunProcesses(settings);
  MPI_Finalize();
  return 0;
}
