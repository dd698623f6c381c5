// Pictures of a field written row by row into an open file, so that no whole copy of a large
// picture is ever held: grey PNG (8 or 16 bits, libpng) and single-channel 32-bit floating-point
// TIFF (libtiff). Rows come top row first from the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Fills `row` (width samples) with row y of the picture.
using GreyRowSource = std::function<void(int64_t y, uint16_t* row)>;
using FloatRowSource = std::function<void(int64_t y, float* row)>;

// Each returns an empty string on success, else the reason. Neither closes `fd`.
std::string WriteGreyPng(int fd, int64_t width, int64_t height, int depth,
                         const GreyRowSource& rows);
// A file that cannot seek (a pipe) gets the TIFF built in memory first: its directory is written
// last and points back to the data.
std::string WriteFloatTiff(int fd, bool seekable, int64_t width, int64_t height,
                           const FloatRowSource& rows);

// A whole grey picture at once, written to `path` by the outputs' rules (io/output_file.h):
// `samples` is row-major, width × height values, each below 2^depth. For small pictures made
// whole, as the tests and benchmarks make their maps.
std::string SaveGreyPng(const std::string& path, int64_t width, int64_t height, int depth,
                        const std::vector<uint16_t>& samples);
