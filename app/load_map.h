#pragma once

#include <string>

#include "platform/image.h"

// Reads a height map: any picture the loader takes, at least 512 × 512 pixels.
ImageLoad LoadMapFile(const std::string& path);

// `path` made absolute against the current directory, for messages.
std::string AbsolutePath(const std::string& path);
