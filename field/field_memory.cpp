#include "field/field_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "field/thread_pool.h"

namespace {

double RealBytes(Precision precision) {
  return precision == Precision::kSingle ? 4.0 : 8.0;
}

// FFTW's blocks: n values shared among `processes`, ceil(n / processes) on each (the last ones
// may hold fewer, or none).
double Block(int64_t n, int processes) {
  return std::ceil(static_cast<double>(n) / static_cast<double>(processes));
}

// The values one round of moving columns sends or receives on a process (the target columns, the
// longest): about 256 Ki values, at least one column for each process.
double MovedValues(int64_t height, int processes) {
  const double length = static_cast<double>(height) + 1.0;
  const double per_round = std::max(1.0, std::floor(262144.0 / (length * processes)));
  return per_round * length * processes;
}

// The address space glibc's allocator reserves for the heap of each thread that allocates
// (HEAP_MAX_SIZE on 64 bits).
constexpr int64_t kThreadHeapBytes = int64_t{64} << 20;

std::atomic<bool> g_shared_heaps{false};

}  // namespace

bool AddressSpaceIsLimited() {
  return MemoryLimit() < MachineMemory();
}

void ShareHeapsUnderALimit() {
  if (!AddressSpaceIsLimited()) return;
  if (mallopt(M_ARENA_MAX, 1) == 1) g_shared_heaps = true;
}

int64_t ThreadHeapBytes() {
  return g_shared_heaps ? 0 : kThreadHeapBytes;
}

double TransformShareBytes(const TransformShape& shape, int processes, Precision precision) {
  const double half = static_cast<double>(shape.period_y / 2 + 1);
  const double px = static_cast<double>(shape.period_x);
  if (processes <= 1) return RealBytes(precision) * px * 2.0 * half;
  // The rows of the real grid, or the transposed spectrum's, whichever takes more.
  const double rows = Block(shape.period_x, processes) * 2.0 * half;
  const double transposed = Block(shape.period_y / 2 + 1, processes) * 2.0 * px;
  return RealBytes(precision) * std::max(rows, transposed);
}

TransformShape FieldPassShape(const FieldPasses& run) {
  if (run.period_x > 0 && run.period_y > 0) return {run.size, run.period_x, run.period_y};
  return TransformShapeForPasses(run.size, run.passes, run.wind);
}

// Counted in doubles, since a raster's side may pass two thousand million.
double FieldPassBytes(const FieldPasses& run) {
  const int processes = std::max(1, run.processes);
  const double real = RealBytes(run.precision);
  const TransformShape shape = FieldPassShape(run);
  const bool own_negative_kernels = !BlowsAlongDiagonals(run.wind);
  const double buffer = TransformShareBytes(shape, processes, run.precision);
  const double cells = Block(run.size.width, processes) * static_cast<double>(run.size.height);
  const double grid = 8.0 * cells;        // the heights, or the accumulator, of this share
  const double signs_sum = real * cells;  // the two signs' targets before their cut
  // FFTW's plans (a few MiB at most) and its scratch while a transform runs: a buffer of some
  // rows of the longest side on each thread (measured: 256 KiB a thread for a field of 2048²).
  const double fftw =
      4.0 * 1024 * 1024 + static_cast<double>(std::max(1, run.threads)) * 32.0 * real *
                              static_cast<double>(std::max(shape.period_x, shape.period_y));
  // The pool's threads beside this one: their stacks and their allocators' heaps.
  const double threads = run.address_space
                             ? static_cast<double>(std::max(0, run.threads - 1)) *
                                   static_cast<double>(kPoolThreadStackBytes + ThreadHeapBytes())
                             : 0.0;
  if (processes == 1) {
    // The heights and the accumulator throughout; three buffers for passes by transforms (the
    // heights' two spectra and the work buffer), which a summed run takes too where its few
    // passes are cheaper one by one; two and the signs' sum for summed passes (which in double
    // precision go into the accumulator where it holds nothing yet, but not where passes run
    // before them already added to it).
    const double passes =
        std::max(3.0 * buffer, 2.0 * buffer + signs_sum) + (own_negative_kernels ? buffer : 0.0);
    return 2.0 * grid + passes + fftw + threads;
  }
  const double work = (run.in_place ? 1.0 : 2.0) * buffer;
  // FFTW's in-place transposes take about a buffer's share of each other process while they run.
  const double transposes = run.in_place ? buffer / processes : 0.0;
  const double moves = 2.0 * real * MovedValues(run.size.height, processes);
  double passes = 0.0;
  if (run.each) {
    // The heights until their spectra are taken, then the accumulator.
    passes = grid + 2.0 * buffer;
  } else {
    // The summed kernels beside the heights and the signs' sum (in double precision the
    // accumulator itself, made for it); the heights go before the accumulator comes, or before
    // the end where it holds the sum, unless the passes with a whole centre (the 66th on) may
    // still need them.
    passes = buffer + signs_sum + (run.passes > 65 ? 2.0 * grid : grid);
  }
  if (own_negative_kernels) passes += buffer;
  return passes + work + transposes + moves + fftw + threads;
}

int ThreadsThatFit(FieldPasses passes, double available) {
  for (; passes.threads > 1; --passes.threads) {
    if (FieldPassBytes(passes) <= available) break;
  }
  return std::max(1, passes.threads);
}

int64_t MachineMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : int64_t{8} << 30;
}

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

std::string NotEnoughMemoryLine(const MemoryShortfall& s) {
  std::string line = "there is not enough memory for ";
  if (s.part) line += "its part of ";
  line +=
      "the " + std::to_string(s.size.width) + "\u00d7" + std::to_string(s.size.height) + " field";
  if (!s.on.empty()) line += " on " + s.on;
  if (s.need > 0.0) {
    if (s.processes > 1) {
      line += ": each of the " + std::to_string(s.processes) + " processes needs " +
              InBinaryUnits(s.need) + ", and " + InBinaryUnits(s.available) +
              " can be had by one here";
    } else {
      line += ": it needs " + InBinaryUnits(s.need) + ", and " + InBinaryUnits(s.available) +
              " can be had here";
    }
  }
  return line;
}
