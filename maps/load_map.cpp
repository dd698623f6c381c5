#include "maps/load_map.h"

#include <unistd.h>

#include <cstdio>

ImageLoad LoadMapFile(const std::string& path, int64_t min_width, int64_t min_height) {
  ImageLoad map = LoadImageFile(path);
  if (!map.image) return map;
  const PixelBuffer& frame = map.image->frame;
  if (frame.width < min_width || frame.height < min_height) {
    return {nullptr, "the picture is " + std::to_string(frame.width) + "\u00d7" +
                         std::to_string(frame.height) + ", it must be at least " +
                         std::to_string(min_width) + "\u00d7" + std::to_string(min_height)};
  }
  return map;
}

void Complain(const char* program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", program, text.c_str());
  std::fflush(stderr);
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer)) return path;
  return std::string(buffer) + "/" + path;
}

std::string ProgramFolder() {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return {};
  std::string folder(exe, static_cast<size_t>(length));
  folder.erase(folder.find_last_of('/') + 1);
  return folder;
}
