/*
 * Reads a TGA file in two passes over the bytes. ReadLayout decodes the 18-byte header, checks the
 * size limits, the bit depths and the colour map, and builds a colour table for 1- and 2-byte
 * pixel values. It also refuses files too short to hold the picture. DecodeTga then reserves the
 * frame, and ReadPixels walks plain or run-length data through a PixelCursor that turns the file's
 * order into rows. Pictures without alpha get the mask rule last.
 */
#include "maps/tga.h"

#include <string>
#include <vector>

#include "maps/image_decode.h"

namespace {

bool IsColourMapped(int type) {
  return type == 1 || type == 9;
}
bool IsGrey(int type) {
  return type == 3 || type == 11;
}
// Types 9, 10 and 11 are the run-length forms of types 1, 2 and 3.
bool IsRunLength(int type) {
  return type >= 9;
}

// One stored colour (a pixel, or a colour-map entry) of `bits` bits, as 0xAARRGGBB. `alpha` says
// whether the bits beyond the colour are alpha.
uint32_t StoredColour(const uint8_t* p, int bits, bool grey, bool alpha) {
  if (grey) {
    // Multiplying by 0x010101 copies the byte into red, green and blue; for example, 0x80 becomes
    // 0x808080.
    const uint32_t level = p[0] * 0x010101u;
    return (bits == 16 && alpha ? static_cast<uint32_t>(p[1]) << 24 : kOpaque) | level;
  }
  switch (bits) {
    case 15:
    case 16: {
      const uint32_t word = p[0] | p[1] << 8;
      // The word holds 5 bits each of red, green and blue, with bit 15 as a one-bit alpha, widened
      // to 0 or 255. For example, 0x7C00 gives red 31, which widens to 255.
      const uint32_t a = bits == 16 && alpha ? (word >> 15) * 0xFF : 0xFF;
      return a << 24 | WidenTo8Bits(word >> 10 & 31, 5) << 16 |
             WidenTo8Bits(word >> 5 & 31, 5) << 8 | WidenTo8Bits(word & 31, 5);
    }
    case 24:
      return kOpaque | p[2] << 16 | p[1] << 8 | p[0];
    default:
      // Reached for 32 bits, where the fourth byte is alpha only when the header gives attribute
      // bits.
      return (alpha ? static_cast<uint32_t>(p[3]) : 0xFF) << 24 | p[2] << 16 | p[1] << 8 | p[0];
  }
}

struct TgaLayout {
  int type = 0;
  int width = 0;
  int height = 0;
  int bits = 0;
  int pixel_bytes = 0;
  bool top_down = false;
  bool right_to_left = false;
  bool has_alpha = false;
  size_t pixels_at = 0;
  // The colour of every 1- or 2-byte pixel value: grey levels, 15/16-bit colours, or the colour
  // map by index. Empty for 3- and 4-byte pixels.
  std::vector<uint32_t> colours;
};

std::string Damaged(const std::string& why) {
  return "the TGA header is damaged (" + why + ")";
}

// Reads header bytes 0 to 17, so `b` must hold at least 18 bytes. Returns an empty string once
// `layout` is complete, or the reason the file is refused.
std::string ReadLayout(std::span<const uint8_t> b, TgaLayout& layout) {
  const int id_length = b[0], map_type = b[1], type = b[2];
  const uint32_t map_first = Little16(b, 3), map_length = Little16(b, 5);
  const int map_bits = b[7];
  const int bits = b[16], descriptor = b[17];
  layout.type = type;
  layout.bits = bits;
  // Rounds up, so 15-bit pixels take 2 bytes.
  layout.pixel_bytes = (bits + 7) / 8;
  layout.right_to_left = (descriptor & 0x10) != 0;
  layout.top_down = (descriptor & 0x20) != 0;
  const bool attribute_bits = (descriptor & 0x0F) != 0;

  // Checked before any table or frame is reserved.
  std::string error = CheckDeclaredSize(Little16(b, 12), Little16(b, 14));
  if (!error.empty()) return error;
  layout.width = static_cast<int>(Little16(b, 12));
  layout.height = static_cast<int>(Little16(b, 14));

  const bool mapped = IsColourMapped(type), grey = IsGrey(type);
  const bool bits_fit = mapped ? bits == 8 || bits == 16
                        : grey ? bits == 8 || bits == 16
                               : bits == 15 || bits == 16 || bits == 24 || bits == 32;
  if (!bits_fit) {
    return Damaged(std::to_string(bits) + "-bit pixels in a " +
                   (mapped ? "colour-mapped"
                    : grey ? "grey"
                           : "true-colour") +
                   " picture");
  }
  if (mapped && map_type != 1) return Damaged("a colour-mapped picture without a colour map");
  if (mapped && map_length == 0) return Damaged("its colour map is empty");
  if (mapped && map_bits != 15 && map_bits != 16 && map_bits != 24 && map_bits != 32) {
    return Damaged(std::to_string(map_bits) + "-bit colour-map entries");
  }

  // A map in a picture that is not colour-mapped is skipped: only its length matters.
  const size_t map_at = 18 + static_cast<size_t>(id_length);
  const size_t entry_bytes = (map_bits + 7) / 8;
  // Only a map flagged as present takes space; for example, 256 entries of 24 bits take 768 bytes.
  const size_t map_bytes = map_type == 1 ? map_length * entry_bytes : 0;
  layout.pixels_at = map_at + map_bytes;
  // After this check every map entry read below lies within `b`.
  if (layout.pixels_at > b.size()) return "the TGA file ends inside its colour map";

  const int colour_bits = mapped ? map_bits : bits;
  layout.has_alpha = attribute_bits && (colour_bits == 16 || colour_bits == 32);
  if (mapped) {
    // Entries are numbered from the map's first index; the indices it does not cover are black.
    layout.colours.assign(size_t{1} << bits, kOpaqueBlack);
    // The table has 256 entries for 8-bit indices and 65536 for 16-bit ones. Map entries whose
    // index falls past the end of the table are not stored.
    for (size_t i = 0; i < map_length && map_first + i < layout.colours.size(); ++i) {
      layout.colours[map_first + i] =
          StoredColour(&b[map_at + entry_bytes * i], map_bits, false, layout.has_alpha);
    }
  } else if (layout.pixel_bytes <= 2) {
    // Every possible 1- or 2-byte value is turned into a colour here once, so StoredPixel makes
    // one lookup per pixel.
    layout.colours.resize(size_t{1} << (8 * layout.pixel_bytes));
    for (size_t value = 0; value < layout.colours.size(); ++value) {
      const uint8_t p[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
      layout.colours[value] = StoredColour(p, bits, grey, layout.has_alpha);
    }
  }

  // Each packet is a byte and at least one pixel value, for at most 128 pixels: a file that
  // cannot hold the picture is refused before any pixel memory is reserved.
  const int64_t count = int64_t{layout.width} * layout.height;
  // For example, a 100×100 run-length picture with 1-byte pixels needs at least 79 packets of 2
  // bytes, so 158 bytes. Plain 24-bit pixels need 30000 bytes.
  const int64_t least = IsRunLength(type) ? (count + 127) / 128 * (1 + layout.pixel_bytes)
                                          : count * layout.pixel_bytes;
  // The subtraction cannot wrap, because pixels_at has already been checked against the size.
  if (static_cast<int64_t>(b.size() - layout.pixels_at) < least) {
    return "the TGA file ends before its last pixel";
  }
  return {};
}

// Places pixels in the order the file stores them.
class PixelCursor {
 public:
  PixelCursor(PixelBuffer& frame, const TgaLayout& layout) : frame_(frame), layout_(layout) {
    StartRow();
  }
  bool done() const { return row_ == layout_.height; }
  void Put(uint32_t colour) {
    *out_ = colour;
    out_ += step_;
    if (++column_ == layout_.width) {
      column_ = 0;
      // After the last row StartRow is not called, so out_ is never placed past the frame, and
      // done() turns true.
      if (++row_ < layout_.height) StartRow();
    }
  }

 private:
  void StartRow() {
    // Bottom-up files store the last row first; with height 4, file row 0 lands at y = 3.
    const int y = layout_.top_down ? row_ : layout_.height - 1 - row_;
    out_ = frame_.pixels.data() + static_cast<size_t>(y) * frame_.width;
    step_ = layout_.right_to_left ? -1 : 1;
    if (layout_.right_to_left) out_ += frame_.width - 1;
  }

  PixelBuffer& frame_;
  const TgaLayout& layout_;
  int row_ = 0, column_ = 0;
  uint32_t* out_ = nullptr;
  int step_ = 1;
};

// Pixels of 1 and 2 bytes go through the table built by ReadLayout; wider ones are decoded each
// time.
uint32_t StoredPixel(const TgaLayout& layout, const uint8_t* p) {
  switch (layout.pixel_bytes) {
    case 1:
      return layout.colours[p[0]];
    case 2:
      return layout.colours[p[0] | p[1] << 8];
    default:
      return StoredColour(p, layout.bits, false, layout.has_alpha);
  }
}

std::string ReadPixels(std::span<const uint8_t> b, const TgaLayout& layout, PixelBuffer& frame) {
  PixelCursor cursor(frame, layout);
  const size_t size = layout.pixel_bytes;
  size_t at = layout.pixels_at;
  // No per-pixel bounds check is needed here, because the whole length was checked up front.
  if (!IsRunLength(layout.type)) {  // ReadLayout has checked the length
    for (; !cursor.done(); at += size) cursor.Put(StoredPixel(layout, &b[at]));
    return {};
  }
  const std::string ends = "the TGA file ends before its last pixel";
  while (!cursor.done()) {
    if (at >= b.size()) return ends;
    const uint8_t packet = b[at++];
    // The low 7 bits hold the count minus one; for example, 0x83 is a run of 4 copies of one
    // value.
    const int count = (packet & 0x7F) + 1;
    if (packet & 0x80) {  // one value, repeated
      if (b.size() - at < size) return ends;
      const uint32_t colour = StoredPixel(layout, &b[at]);
      at += size;
      // The cursor lets a run cross rows, and the `done()` test drops anything past the last
      // pixel.
      for (int i = 0; i < count && !cursor.done(); ++i) cursor.Put(colour);
    } else {  // `count` values
      for (int i = 0; i < count && !cursor.done(); ++i, at += size) {
        // Each value's bytes are checked before reading, since run-length data may end early.
        if (b.size() - at < size) return ends;
        cursor.Put(StoredPixel(layout, &b[at]));
      }
    }
  }
  return {};
}

}  // namespace

// A cheap plausibility test on the header alone: a known type, depth and map flag, and a nonzero
// width and height.
bool LooksLikeTga(std::span<const uint8_t> b) {
  if (b.size() < 18) return false;
  const int colour_map = b[1], type = b[2], bits = b[16];
  const bool known_type =
      type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool known_bits = bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
  return (colour_map == 0 || colour_map == 1) && known_type && known_bits && Little16(b, 12) > 0 &&
         Little16(b, 14) > 0;
}

ImageLoad DecodeTga(std::span<const uint8_t> bytes) {
  TgaLayout layout;
  std::string error = ReadLayout(bytes, layout);
  if (!error.empty()) return {nullptr, error};
  // A failed allocation leaves `error` set and the image null, which is returned as is.
  ImageLoad result{AllocateImage(layout.width, layout.height, error), error};
  if (!result.image) return result;
  error = ReadPixels(bytes, layout, result.image->frame);
  if (!error.empty()) return {nullptr, error};
  // Alpha comes only from attribute bits, so every other picture uses black as its mask.
  if (!layout.has_alpha) MaskBlackPixels(result.image->frame);
  return result;
}
