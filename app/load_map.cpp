/*
 * Finds file locations for the programs and loads a height map. A picture smaller than kFieldSide
 * on either side is refused, with a message naming its size.
 */
#include "app/load_map.h"

#include <unistd.h>

#include "field/grid.h"

ImageLoad LoadMapFile(const std::string& path) {
  ImageLoad map = LoadImageFile(path);
  if (!map.image) return map;
  const PixelBuffer& frame = map.image->frame;
  if (frame.width < kFieldSide || frame.height < kFieldSide) {
    const std::string side = std::to_string(kFieldSide);
    return {nullptr, "the picture is " + std::to_string(frame.width) + "\u00d7" +
                         std::to_string(frame.height) + ", it must be at least " + side + "\u00d7" +
                         side};
  }
  return map;
}

std::string AbsolutePath(const std::string& path) {
  // A path that is already absolute, or one met when getcwd fails, is returned as given.
  if (!path.empty() && path[0] == '/') return path;
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) return path;
  return std::string(buffer) + "/" + path;
}

std::string ProgramFolder() {
  char exe[4096];
  // readlink writes no terminating zero, so the name is built from the returned length; the erase
  // keeps the trailing slash.
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return {};
  std::string folder(exe, static_cast<size_t>(length));
  folder.erase(folder.find_last_of('/') + 1);
  return folder;
}
