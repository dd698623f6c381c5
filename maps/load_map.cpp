/*
 * Loads a height map through the general picture loader and refuses pictures smaller than asked.
 * The other three functions serve messages and file lookup: a one-line complaint on stderr, a path
 * made absolute, and the running program's folder read from /proc/self/exe.
 */
#include "maps/load_map.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

ImageLoad LoadMapFile(const std::string& path, int64_t min_width, int64_t min_height) {
  ImageLoad map = LoadImageFile(path);
  if (!map.image) return map;
  const PixelBuffer& frame = map.image->frame;
  // A picture that decoded but is too small is dropped with its reason; for example, 300×600
  // against 512×512 fails on width alone.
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
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  // When the call fails, the path comes back unchanged, so a message still has something to show.
  return failed ? path : absolute.string();
}

std::string ProgramFolder() {
  std::error_code failed;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  // An empty result means callers prepend nothing and fall back to the bare file name.
  return failed ? std::string() : program.parent_path().string() + "/";
}
