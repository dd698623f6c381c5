// CPU-side pictures: decoding, blank images, pixel access and PNG output.
//
// Implements:
//  - LoadImageFile / DecodeImage: PNG (libpng), JPEG (libjpeg), BMP and TGA (maps/bmp.h,
//    maps/tga.h), chosen by the file's content, every channel 8 bits, grey copied into red,
//    green and blue, decoded into the picture's one frame.
//  - The mask rule for pictures without alpha: a pure-black pixel becomes transparent and takes
//    the mean colour of its non-black neighbours.
//  - CreateBlankImage, LockImageFrame, UnlockImageFrame, ReadPixel, WritePixel.
//
// Nothing here touches a window or OpenGL. Pixels live here; the drawing layer keeps its own copy
// in `Image::drawn_copy` and rebuilds it when `drawn_copy_stale` is set by a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// A frame's pixels as 0xAARRGGBB words, row-major.
struct PixelBuffer {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

struct DrawnCopy;  // defined by the drawing layer

struct Image {
  PixelBuffer frame;
  std::shared_ptr<DrawnCopy> drawn_copy;
  bool drawn_copy_stale = true;
};

// Largest picture the loader accepts. The header is checked against these before any pixel
// memory is reserved, so a file that declares absurd dimensions costs nothing.
inline constexpr int kMaxImageSide = 16384;
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 26;  // 256 MiB as 32-bit pixels
inline constexpr int64_t kMaxImageFileBytes = int64_t{1} << 30;

struct ImageLoad {
  std::unique_ptr<Image> image;  // null when the file could not be used
  std::string error;             // why, in words a user can act on
};

// Decodes a whole file held in memory. Never throws; every failure comes back as `error`, running
// out of memory included.
ImageLoad DecodeImage(std::span<const uint8_t> bytes);

// What a file's first bytes say it is, by the checks DecodeImage makes: PNG, JPEG and BMP by
// their signatures, TGA by a header that makes sense (TGA has no signature, so other data may
// pass for one). 18 bytes suffice.
enum class PictureKind { kNone, kPng, kJpeg, kBmp, kTga };
PictureKind PictureKindOf(std::span<const uint8_t> head);

// Reads and decodes `path`. Refuses directories, devices and other non-regular files before
// opening them, so a FIFO named like the map cannot hang the program.
ImageLoad LoadImageFile(const std::string& path);

// Applies the mask rule in place, neighbours judged on the pixels as they were (exposed for tests;
// DecodeImage calls it for pictures without alpha). Needs two rows of memory besides the frame.
void MaskBlackPixels(PixelBuffer& frame);

std::unique_ptr<Image> CreateBlankImage(int width, int height);

// Gives the frame for reading and writing and marks the drawn copy stale.
PixelBuffer& LockImageFrame(Image& image);
inline void UnlockImageFrame(Image&) {}

inline uint32_t ReadPixel(const PixelBuffer& frame, int x, int y) {
  return frame.pixels[static_cast<size_t>(y) * frame.width + x];
}
inline void WritePixel(PixelBuffer& frame, int x, int y, uint32_t colour) {
  frame.pixels[static_cast<size_t>(y) * frame.width + x] = colour;
}
