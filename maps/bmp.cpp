#include "maps/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <vector>

#include "maps/image_decode.h"

namespace {

enum BmpMethod : uint32_t {
  kPlain = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
  kJpegInside = 4,
  kPngInside = 5,
  kAlphaBitFields = 6,
};

// Where one channel lies in a 16- or 32-bit pixel. A channel without bits reads as 0.
struct ChannelMask {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  uint32_t Read(uint32_t pixel) const { return WidenTo8Bits((pixel & mask) >> shift, bits); }
};

// False for a mask whose bits are not one run or lie outside the pixel.
bool MakeChannelMask(uint32_t mask, int pixel_bits, ChannelMask& channel) {
  channel = {};
  if (mask == 0) return true;
  if (pixel_bits < 32 && mask >> pixel_bits != 0) return false;
  const int shift = std::countr_zero(mask);
  const uint32_t run = mask >> shift;
  if ((run & (run + 1)) != 0) return false;
  channel = {mask, shift, std::popcount(run)};
  return true;
}

struct BmpLayout {
  int width = 0;
  int height = 0;
  bool top_down = false;
  int bits = 0;
  uint32_t method = kPlain;
  size_t pixels_at = 0;
  // Indexed by a pixel's colour index: the file's table, then black for every index it lacks.
  std::vector<uint32_t> colours;
  ChannelMask red, green, blue, alpha;
  bool has_alpha = false;
};

std::string Damaged(const std::string& why) {
  return "the BMP header is damaged (" + why + ")";
}

std::string ReadLayout(std::span<const uint8_t> b, BmpLayout& layout) {
  if (b.size() < 18) return "the BMP file ends inside its header";
  const uint32_t header = Little32(b, 14);
  const bool os2 = header == 12;  // OS/2 1.x: 16-bit sizes, 3-byte colour entries
  if (!os2 && header != 40 && header != 52 && header != 56 && header != 108 && header != 124) {
    return "the BMP header is of a kind this program does not read (" + std::to_string(header) +
           " bytes)";
  }
  if (b.size() < 14 + header) return "the BMP file ends inside its header";

  int64_t width, height;
  uint32_t colours_used = 0;
  if (os2) {
    width = Little16(b, 18);
    height = Little16(b, 20);
    layout.bits = static_cast<int>(Little16(b, 24));
  } else {
    width = static_cast<int32_t>(Little32(b, 18));
    height = static_cast<int32_t>(Little32(b, 22));
    layout.bits = static_cast<int>(Little16(b, 28));
    layout.method = Little32(b, 30);
    colours_used = Little32(b, 46);
  }
  layout.top_down = height < 0;
  height = std::abs(height);
  std::string error = CheckDeclaredSize(width, height);
  if (!error.empty()) return error;
  layout.width = static_cast<int>(width);
  layout.height = static_cast<int>(height);

  const int bits = layout.bits;
  switch (layout.method) {
    case kPlain:
      if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return Damaged(std::to_string(bits) + " bits per pixel");
      }
      break;
    case kRle8:
    case kRle4:
      if (bits != (layout.method == kRle8 ? 8 : 4)) {
        return Damaged("run-length data for " + std::to_string(layout.method == kRle8 ? 8 : 4) +
                       "-bit pixels in a " + std::to_string(bits) + "-bit picture");
      }
      break;
    case kBitFields:
    case kAlphaBitFields:
      if (bits != 16 && bits != 32) {
        return Damaged("colour masks for " + std::to_string(bits) + "-bit pixels");
      }
      break;
    case kJpegInside:
    case kPngInside:
      return std::string("the BMP holds a ") + (layout.method == kJpegInside ? "JPEG" : "PNG") +
             " picture inside it, which this program does not read; save it as a plain " +
             (layout.method == kJpegInside ? "JPEG" : "PNG") + " file instead";
    default:
      return "the BMP pixels are compressed in a way this program does not read (method " +
             std::to_string(layout.method) + ")";
  }

