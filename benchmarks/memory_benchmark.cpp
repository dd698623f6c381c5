// The memory a field's passes take against the model that checks it (FieldPassBytes): for each
// case, the least address space (ulimit -v, beyond what the process holds before the field) in
// which the passes run, found by bisection over child processes, beside what the model counts.
// The model must never be below it: a run it lets through must not run out.
//
//   build/benchmarks/memory_benchmark [SIDE_X SIDE_Y PASSES EACH SINGLE THREADS]
//
// Without arguments it runs a table of cases; with them, that one case. Heights are a terrain of
// both signs; the plans and costs are the build's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "field/field_memory.h"
#include "field/heights.h"
#include "field/plume_field.h"

namespace {

struct Case {
  FieldSize size;
  int64_t passes;
  bool each;
  Precision precision;
  int threads;
};

double AddressSpace() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::atol(line + 7);
  }
  if (status) std::fclose(status);
  return 1024.0 * static_cast<double>(kib);
}

// 0 when the passes ran in `room` bytes more than the process holds, 3 when memory failed, 100 +
// the signal that ended it (FFTW ends the process when its own memory fails).
int RunIn(const Case& c, const SplatCosts& costs, double room) {
  const pid_t child = fork();
  if (child == 0) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(AddressSpace() + room);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    try {
      Grid heights = MakeGrid(c.size.width, c.size.height);
      for (int64_t x = 0; x < c.size.width; ++x) {
        for (int64_t y = 0; y < c.size.height; ++y) {
          heights.at(x, y) = ReshapeLevel(0.5 + 0.45 * std::sin(x * 0.011) * std::cos(y * 0.007));
        }
      }
      PlumeField field = MakePlumeField(std::move(heights), costs, c.threads);
      field.precision = c.precision;
      RunFieldPasses(field, c.passes, c.each, nullptr);
    } catch (const std::bad_alloc&) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
}

void Measure(const Case& c, const SplatCosts& costs) {
  FieldPasses model;
  model.size = c.size;
  model.each = c.each;
  model.precision = c.precision;
  model.threads = c.threads;
  model.passes = c.passes;
  model.address_space = true;
  const double counted = FieldPassBytes(model);
  double low = 0.0, high = 2.0 * counted;
  const bool runs = RunIn(c, costs, high) == 0;
  while (runs && high - low > 0.002 * counted) {
    const double middle = (low + high) / 2.0;
    (RunIn(c, costs, middle) == 0 ? high : low) = middle;
  }
  const double mib = 1024.0 * 1024.0;
  std::printf(
      "%5lld × %-5lld %3lld passes %-4s %-6s %2d threads: ", static_cast<long long>(c.size.width),
      static_cast<long long>(c.size.height), static_cast<long long>(c.passes),
      c.each ? "each" : "sum", c.precision == Precision::kSingle ? "single" : "double", c.threads);
  if (!runs) {
    std::printf("does not run in twice the model's %.1f MiB\n", counted / mib);
    return;
  }
  std::printf("least %8.1f MiB, model %8.1f MiB (%.2f×)%s\n", high / mib, counted / mib,
              counted / high, RunIn(c, costs, counted) == 0 ? "" : ", FAILS at the model");
}

}  // namespace

int main(int argc, char** argv) {
  LoadTransformWisdom(PLUMEFIELD_WISDOM);
  LoadTransformWisdom(PLUMEFIELD_SINGLE_WISDOM, Precision::kSingle);
  const SplatCosts costs = LoadSplatCosts(PLUMEFIELD_COSTS);
  if (argc == 7) {
    Measure({{std::atoll(argv[1]), std::atoll(argv[2])},
             std::atoll(argv[3]),
             std::atoi(argv[4]) != 0,
             std::atoi(argv[5]) ? Precision::kSingle : Precision::kDouble,
             std::atoi(argv[6])},
            costs);
    return 0;
  }
  const std::vector<Case> cases = {
      {{300, 17}, 82, false, Precision::kDouble, 8},
      {{1024, 1024}, 30, true, Precision::kDouble, 8},
      {{2048, 2048}, 9, false, Precision::kDouble, 1},
      {{2048, 2048}, 9, false, Precision::kDouble, 8},
      {{2048, 2048}, 3, false, Precision::kDouble, 8},
      {{2048, 2048}, 9, true, Precision::kDouble, 8},
      {{2048, 2048}, 9, false, Precision::kSingle, 8},
      {{4000, 3000}, 9, false, Precision::kDouble, 3},
      {{4000, 3000}, 9, false, Precision::kDouble, 8},
  };
  for (const Case& c : cases) Measure(c, costs);
}
