#include "render/field_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "field/transform_splat.h"

std::string InBinaryUnits(double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  for (; bytes >= 1024 && unit < 6; ++unit) bytes /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
  return text;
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

// Counted in doubles, since a raster's side may pass two thousand million.
double FieldPassBytes(FieldSize size, bool each, Precision precision) {
  const TransformShape shape = TransformShapeFor(size);
  const double cells = static_cast<double>(size.width) * static_cast<double>(size.height);
  const double real = precision == Precision::kSingle ? 4.0 : 8.0;
  const double buffer = real * static_cast<double>(shape.period_x) *
                        (2.0 * static_cast<double>(shape.period_y / 2 + 1));
  return 16.0 * cells + (each ? 3.0 * buffer + 8.0 * cells : 2.0 * buffer + real * cells) +
         cells / 8;
}

std::string CheckFieldFits(FieldSize size, bool each, double held_bytes, Precision precision) {
  const double need = FieldPassBytes(size, each, precision) + held_bytes;
  const int64_t limit = MemoryLimit();
  if (need <= static_cast<double>(limit)) return {};
  return "there is not enough memory for the " + std::to_string(size.width) + "\u00d7" +
         std::to_string(size.height) + " field: it needs " + InBinaryUnits(need) + ", and " +
         InBinaryUnits(static_cast<double>(limit)) + " can be had here";
}
