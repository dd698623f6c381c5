// Name/value pairs a file carries about itself: a PNG's text chunks, a GeoTIFF's metadata.
#pragma once

#include <string>
#include <utility>
#include <vector>

using TextItems = std::vector<std::pair<std::string, std::string>>;
