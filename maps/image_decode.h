// What the readers of each kind of picture share: the size limits, the one frame a picture is
// decoded into, and the refusal when memory runs out. Internal to maps/image*, bmp and tga.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "maps/image.h"

inline constexpr uint32_t kOpaque = 0xFF000000u;
inline constexpr uint32_t kOpaqueBlack = kOpaque;

inline uint32_t Little16(std::span<const uint8_t> b, size_t at) {
  return b[at] | b[at + 1] << 8;
}
inline uint32_t Little32(std::span<const uint8_t> b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// "16384×4096".
std::string Dimensions(int64_t width, int64_t height);

// Empty when a header's declared size is within the limits, else the reason. Checked before any
// pixel memory is reserved.
std::string CheckDeclaredSize(int64_t width, int64_t height);

std::string NotEnoughMemory(int64_t width, int64_t height);

// A new image whose pixels are all opaque black, or null with `error` set when there is not
// enough memory for it. The size must have passed CheckDeclaredSize.
std::unique_ptr<Image> AllocateImage(int width, int height, std::string& error);

// A `bits`-wide channel value widened to 8 bits by repeating its bits, so that the largest value
// becomes 255 and 0 stays 0; wider values keep their top 8 bits.
inline uint32_t WidenTo8Bits(uint32_t value, int bits) {
  if (bits <= 0) return 0;
  int shift = 8 - bits;
  uint32_t out = 0;
  for (; shift > 0; shift -= bits) out |= value << shift;
  return (out | value >> -shift) & 0xFF;
}
