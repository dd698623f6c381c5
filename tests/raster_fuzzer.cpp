// Feeds arbitrary bytes to the renderer's raster path (GDAL and what the program does with what
// it gives), as files of the kinds tests/raster_fuzz_input.h names. Every input must give heights
// or a reason; a crash, a sanitizer report, a hang or a result that does not hold together is a
// bug.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/raster_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadFuzzedRaster(std::span<const uint8_t>(data, size));
  return 0;
}
