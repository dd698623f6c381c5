// Where a whole run of the renderer goes, step by step, each against its floor measured in the
// same process: RenderMaps on one map, as plumefield-render runs it (the build's costs and plans,
// the plans kept in the cache folder), RUNS times, timed at each change of step its observer
// hears: reading (the raster's rows and their heights), the passes (kernel fills, transforms, the
// round-off cut) and writing (the float GeoTIFF, compressed). The floors: the passes' transforms
// alone (the summed form's five: two and a half forward-and-inverse pairs on the field's grid, with
// the same plans and threads), and one sweep of memory over a transform buffer (a loop's least).
// benchmarks/render_steps.sh adds reading and writing the same DEM as gdal_translate does.
// Medians of RUNS, in seconds.
//
//   build/benchmarks/render_steps MAP PASSES RUNS
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "field/transform_splat.h"
#include "render/render.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: render_steps MAP PASSES RUNS\n");
    return 2;
  }
  const std::string map = argv[1];
  const int runs = std::max(1, std::atoi(argv[3]));
  const std::string output = "/tmp/render_steps-" + std::to_string(getpid()) + ".tif";
  auto machine = LoadRenderMachine(PLUMEFIELD_BUILD_DIR "/");
  RenderOptions options;
  std::string error;
  for (const char* name : {"passes", "depth"}) {
    const RenderOptionRow* row = FindRenderOption(name);
    error = row->set(options, std::string(name) == "passes" ? argv[2] : "float");
    if (!error.empty()) {
      std::fprintf(stderr, "render_steps: --%s %s\n", name, error.c_str());
      return 2;
    }
  }
  options.maps = {map};
  options.output = output;

  std::map<std::string, std::vector<double>> steps;
  std::vector<double> wholes;
  for (int run = 0; run < runs; ++run) {
    std::string doing;
    Clock::time_point since = Clock::now();
    const Clock::time_point start = since;
    std::map<std::string, double> took;
    RenderObserver observer;
    auto step_to = [&](const std::string& next) {
      if (next == doing) return;
      if (!doing.empty()) took[doing] += SecondsSince(since);
      doing = next;
      since = Clock::now();
    };
    observer.progress = [&](double, const RenderStep& step) {
      const std::string& now = step.doing;
      step_to(now == "reading" || now == "writing" || now.empty() ? now : "passes");
      return true;
    };
    observer.message = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    const RenderResult result = RenderMaps(options, *machine, observer);
    step_to("");
    if (result.exit_code != 0) return result.exit_code;
    wholes.push_back(SecondsSince(start));
    for (const auto& [name, seconds] : took) steps[name].push_back(seconds);
  }
  std::remove(output.c_str());

  // The floors, on the grid of the passes' reach the run uses, with its plans and threads.
  int width = 0, height = 0;
  {
    const std::string probe =
        "gdalinfo " + map +
        " 2>/dev/null | sed -n 's/^Size is \\([0-9]*\\), \\([0-9]*\\)/\\1 \\2/p'";
    FILE* pipe = popen(probe.c_str(), "r");
    if (pipe) {
      if (std::fscanf(pipe, "%d %d", &width, &height) != 2) width = height = 0;
      pclose(pipe);
    }
  }
  double pair = 0.0, sweep = 0.0;
  if (width > 0 && height > 0) {
    const TransformShape shape = TransformShapeForPasses({width, height}, std::atoll(argv[2]));
    const int threads = DefaultTransformThreads();
    auto floor = MakeTransformFloor(shape, threads);
    std::vector<double> pairs, sweeps;
    const size_t bytes = static_cast<size_t>(TransformBufferBytes(shape));
    std::vector<char> from(bytes, 1), to(bytes, 0);
    for (int run = 0; run < std::max(3, runs); ++run) {
      Clock::time_point t = Clock::now();
      RunTransformFloor(*floor);
      pairs.push_back(SecondsSince(t));
      t = Clock::now();
      std::memcpy(to.data(), from.data(), bytes);
      sweeps.push_back(SecondsSince(t));
    }
    pair = Median(pairs);
    sweep = Median(sweeps);
    std::printf("grid %lld x %lld, %d threads\n", static_cast<long long>(shape.period_x),
                static_cast<long long>(shape.period_y), threads);
  }
  std::printf("| step | seconds | floor | seconds |\n|---|---|---|---|\n");
  std::printf("| reading and heights | %.2f | (gdal_translate: render_steps.sh) | |\n",
              Median(steps["reading"]));
  std::printf("| passes | %.2f | their five transforms | %.2f |\n", Median(steps["passes"]),
              2.5 * pair);
  std::printf("| | | one sweep of a transform buffer (one thread) | %.3f |\n", sweep);
  std::printf("| writing | %.2f | (gdal_translate: render_steps.sh) | |\n",
              Median(steps["writing"]));
  std::printf("| whole call | %.2f | | |\n", Median(wholes));
  return 0;
}
