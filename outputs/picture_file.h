// Pictures of a field written row by row into an open file, so that no whole copy of a large
// picture is ever held: PNG (grey, grey and alpha, RGB, RGBA at 8 or 16 bits, with text chunks;
// libpng). Rows come top row first from the caller. (GeoTIFFs are written through GDAL:
// rasters/raster.h.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rasters/text_items.h"

// Fills `row` with row y's samples, channel after channel for each pixel (width × channels);
// false stops the picture, which then fails.
using SampleRowSource = std::function<bool(int64_t y, uint16_t* row)>;

struct PngLayout {
  int64_t width = 0, height = 0;
  int depth = 8;     // 8 or 16 bits a sample
  int channels = 1;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  // Grey, or RGB with this level in every channel, is transparent (the tRNS chunk, which GDAL
  // reads as the picture's no-data value); only without alpha.
  bool has_transparent = false;
  uint16_t transparent = 0;
};

// Any layout, with `text` as uncompressed text chunks ahead of the pixels. Returns an empty string
// on success, else the reason; does not close `fd`.
std::string WritePng(int fd, const PngLayout& layout, const TextItems& text,
                     const SampleRowSource& rows);

// A whole grey picture at once, written to `path` by the outputs' rules (outputs/output_file.h):
// `samples` is row-major, width × height values, each below 2^depth. For small pictures made
// whole, as the tests and benchmarks make their maps.
std::string SaveGreyPng(const std::string& path, int64_t width, int64_t height, int depth,
                        const std::vector<uint16_t>& samples);