  // Masks are in headers of 52 bytes and more (alpha from 56); a 40-byte header is followed by
  // three of them, or four for the method with alpha. The colour table comes after.
  size_t table_at = 14 + header;
  std::array<uint32_t, 4> masks{};
  if (layout.method == kBitFields || layout.method == kAlphaBitFields) {
    const int in_header = header >= 56 ? 4 : header >= 52 ? 3 : 0;
    const int needed = layout.method == kAlphaBitFields ? 4 : 3;
    for (int i = 0; i < std::max(needed, in_header); ++i) {
      if (i < in_header) {
        masks[i] = Little32(b, 54 + 4 * i);
      } else {
        if (b.size() < table_at + 4) return "the BMP file ends inside its colour masks";
        masks[i] = Little32(b, table_at);
        table_at += 4;
      }
    }
  } else if (bits == 16) {
    masks = {0x7C00, 0x03E0, 0x001F, 0};  // 5 bits each; the top bit is unused
  } else if (bits == 32) {
    masks = {0xFF0000, 0xFF00, 0xFF, 0};  // the fourth byte is unused, not alpha
  }
  if (!MakeChannelMask(masks[0], bits, layout.red) ||
      !MakeChannelMask(masks[1], bits, layout.green) ||
      !MakeChannelMask(masks[2], bits, layout.blue) ||
      !MakeChannelMask(masks[3], bits, layout.alpha)) {
    return Damaged("its colour masks are not runs of bits inside the pixel");
  }
  layout.has_alpha = layout.alpha.bits > 0;

  layout.pixels_at = Little32(b, 10);
  if (layout.pixels_at < table_at) return Damaged("its pixels start inside it");
  if (layout.pixels_at >= b.size()) return "the BMP file ends before its pixels start";

  if (bits <= 8) {
    // The table holds the entries the header declares, as far as they come before the pixels.
    const size_t entry_size = os2 ? 3 : 4;
    size_t entries = size_t{1} << bits;
    if (colours_used != 0) entries = std::min<size_t>(entries, colours_used);
    entries = std::min(entries, (layout.pixels_at - table_at) / entry_size);
    if (entries == 0) return Damaged("its colour table is missing");
    layout.colours.assign(256, kOpaqueBlack);
    for (size_t i = 0; i < entries; ++i) {
      const uint8_t* entry = &b[table_at + entry_size * i];
      layout.colours[i] = kOpaque | entry[2] << 16 | entry[1] << 8 | entry[0];
    }
  }
  return {};
}

uint32_t* FrameRow(PixelBuffer& frame, const BmpLayout& layout, int64_t stored_row) {
  const int64_t y = layout.top_down ? stored_row : layout.height - 1 - stored_row;
  return frame.pixels.data() + static_cast<size_t>(y) * frame.width;
}

std::string ReadPlainPixels(std::span<const uint8_t> b, const BmpLayout& layout,
                            PixelBuffer& frame) {
  const int width = layout.width, bits = layout.bits;
  const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
  const size_t row_bytes = (static_cast<size_t>(width) * bits + 7) / 8;
  // The last row's padding is not needed, so a file without it is whole.
  if (layout.pixels_at + stride * (layout.height - 1) + row_bytes > b.size()) {
    return "the BMP file ends before its last row of pixels";
  }
  std::vector<uint32_t> colours16;
  if (bits == 16) {
    colours16.resize(65536);
    for (uint32_t p = 0; p < 65536; ++p) {
      const uint32_t a = layout.has_alpha ? layout.alpha.Read(p) : 0xFF;
      colours16[p] =
          a << 24 | layout.red.Read(p) << 16 | layout.green.Read(p) << 8 | layout.blue.Read(p);
    }
  }
  for (int r = 0; r < layout.height; ++r) {
    const uint8_t* in = b.data() + layout.pixels_at + stride * r;
    uint32_t* out = FrameRow(frame, layout, r);
    switch (bits) {
      case 1:
        for (int x = 0; x < width; ++x) out[x] = layout.colours[in[x / 8] >> (7 - x % 8) & 1];
        break;
      case 4:
        for (int x = 0; x < width; ++x) out[x] = layout.colours[in[x / 2] >> (x % 2 ? 0 : 4) & 15];
        break;
      case 8:
        for (int x = 0; x < width; ++x) out[x] = layout.colours[in[x]];
        break;
      case 16:
        for (int x = 0; x < width; ++x) out[x] = colours16[in[2 * x] | in[2 * x + 1] << 8];
        break;
      case 24:
        for (int x = 0; x < width; ++x) {
          out[x] = kOpaque | in[3 * x + 2] << 16 | in[3 * x + 1] << 8 | in[3 * x];
        }
        break;
      case 32:
        for (int x = 0; x < width; ++x) {
          const uint32_t p = Little32(b, layout.pixels_at + stride * r + 4 * x);
          const uint32_t a = layout.has_alpha ? layout.alpha.Read(p) : 0xFF;
          out[x] =
              a << 24 | layout.red.Read(p) << 16 | layout.green.Read(p) << 8 | layout.blue.Read(p);
        }
        break;
    }
  }
  return {};
}

