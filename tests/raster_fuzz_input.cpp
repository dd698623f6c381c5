#include "tests/raster_fuzz_input.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "render/map_heights.h"

namespace {

// A folder of this process's own, and in it one folder for each input: GDAL keeps what it read
// of an archive by the archive's name, size and second, so a file rewritten under its old name
// could be read with what it held before.
const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/plumefield-raster-fuzz-XXXXXX";
    const char* made = mkdtemp(name);
    if (!made) std::abort();
    return std::string(made);
  }();
  return folder;
}

struct InputFolder {
  std::string path;
  InputFolder() {
    static uint64_t count = 0;
    path = Folder() + "/" + std::to_string(count++);
    if (mkdir(path.c_str(), 0700) != 0) std::abort();
  }
  ~InputFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

bool WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  close(fd);
  return done == bytes.size();
}

}  // namespace

std::string ReadFuzzedRaster(std::span<const uint8_t> input) {
  if (input.empty()) return "no input";
  const InputFolder folder;
  const std::string path =
      folder.path + "/" + kFuzzedRasterNames[input[0] % std::size(kFuzzedRasterNames)];
  if (!WriteFile(path, input.subspan(1))) std::abort();

  MapReading reading;
  reading.heights = HeightsSource::kElevation;
  OpenedMap map;
  std::string error = OpenMap(path, reading, 1, map);
  if (!error.empty()) return error;
  if (map.width <= 0 || map.height <= 0) std::abort();
  const FieldSize size{std::min(map.width, kFuzzedFieldSide),
                       std::min(map.height, kFuzzedFieldSide)};
  MapHeights heights;
  error = ReadMapHeights(map, size, reading, 1, heights);
  if (!error.empty()) return error;
  const Grid& grid = heights.heights;
  if (grid.width != size.width || grid.height != size.height ||
      grid.cells.size() != static_cast<size_t>(grid.width * grid.height)) {
    std::abort();
  }
  if (!heights.no_data.empty() && heights.no_data.size() != grid.cells.size()) std::abort();
  for (size_t i = 0; i < grid.cells.size(); ++i) {
    const double h = grid.cells[i];
    const bool missing = !heights.no_data.empty() && heights.no_data[i];
    // A height lies in [−1, 1], or is NaN exactly where the cell has no data.
    if (std::isnan(h) != missing || (!missing && !(h >= -1.0 && h <= 1.0))) std::abort();
  }
  return {};
}
