#pragma once

#include <cstdint>
#include <string>

#include "maps/image.h"

// Reads a height map: any picture the loader takes, at least min_width × min_height pixels (the
// window's 512 × 512 unless told otherwise).
ImageLoad LoadMapFile(const std::string& path, int64_t min_width = 512, int64_t min_height = 512);

// One line on stderr: "program: text".
void Complain(const char* program, const std::string& text);

// `path` made absolute against the current directory, for messages.
std::string AbsolutePath(const std::string& path);

// The folder that holds the running program, with a trailing slash; empty when unknown.
std::string ProgramFolder();

// File names of the measured FFT plans and pass costs the build leaves beside the programs.
inline constexpr const char* kWisdomName = "plumefield.wisdom";
inline constexpr const char* kSingleWisdomName = "plumefield-single.wisdom";
inline constexpr const char* kCostsName = "plumefield.costs";
