/*
 * Plans each map's outputs before any work and refuses clashes, turns the options into a
 * MapReading, makes the output folder, and keeps the pictures of --each in step with the passes.
 * PlanJobs resolves every output name. It refuses an output that is one of the input maps, and it
 * refuses a second output whose destination is already taken. TakePass and UnwrittenPassesLine
 * share one EachPictures. TakePass writes or holds back each pass's picture as the passes run, and
 * UnwrittenPassesLine is asked after the last pass.
 */
#include "render/render_jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "maps/load_map.h"

// Returns 1 for an output that cannot be resolved or that is an input map, 2 for two outputs with
// one destination, and -1 when every output passed. On -1 there is one Job per map, in the order
// of options.maps. On a refusal, `jobs` keeps only the Jobs pushed before it.
int PlanJobs(const RenderOptions& options, std::vector<Job>& jobs,
             const std::function<void(const std::string&)>& report) {
  std::map<OutputDestination, std::string> written_by;  // destination → map
  for (const std::string& map : options.maps) {
    Job job{map, {}};
    for (const std::string& name : OutputNames(options, map)) {
      OutputTarget target;
      const std::string error = ResolveOutput(name, target);
      if (!error.empty()) {
        report("cannot write " + AbsolutePath(name) + ": " + error);
        return 1;
      }
      for (const std::string& input : options.maps) {
        if (IsSameFile(target, input)) {
          report("cannot write " + AbsolutePath(name) + ": it is the input map " +
                 AbsolutePath(input) + ", which is never overwritten");
          return 1;
        }
      }
      // Two outputs in one stream would be written into it at once, one picture's bytes among
      // the other's: refused like two outputs that are one file.
      const auto [at, fresh] = written_by.emplace(DestinationOf(target), map);
      // The line says "two pictures of the map" when one map gave both outputs. Otherwise it names
      // the map recorded first and then the current one.
      if (!fresh) {
        const std::string both = at->second == map ? "two pictures of the map " + map
                                                   : "the maps " + at->second + " and " + map;
        report(both + " would both be written to " + target.destination);
        return 2;
      }
      job.outputs.push_back(target);
    }
    jobs.push_back(std::move(job));
  }
  return -1;
}

MapReading MapReadingOf(const RenderOptions& options) {
  MapReading reading;
  reading.heights = options.heights == "blue"        ? HeightsSource::kBlue
                    : options.heights == "elevation" ? HeightsSource::kElevation
                                                     : HeightsSource::kByKind;
  reading.band = static_cast<int>(options.band);
  reading.rule = options.elevation;
  // Set when a band, a range or a sea level is given. CheckRenderOptions makes the same test to
  // refuse these with --heights blue.
  reading.shapes_elevations =
      options.band > 0 || options.elevation.has_range || options.elevation.has_sea_level;
  return reading;
}

bool IsAnInput(const RenderOptions& options, const OutputTarget& target) {
  for (const std::string& map : options.maps) {
    if (IsSameFile(target, map)) return true;
  }
  return false;
}

std::string MakeOutputFolder(const std::string& folder) {
  std::error_code failed;
  struct stat info {};
  // create_directories is tried only when the folder is missing (ENOENT). If it returns false with
  // no error code, the folder already exists, and that is not a failure.
  if (stat(folder.c_str(), &info) != 0 && errno == ENOENT &&
      !std::filesystem::create_directories(folder, failed) && failed) {
    return "cannot make the folder " + AbsolutePath(folder) + ": " + failed.message();
  }
  // The second stat judges the result either way. A path that is a file, or one that stat cannot
  // read for any other reason, gets the "not a folder" line.
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return "cannot write into " + AbsolutePath(folder) + ": it is not a folder";
  }
  return {};
}

namespace {

// `written` moves past `pass` only on success, so it always counts the pictures that are out, in
// order.
bool WriteEachPicture(EachPictures& each, const Grid& accumulator, int64_t pass) {
  each.failure = each.write(accumulator, pass);
  if (!each.failure.empty()) return false;
  each.written = pass + 1;
  return true;
}

}  // namespace

bool TakePass(EachPictures& each, const Grid& accumulator, int64_t pass, bool changed) {
  // Pass 0 is always written. A later pass that changes nothing writes nothing. The first such
  // pass copies the accumulator, and the passes after it show the same values, since nothing
  // changed.
  if (!changed && pass > 0) {
    if (!each.held) each.held = accumulator;
    return true;
  }
  // Example: written is 1, passes 1 and 2 changed nothing, and pass 3 changes the field. Pictures
  // 1 and 2 are written from `held`, then picture 3 from the accumulator, and written becomes 4.
  for (int64_t held = each.written; held < pass; ++held) {
    if (!WriteEachPicture(each, *each.held, held)) return false;
  }
  each.held.reset();
  if (!WriteEachPicture(each, accumulator, pass)) return false;
  if (changed) each.last_changing = pass;
  return true;
}

std::string UnwrittenPassesLine(const EachPictures& each, int64_t passes, const std::string& map) {
  // Empty after a failed write, or when every picture is out. Example: 10 passes, last change at
  // pass 6, written 7: the line names passes 7 to 9.
  if (!each.failure.empty() || each.written >= passes) return {};
  const std::string last = each.last_changing < 0 ? "no pass changes the field"
                                                  : "pass " + std::to_string(each.last_changing) +
                                                        " is the last that changes the field";
  return AbsolutePath(map) + ": " + last + "; the pictures of passes " +
         std::to_string(each.written) + " to " + std::to_string(passes - 1) +
         " would be the same and are not written";
}