// RLE8 and RLE4: pairs of (count, value) bytes. A count above 0 repeats the value's colour (RLE4:
// its two nibbles in turn); a count of 0 is an escape: 0 ends the row, 1 the picture, 2 moves
// right and down by the next two bytes, and 3 to 255 starts that many stored indices, padded to
// an even number of bytes. Pixels the data never reaches stay black.
//
// Encoders (ImageMagick's among them) encode each row with its padding, as it would be stored
// uncompressed, to a multiple of 4 bytes: runs may reach into it, and what falls there is dropped.
// A run beyond it is refused.
std::string ReadRunLengthPixels(std::span<const uint8_t> b, const BmpLayout& layout,
                                PixelBuffer& frame) {
  const bool four = layout.method == kRle4;
  const int64_t width = layout.width, height = layout.height;
  const int64_t padded_width = (width * layout.bits + 31) / 32 * 32 / layout.bits;
  int64_t x = 0, y = 0;  // y counts stored rows, the first one at the bottom
  size_t at = layout.pixels_at;
  auto index = [four](uint8_t value, int64_t i) -> uint8_t {
    return four ? (i % 2 ? value & 15 : value >> 4) : value;
  };
  const std::string ends = "the BMP file ends before its run-length data does";
  const std::string past_row = "the BMP run-length data runs past the end of a row";
  const std::string past_picture = "the BMP run-length data runs past the end of the picture";
  while (true) {
    if (at + 2 > b.size()) {
      if (y >= height || (y == height - 1 && x >= width)) return {};  // every pixel reached
      return ends;
    }
    const uint8_t count = b[at], value = b[at + 1];
    at += 2;
    if (count > 0) {
      if (y >= height) return past_picture;
      if (x + count > padded_width) return past_row;
      uint32_t* out = FrameRow(frame, layout, y);
      for (int64_t i = 0; i < count && x + i < width; ++i)
        out[x + i] = layout.colours[index(value, i)];
      x += count;
      continue;
    }
    if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      return {};
    } else if (value == 2) {
      if (at + 2 > b.size()) return ends;
      x += b[at];
      y += b[at + 1];
      at += 2;
      if (x > padded_width || y > height) return past_picture;
    } else {
      const size_t bytes = four ? (value + 1) / 2 : value;
      if (at + bytes > b.size()) return ends;
      if (y >= height) return past_picture;
      if (x + value > padded_width) return past_row;
      uint32_t* out = FrameRow(frame, layout, y);
      for (int64_t i = 0; i < value && x + i < width; ++i) {
        out[x + i] = layout.colours[index(b[at + (four ? i / 2 : i)], i)];
      }
      x += value;
      at += bytes + bytes % 2;
    }
  }
}

}  // namespace

ImageLoad DecodeBmp(std::span<const uint8_t> bytes) {
  BmpLayout layout;
  std::string error = ReadLayout(bytes, layout);
  if (!error.empty()) return {nullptr, error};
  ImageLoad result{AllocateImage(layout.width, layout.height, error), error};
  if (!result.image) return result;
  PixelBuffer& frame = result.image->frame;
  const bool run_length = layout.method == kRle8 || layout.method == kRle4;
  error = run_length ? ReadRunLengthPixels(bytes, layout, frame)
                     : ReadPlainPixels(bytes, layout, frame);
  if (!error.empty()) return {nullptr, error};
  if (!layout.has_alpha) MaskBlackPixels(frame);
  return result;
}
