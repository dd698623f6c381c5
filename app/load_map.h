#pragma once

#include <string>

#include "platform/image.h"

// Reads a height map: any picture the loader takes, at least 512 × 512 pixels.
ImageLoad LoadMapFile(const std::string& path);

// `path` made absolute against the current directory, for messages.
std::string AbsolutePath(const std::string& path);

// The folder that holds the running program, with a trailing slash; empty when unknown.
std::string ProgramFolder();

// File name of the measured FFT plans the build leaves beside the programs.
inline constexpr const char* kWisdomName = "plumefield.wisdom";
