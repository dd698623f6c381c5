/*
 * Estimates a map field's memory before any work starts: MapFieldBytes adds the passes, an
 * optional accumulator and a no-data bitmap, and CheckFieldFits adds the caller's held bytes and
 * compares the sum with the process limit.
 */
#include "render/field_memory.h"

// Counted in doubles, since a raster's side may pass two thousand million.
double MapFieldBytes(FieldSize size, int64_t count, bool each, Precision precision, int threads,
                     const Wind& wind, const TransformShape& grid) {
  const double cells = static_cast<double>(size.width) * static_cast<double>(size.height);
  FieldPasses passes;
  passes.size = size;
  passes.each = each;
  passes.precision = precision;
  passes.threads = threads;
  passes.passes = count;
  passes.wind = wind;
  passes.period_x = grid.period_x;
  passes.period_y = grid.period_y;
  // Besides the passes: 8 bytes a cell for the `each` accumulator and one bit a cell, so a
  // 1000×1000 field with `each` adds 8,000,000 + 125,000 bytes.
  return FieldPassBytes(passes) + (each ? 8.0 * cells : 0.0) + cells / 8;
}

std::string CheckFieldFits(FieldSize size, int64_t count, bool each, double held_bytes,
                           Precision precision, int threads, const Wind& wind) {
  const double need = MapFieldBytes(size, count, each, precision, threads, wind) + held_bytes;
  const int64_t limit = MemoryLimit();
  if (need <= static_cast<double>(limit)) return {};
  return NotEnoughMemoryLine({size, need, static_cast<double>(limit), 1, false, {}});
}
