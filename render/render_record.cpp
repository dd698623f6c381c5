/*
 * Builds the name/value items recorded with every output, describing how the field was made and
 * its value range. Each double goes through Exactly, so a reader who parses the text gets back the
 * same double.
 */
#include "render/render_record.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef PLUMEFIELD_VERSION
// Without a defined version, the software item still appears and reads "plumefield-render
// unknown".
#define PLUMEFIELD_VERSION "unknown"
#endif

namespace {

// Shortest text that reads back as the same double.
std::string Exactly(double value) {
  char text[32];
  // Tries 15, 16 and then 17 significant digits, keeping the first text that parses back equal.
  // For 0.1, 15 digits give "0.1". Seventeen digits are enough for any finite double, so the last
  // try stands.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace

TextItems OutputRecord(const RenderOptions& options, const HeightsFacts& heights, int64_t passes,
                       FieldSize size, const FieldRange& range) {
  TextItems record = {
      {"software", std::string("plumefield-render ") + PLUMEFIELD_VERSION},
      {"plumefield_passes", std::to_string(passes)},
      {"plumefield_field_size", std::to_string(size.width) + "x" + std::to_string(size.height)},
      {"plumefield_heights", heights.elevation ? "elevation" : "blue"},
  };
  // Band, elevation range and sea level are written only for elevation heights. Blue heights carry
  // none of them.
  if (heights.elevation) {
    record.push_back({"plumefield_band", std::to_string(heights.band)});
    record.push_back(
        {"plumefield_elevation_range", Exactly(heights.zmin) + ":" + Exactly(heights.zmax)});
    if (heights.has_sea_level)
      record.push_back({"plumefield_sea_level", Exactly(heights.sea_level)});
  }
  record.push_back({"plumefield_edges", options.edges == EdgeRule::kDrop ? "drop" : "truncate"});
  // The directions as given, on the ground: one bearing, or a rose's bearings and weights.
  if (options.bearings.size() == 1) {
    record.push_back({"plumefield_direction", Exactly(options.bearings[0])});
  } else {
    std::string bearings, weights;
    // Bearings and weights are paired by index into two space-separated lists, so weights needs at
    // least as many entries as bearings. An empty bearings list gives two empty items.
    for (size_t i = 0; i < options.bearings.size(); ++i) {
      if (i > 0) {
        bearings += ' ';
        weights += ' ';
      }
      bearings += Exactly(options.bearings[i]);
      weights += Exactly(options.weights[i]);
    }
    record.push_back({"plumefield_directions", bearings});
    record.push_back({"plumefield_weights", weights});
  }
  record.push_back(
      {"plumefield_precision", options.precision == Precision::kSingle ? "single" : "double"});
  // A colour output records "colour" in place of its depth text.
  record.push_back({"plumefield_depth", options.colour ? "colour" : options.depth});
  record.push_back({"plumefield_low", Exactly(range.low)});
  record.push_back({"plumefield_high", Exactly(range.high)});
  return record;
}
