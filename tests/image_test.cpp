// Tests for the picture loader. Pictures are made with real encoders: PNG with libpng and JPEG with
// libjpeg from here, BMP, TGA, JPEG and GIF with ImageMagick's `convert` at test time (those cases
// are skipped when it is missing). What no encoder at hand writes (odd BMP and TGA layouts) is
// put together byte by byte. Every file is named map.png whatever it holds, as the program's map
// is, so each case also shows that the kind is found from the content.
//
// With PLUMEFIELD_FIXTURE_DIR set, every file a case decodes is also saved there, for
// scripts/test to decode again under valgrind.
#include "maps/image.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// After <cstdio>, which jpeglib.h needs.
#include <jpeglib.h>

#if defined(__SANITIZE_ADDRESS__)
#define PLUMEFIELD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLUMEFIELD_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// ---- Colours and patterns ------------------------------------------------------------------

// A picture's colours as 0xAARRGGBB, by position.
using Pattern = std::function<uint32_t(int x, int y)>;

constexpr uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
  return a << 24 | r << 16 | g << 8 | b;
}
constexpr uint32_t Grey(uint32_t level, uint32_t alpha = 255) {
  return Argb(alpha, level, level, level);
}

std::string Hex(uint32_t colour) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", colour);
  return text;
}

// Every grey level but black, spread over the picture.
uint32_t GreyRamp(int x, int y) {
  return Grey(1 + (x * 7 + y * 13) % 255);
}

// Grey levels a `depth`-bit sample holds exactly, black left out.
Pattern GreyLevels(int depth) {
  const int top = (1 << depth) - 1;
  return [top](int x, int y) { return Grey((1 + (x + 2 * y) % top) * 255 / top); };
}

// White with a black pixel in the middle of every 3×3 block: each black pixel has only white
// neighbours, so it must read back as transparent white.
uint32_t SpottedWhite(int x, int y) {
  return x % 3 == 1 && y % 3 == 1 ? Grey(0) : Grey(255);
}
uint32_t SpottedWhiteMasked(int x, int y) {
  return x % 3 == 1 && y % 3 == 1 ? Grey(255, 0) : Grey(255);
}

// Red, green and blue vary differently, so a swapped channel shows; blue is never 0, so no pixel
// is black.
uint32_t ColourRamp(int x, int y) {
  return Argb(255, (x * 37 + y * 11) % 256, (x * 5 + y * 71 + 3) % 256,
              1 + (x * 19 + y * 29) % 255);
}

// Grey (or colour) and alpha both vary. The top-left pixel is opaque black, which a picture with
// alpha must keep as it is.
uint32_t GreyAlphaRamp(int x, int y) {
  return Grey((x * 7 + y * 13) % 256, 255 - (x * 29 + y * 3) % 256);
}
uint32_t ColourAlphaRamp(int x, int y) {
  return Argb(255 - (x * 29 + y * 3) % 256, (x * 37 + y * 11) % 256, (x * 5 + y * 71) % 256,
              (x * 19 + y * 29) % 256);
}

// `count` distinct colours, none of them black, used in turn.
Pattern Paletted(int count) {
  return [count](int x, int y) {
    const uint32_t i = (x + 16 * y) % count;
    return Argb(255, i * 13 % 256, i * 57 % 256, (i * 101 + 7) % 256);
  };
}

// Palette entries with alpha: clear, half, and an opaque black that must stay opaque.
uint32_t PaletteWithAlpha(int x, int y) {
  constexpr uint32_t kColours[] = {0x00102030, 0x80F0E0D0, 0xFF000000, 0xFF808080};
  return kColours[(x + 2 * y) % 4];
}

// A colour picture keyed by a tRNS colour: the key reads back clear, everything else opaque,
// black included.
constexpr uint32_t kKeyColour = 0x000A141E;
uint32_t KeyedColours(int x, int y) {
  if ((x + y) % 5 == 0) return kKeyColour;
  if (x == 1 && y == 0) return Grey(0);
  return ColourRamp(x, y);
}

// A 4-bit grey picture keyed by level 0x44; level 0 stays opaque black.
constexpr uint32_t kKeyGrey = Grey(0x44, 0);
uint32_t KeyedGrey4(int x, int y) {
  const uint32_t level = (x + 2 * y) % 16 * 17;
  return level == 0x44 ? Grey(level, 0) : Grey(level);
}

// Colours that channels of 4, 5 or 6 bits hold exactly, as the loader widens them (by repeating
// their bits), none of them black. ImageMagick narrows 8-bit levels in its own ways (truncating
// for BMP, unevenly for TGA), so only levels that come through both unchanged are used.
uint32_t FewBitLevel(int bits, int i) {
  constexpr uint32_t kFive[] = {0, 16, 20, 24, 28, 31}, kSix[] = {0, 16, 21, 32, 48, 63};
  if (bits == 4) return i % 16 * 17;
  if (bits == 5) return kFive[i % 6] << 3 | kFive[i % 6] >> 2;
  return kSix[i % 6] << 2 | kSix[i % 6] >> 4;
}
Pattern FewBitColours(int bits, int green_bits) {
  return [=](int x, int y) {
    return Argb(255, FewBitLevel(bits, x * 3 + y), FewBitLevel(green_bits, x + y * 5),
                FewBitLevel(bits, 1 + (x * 7 + y * 2) % 5));
  };
}
// The same with alpha of `alpha_bits` (1: clear or opaque).
Pattern FewBitColoursWithAlpha(int bits, int alpha_bits) {
  return [=](int x, int y) {
    const uint32_t alpha =
        alpha_bits == 1 ? ((x + y) % 3 ? 255 : 0) : FewBitLevel(alpha_bits, x * 5 + y * 3);
    return (FewBitColours(bits, bits)(x, y) & 0xFFFFFF) | alpha << 24;
  };
}

// Runs of one level beside a ramp, so that run-length encoders write both kinds of run.
uint32_t RunsAndRamp(int x, int y) {
  return x < 9 ? Grey(20 + (x / 4 + y / 2) * 37 % 230) : GreyRamp(x, y);
}

// Smooth gradients for the lossy JPEG cases.
uint32_t SmallGreyGradient(int x, int y) {
  return Grey(30 + 8 * x + 4 * y);
}
uint32_t SmallColourGradient(int x, int y) {
  return Argb(255, 30 + 8 * x + 4 * y, 200 - 2 * x - 6 * y, 60 + 5 * x);
}
uint32_t LargeColourGradient(int x, int y) {
  return Argb(255, 30 + x / 5 + y / 6, 230 - x / 6 - y / 5, 60 + (x + y) / 8);
}

// Hash colours: they compress badly, so a cut at two thirds lands inside the pixel data.
uint32_t Noise(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
  h *= 0x9E3779B1u;
  return 0xFF000000u | h >> 8;
}

// A literal picture, row by row.
Pattern Grid(int width, std::vector<uint32_t> colours) {
  return [width, colours = std::move(colours)](int x, int y) {
    return colours[static_cast<size_t>(y) * width + x];
  };
}

// Grey (90 unless given) with a black centre.
Pattern LoneBlack(uint32_t level = 90) {
  return [level](int x, int y) { return x == 1 && y == 1 ? Grey(0) : Grey(level); };
}

// ---- Files ---------------------------------------------------------------------------------

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Saves `bytes` as a fixture of the running test, when PLUMEFIELD_FIXTURE_DIR is set.
void KeepFixture(const std::vector<uint8_t>& bytes, const std::string& part = {}) {
  const char* folder = std::getenv("PLUMEFIELD_FIXTURE_DIR");
  if (!folder || !*folder || bytes.empty() || bytes.size() > (size_t{16} << 20)) return;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  if (!part.empty()) name += "." + part;
  std::replace(name.begin(), name.end(), '/', '.');
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  WriteBytes(std::string(folder) + "/" + name, bytes);
}

void KeepFixtureFile(const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::is_regular_file(path, ignored) &&
      std::filesystem::file_size(path, ignored) <= (size_t{16} << 20)) {
    KeepFixture(ReadBytes(path));
  }
}

class TempDir {
 public:
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "image_test.XXXXXX").string();
    if (mkdtemp(name.data())) path_ = name;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The unreadable-file case leaves map.png with no permissions.
    std::filesystem::permissions(path_ + "/map.png", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- PNG through libpng --------------------------------------------------------------------

struct PngOptions {
  int depth = 8;
  int colour_type = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
  bool stored = false;  // no compression and no filter: pixel bytes appear as-is
  std::optional<uint32_t> transparent = std::nullopt;  // tRNS colour of a grey or RGB picture
};

// An 8-bit level as a `depth`-bit sample; the depth must hold the level exactly. 16-bit samples
// get a low byte of 0xC0, which the loader must drop rather than round.
uint16_t Sample(uint32_t level, int depth) {
  if (depth == 16) return static_cast<uint16_t>(level << 8 | 0xC0);
  const uint32_t top = (1u << depth) - 1;
  EXPECT_EQ(level * top % 255, 0u) << level << " has no exact " << depth << "-bit sample";
  return static_cast<uint16_t>(level * top / 255);
}

void AppendPngBytes(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

struct PngParts {
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;
  std::optional<png_color_16> key;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<png_bytep> row_pointers;
  std::vector<uint8_t> out;
};

bool WritePngParts(png_structp png, png_infop info, const PngOptions& options, int width,
                   int height, PngParts* parts) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &parts->out, AppendPngBytes, nullptr);
  png_set_IHDR(png, info, width, height, options.depth, options.colour_type,
               options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (options.stored) {
    png_set_compression_level(png, 0);
    png_set_filter(png, 0, PNG_FILTER_NONE);
  }
  if (!parts->palette.empty()) {
    png_set_PLTE(png, info, parts->palette.data(), static_cast<int>(parts->palette.size()));
  }
  if (!parts->palette_alpha.empty()) {
    png_set_tRNS(png, info, parts->palette_alpha.data(),
                 static_cast<int>(parts->palette_alpha.size()), nullptr);
  }
  if (parts->key) png_set_tRNS(png, info, nullptr, 0, &*parts->key);
  png_write_info(png, info);
  if (options.depth < 8) png_set_packing(png);
  png_write_image(png, parts->row_pointers.data());
  png_write_end(png, nullptr);
  return true;
}

std::vector<uint8_t> EncodePng(const PngOptions& options, int width, int height,
                               const Pattern& pattern) {
  PngParts parts;
  const bool palette = options.colour_type == PNG_COLOR_TYPE_PALETTE;
  const bool colour = (options.colour_type & PNG_COLOR_MASK_COLOR) != 0 && !palette;
  const bool alpha = (options.colour_type & PNG_COLOR_MASK_ALPHA) != 0;
  std::map<uint32_t, int> palette_index;
  std::vector<uint32_t> palette_colours;
  parts.rows.resize(height);
  for (int y = 0; y < height; ++y) {
    std::vector<uint8_t>& row = parts.rows[y];
    auto put = [&row, &options](uint32_t level) {
      const uint16_t sample = Sample(level, options.depth);
      if (options.depth == 16) row.push_back(static_cast<uint8_t>(sample >> 8));
      row.push_back(static_cast<uint8_t>(sample));
    };
    for (int x = 0; x < width; ++x) {
      const uint32_t c = pattern(x, y);
      if (palette) {
        auto [at, added] = palette_index.try_emplace(c, static_cast<int>(palette_colours.size()));
        if (added) palette_colours.push_back(c);
        row.push_back(static_cast<uint8_t>(at->second));
        continue;
      }
      put(c >> 16 & 0xFF);
      if (colour) put(c >> 8 & 0xFF), put(c & 0xFF);
      if (alpha) put(c >> 24);
    }
    parts.row_pointers.push_back(row.data());
  }
  for (uint32_t c : palette_colours) {
    parts.palette.push_back(
        {static_cast<png_byte>(c >> 16), static_cast<png_byte>(c >> 8), static_cast<png_byte>(c)});
    parts.palette_alpha.push_back(static_cast<png_byte>(c >> 24));
  }
  // Entries after the last translucent one are left out of tRNS, as encoders do.
  while (!parts.palette_alpha.empty() && parts.palette_alpha.back() == 255) {
    parts.palette_alpha.pop_back();
  }
  if (options.transparent) {
    const uint32_t c = *options.transparent;
    png_color_16 key{};
    key.red = Sample(c >> 16 & 0xFF, options.depth);
    key.green = Sample(c >> 8 & 0xFF, options.depth);
    key.blue = Sample(c & 0xFF, options.depth);
    key.gray = key.red;
    parts.key = key;
  }

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && WritePngParts(png, info, options, width, height, &parts);
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok) << "libpng could not write the test picture";
  return ok ? std::move(parts.out) : std::vector<uint8_t>{};
}

uint32_t Big32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
void PutBig32(std::vector<uint8_t>& b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Offset of the first chunk of `type` (at its length field); 0 when there is none.
size_t FindPngChunk(const std::vector<uint8_t>& png, const char* type) {
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + Big32(png, at)) {
    if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
  }
  return 0;
}

void FixPngCrc(std::vector<uint8_t>& png, size_t chunk) {
  const uint32_t length = Big32(png, chunk);
  PutBig32(png, chunk + 8 + length, static_cast<uint32_t>(crc32(0, &png[chunk + 4], length + 4)));
}

// ---- Other kinds through ImageMagick -------------------------------------------------------

bool HaveConvert() {
  static const bool have = std::system("convert -version >/dev/null 2>&1") == 0;
  return have;
}

// Writes the pattern as PGM, PPM or PAM, which ImageMagick reads exactly.
bool WriteNetpbm(const std::string& path, int channels, int width, int height,
                 const Pattern& pattern) {
  std::string header;
  if (channels == 1)
    header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  if (channels == 3)
    header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  if (channels == 4) {
    header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
             "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  }
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t c = pattern(x, y);
      bytes.push_back(static_cast<uint8_t>(c >> 16));
      if (channels == 1) continue;
      bytes.push_back(static_cast<uint8_t>(c >> 8));
      bytes.push_back(static_cast<uint8_t>(c));
      if (channels == 4) bytes.push_back(static_cast<uint8_t>(c >> 24));
    }
  }
  return WriteBytes(path, bytes);
}

// Runs `convert input <options> output`, the source being the pattern in `channels` channels.
// ImageMagick writes a TGA's rows in the order it holds them and only labels the origin, so a
// bottom-up TGA is made from the pattern turned upside down (`flip`).
bool Convert(const std::string& path, int channels, int width, int height, const Pattern& pattern,
             const std::string& options, bool flip = false) {
  const std::string source = path + (channels == 1 ? ".pgm" : channels == 3 ? ".ppm" : ".pam");
  const Pattern stored =
      flip ? Pattern([&](int x, int y) { return pattern(x, height - 1 - y); }) : pattern;
  if (!WriteNetpbm(source, channels, width, height, stored)) return false;
  const std::string command = "convert '" + source + "' " + options + ":'" + path + "' 2>&1";
  const int status = std::system(command.c_str());
  std::remove(source.c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

// ---- Kinds of picture ----------------------------------------------------------------------

// One way of storing a pattern, with a check that the file really is of that kind.
struct Kind {
  std::function<bool(const std::string& path, int width, int height, const Pattern&)> write;
  bool needs_convert = false;
  std::function<void(const std::vector<uint8_t>& file)> check_file = nullptr;
};

Kind Png(PngOptions options) {
  return {[options](const std::string& path, int w, int h, const Pattern& p) {
    const std::vector<uint8_t> bytes = EncodePng(options, w, h, p);
    return !bytes.empty() && WriteBytes(path, bytes);
  }};
}

// A PNG from libpng, turned into another kind by `convert`: what a user's `convert map.png
// map.bmp` gives.
Kind MagickFromPng(PngOptions png, std::string options,
                   std::function<void(const std::vector<uint8_t>&)> check_file) {
  return {[=](const std::string& path, int w, int h, const Pattern& p) {
            const std::string source = path + ".png";
            const std::vector<uint8_t> bytes = EncodePng(png, w, h, p);
            if (bytes.empty() || !WriteBytes(source, bytes)) return false;
            const std::string command =
                "convert '" + source + "' " + options + ":'" + path + "' 2>&1";
            const int status = std::system(command.c_str());
            std::remove(source.c_str());
            EXPECT_EQ(status, 0) << command;
            return status == 0;
          },
          true, std::move(check_file)};
}

Kind Magick(int channels, std::string options, bool flip,
            std::function<void(const std::vector<uint8_t>&)> check_file) {
  return {[=](const std::string& path, int w, int h, const Pattern& p) {
            return Convert(path, channels, w, h, p, options, flip);
          },
          true, std::move(check_file)};
}

// Header size (0: any), bits per pixel (8: a palette of 8 bits or fewer), the compression method
// when given, and bottom-up rows.
std::function<void(const std::vector<uint8_t>&)> BmpBits(int header, int bits,
                                                         std::optional<int> method = {}) {
  return [=](const std::vector<uint8_t>& file) {
    ASSERT_GT(file.size(), 30u);
    if (header) {
      EXPECT_EQ(file[14], header) << "header size";
    }
    const bool os2 = file[14] == 12;
    const int stored_bits = file[os2 ? 24 : 28];
    if (bits == 8) {
      EXPECT_LE(stored_bits, 8) << "bits per pixel";
    } else {
      EXPECT_EQ(stored_bits, bits) << "bits per pixel";
    }
    EXPECT_EQ(file[os2 ? 21 : 25] & 0x80, 0) << "rows are stored bottom-up";
    if (method) {
      EXPECT_EQ(file[30], *method) << "compression method";
    }
  };
}

// Type byte, bits per pixel, whether the first stored row is the top one, and the colour-map
// entry size when given.
std::function<void(const std::vector<uint8_t>&)> TgaHeader(int type, int bits, bool top_down,
                                                           std::optional<int> map_bits = {}) {
  return [=](const std::vector<uint8_t>& file) {
    ASSERT_GT(file.size(), 18u);
    EXPECT_EQ(file[2], type) << "image type";
    EXPECT_EQ(file[16], bits) << "bits per pixel";
    EXPECT_EQ((file[17] & 0x20) != 0, top_down) << "row order";
    if (map_bits) {
      EXPECT_EQ(file[7], *map_bits) << "colour-map entry size";
    }
  };
}

size_t FindJpegMarker(const std::vector<uint8_t>& jpeg, uint8_t marker) {
  for (size_t at = 2; at + 4 <= jpeg.size(); at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3])) {
    if (jpeg[at] != 0xFF) return 0;
    if (jpeg[at + 1] == marker) return at;
    if (jpeg[at + 1] == 0xDA) return 0;  // entropy data follows: no more headers
  }
  return 0;
}

// The frame header: baseline (0xC0) or progressive (0xC2), and the number of colour components.
std::function<void(const std::vector<uint8_t>&)> JpegFrame(uint8_t marker, int components) {
  return [=](const std::vector<uint8_t>& file) {
    const size_t frame = FindJpegMarker(file, marker);
    ASSERT_NE(frame, 0u) << "frame marker " << int{marker};
    EXPECT_EQ(file[frame + 9], components) << "colour components";
  };
}

const Kind kPngGrey1 = Png({.depth = 1});
const Kind kPngGrey2 = Png({.depth = 2});
const Kind kPngGrey4 = Png({.depth = 4});
const Kind kPngGrey8 = Png({});
const Kind kPngGrey16 = Png({.depth = 16});
const Kind kPngPalette2 = Png({.depth = 2, .colour_type = PNG_COLOR_TYPE_PALETTE});
const Kind kPngPalette8 = Png({.colour_type = PNG_COLOR_TYPE_PALETTE});
const Kind kPngRgb8 = Png({.colour_type = PNG_COLOR_TYPE_RGB});
const Kind kPngRgb16 = Png({.depth = 16, .colour_type = PNG_COLOR_TYPE_RGB});
const Kind kPngGreyAlpha8 = Png({.colour_type = PNG_COLOR_TYPE_GRAY_ALPHA});
const Kind kPngGreyAlpha16 = Png({.depth = 16, .colour_type = PNG_COLOR_TYPE_GRAY_ALPHA});
const Kind kPngRgba8 = Png({.colour_type = PNG_COLOR_TYPE_RGBA});
const Kind kPngGrey4Key = Png({.depth = 4, .transparent = kKeyGrey});
const Kind kPngRgbKey = Png({.colour_type = PNG_COLOR_TYPE_RGB, .transparent = kKeyColour});
const Kind kPngGreyInterlaced = Png({.interlaced = true});
const Kind kPngRgbaInterlaced16 =
    Png({.depth = 16, .colour_type = PNG_COLOR_TYPE_RGBA, .interlaced = true});

const Kind kBmp24 = Magick(3, "-type TrueColor BMP", false, BmpBits(0, 24));
const Kind kBmpPalette =
    Magick(3, "-dither None -colors 256 -type Palette -compress None BMP3", false, BmpBits(40, 8));
const Kind kBmpOs2 = Magick(3, "-type TrueColor BMP2", false, BmpBits(12, 24));
const Kind kBmpOs2Palette =
    Magick(3, "-dither None -colors 256 -type Palette -compress None BMP2", false, BmpBits(12, 8));
const Kind kBmp32 = Magick(4, "BMP", false, BmpBits(0, 32));
const Kind kBmpPalette4 =
    Magick(3, "-dither None -colors 16 -type Palette -compress None BMP3", false, BmpBits(40, 4));
const Kind kBmpPalette1 =
    Magick(3, "-dither None -colors 2 -type Palette -compress None BMP3", false, BmpBits(40, 1));
// What `convert map.png map.bmp` writes for a grey picture.
const Kind kBmpRle8Grey = MagickFromPng({}, "BMP", BmpBits(108, 8, 1));
const Kind kBmpRle8Palette = Magick(3, "-dither None -colors 256 -type Palette -compress RLE BMP3",
                                    false, BmpBits(40, 8, 1));
const Kind kBmpRgb565 =
    Magick(3, "-type TrueColor -define bmp:subtype=RGB565 BMP", false, BmpBits(124, 16, 3));
const Kind kBmpRgb555 =
    Magick(3, "-type TrueColor -define bmp:subtype=RGB555 BMP", false, BmpBits(124, 16, 3));
const Kind kBmpArgb1555 = Magick(4, "-define bmp:subtype=ARGB1555 BMP", false, BmpBits(0, 16, 3));
const Kind kBmpArgb4444 = Magick(4, "-define bmp:subtype=ARGB4444 BMP", false, BmpBits(0, 16, 3));
const Kind kTgaGreyBottomUp = Magick(1, "-orient BottomLeft TGA", true, TgaHeader(3, 8, false));
const Kind kTgaRgbTopDown =
    Magick(3, "-type TrueColor -orient TopLeft TGA", false, TgaHeader(2, 24, true));
const Kind kTgaRgbRle = Magick(3, "-type TrueColor -compress RLE -orient BottomLeft TGA", true,
                               TgaHeader(10, 24, false));
const Kind kTgaPalette = Magick(3, "-dither None -colors 256 -type Palette -orient TopLeft TGA",
                                false, TgaHeader(1, 8, true));
const Kind kTgaGreyRle =
    Magick(1, "-compress RLE -orient TopLeft TGA", false, TgaHeader(11, 8, true));
const Kind kTgaPaletteRle =
    Magick(3, "-dither None -colors 256 -type Palette -compress RLE -orient BottomLeft TGA", true,
           TgaHeader(9, 8, false));
const Kind kTgaRgba = Magick(4, "-orient BottomLeft TGA", true, TgaHeader(2, 32, false));
const Kind kTgaRgb16 = Magick(3, "-depth 5 -orient TopLeft TGA", false, TgaHeader(2, 16, true));
const Kind kTgaRgba16 = Magick(4, "-depth 5 -orient TopLeft TGA", false, TgaHeader(2, 16, true));
const Kind kTgaPalette16 =
    Magick(3, "-dither None -colors 256 -type Palette -depth 5 -orient TopLeft TGA", false,
           TgaHeader(1, 8, true, 16));
const Kind kJpegGrey = Magick(1, "-quality 95 JPEG", false, JpegFrame(0xC0, 1));
const Kind kJpegColour =
    Magick(3, "-type TrueColor -quality 95 -sampling-factor 1x1 JPEG", false, JpegFrame(0xC0, 3));
const Kind kJpegProgressive =
    Magick(3, "-type TrueColor -quality 95 -interlace JPEG JPEG", false, JpegFrame(0xC2, 3));
const Kind kJpegCmyk = Magick(3, "-colorspace CMYK -quality 95 JPEG", false, JpegFrame(0xC0, 4));

// ---- Decoding: exact pixels for every kind -------------------------------------------------

bool Close(uint32_t got, uint32_t want, int tolerance) {
  if (got >> 24 != want >> 24) return false;
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>(got >> shift & 0xFF) - static_cast<int>(want >> shift & 0xFF)) >
        tolerance) {
      return false;
    }
  }
  return true;
}

void ExpectPixels(const PixelBuffer& frame, int width, int height, const Pattern& expected,
                  int tolerance) {
  ASSERT_EQ(frame.width, width);
  ASSERT_EQ(frame.height, height);
  ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(width) * height);
  int wrong = 0;
  std::string examples;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t got = ReadPixel(frame, x, y), want = expected(x, y);
      if (Close(got, want, tolerance)) continue;
      if (++wrong <= 5) {
        examples += " (" + std::to_string(x) + "," + std::to_string(y) + ") read " + Hex(got) +
                    ", expected " + Hex(want) + ";";
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels differ:" << examples;
}

struct DecodeCase {
  DecodeCase(std::string name, const Kind* kind, int width, int height, Pattern pattern,
             Pattern expected = nullptr, int tolerance = 0)
      : name(std::move(name)),
        kind(kind),
        width(width),
        height(height),
        pattern(std::move(pattern)),
        expected(expected ? std::move(expected) : this->pattern),
        tolerance(tolerance) {}

  std::string name;
  const Kind* kind;
  int width, height;
  Pattern pattern;   // what is stored
  Pattern expected;  // what must be read back: the pattern itself unless given
  int tolerance;     // per colour channel, for lossy kinds
};
void PrintTo(const DecodeCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<DecodeCase> DecodeCases() {
  // The mask rule at corners and edges, with means that round differently from truncation.
  constexpr uint32_t K = Grey(0), A = Argb(255, 10, 200, 7), B = Argb(255, 0, 0, 1),
                     C = Argb(255, 21, 100, 8), D = Argb(255, 31, 2, 9), E = Grey(255),
                     F = Argb(255, 7, 7, 200), G = Argb(255, 100, 50, 3), H = Grey(1);
  const Pattern edges = Grid(4, {K, A, K, B,  //
                                 C, D, E, K,  //
                                 F, K, G, H});
  const Pattern edges_masked = Grid(4, {Argb(0, 20, 100, 8), A, Argb(0, 74, 114, 68), B,  //
                                        C, D, E, Argb(0, 89, 76, 65),                     //
                                        F, Argb(0, 82, 82, 95), G, H});
  // A 3×3 black block in grey: its middle has no non-black neighbour.
  const Pattern block = [](int x, int y) {
    return x >= 1 && x <= 3 && y >= 1 && y <= 3 ? Grey(0) : Grey(90);
  };
  const Pattern block_masked = [](int x, int y) {
    if (x == 2 && y == 2) return Grey(0, 0);
    return x >= 1 && x <= 3 && y >= 1 && y <= 3 ? Grey(90, 0) : Grey(90);
  };
  const Pattern lone_black_masked = [](int x, int y) {
    return x == 1 && y == 1 ? Grey(90, 0) : Grey(90);
  };
  const Pattern black = [](int, int) { return Grey(0); };
  const Pattern clear_black = [](int, int) { return Grey(0, 0); };

  return {
      // PNG kinds; 13×11 keeps rows off byte and Adam7 boundaries.
      {"png_grey_1bit", &kPngGrey1, 13, 11, SpottedWhite, SpottedWhiteMasked},
      {"png_grey_2bit", &kPngGrey2, 13, 11, GreyLevels(2)},
      {"png_grey_4bit", &kPngGrey4, 13, 11, GreyLevels(4)},
      {"png_grey_8bit", &kPngGrey8, 13, 11, GreyRamp},
      {"png_grey_16bit", &kPngGrey16, 13, 11, GreyRamp},
      {"png_palette_2bit", &kPngPalette2, 13, 11, Paletted(4)},
      {"png_palette_8bit", &kPngPalette8, 13, 11, Paletted(20)},
      {"png_rgb_8bit", &kPngRgb8, 13, 11, ColourRamp},
      {"png_rgb_16bit", &kPngRgb16, 13, 11, ColourRamp},
      {"png_grey_alpha_8bit", &kPngGreyAlpha8, 13, 11, GreyAlphaRamp},
      {"png_grey_alpha_16bit", &kPngGreyAlpha16, 13, 11, GreyAlphaRamp},
      {"png_rgba_8bit", &kPngRgba8, 13, 11, ColourAlphaRamp},
      {"png_palette_trns", &kPngPalette8, 13, 11, PaletteWithAlpha},
      {"png_grey_4bit_trns", &kPngGrey4Key, 13, 11, KeyedGrey4},
      {"png_rgb_trns", &kPngRgbKey, 13, 11, KeyedColours},
      {"png_grey_interlaced", &kPngGreyInterlaced, 13, 11, GreyRamp},
      {"png_rgba_16bit_interlaced", &kPngRgbaInterlaced16, 13, 11, ColourAlphaRamp},
      {"png_large", &kPngGrey8, 600, 530, GreyRamp},
      // BMP and TGA.
      {"bmp_24bit", &kBmp24, 13, 11, ColourRamp},
      {"bmp_palette", &kBmpPalette, 13, 11, Paletted(20)},
      {"bmp_os2", &kBmpOs2, 13, 11, ColourRamp},
      {"bmp_os2_palette_256", &kBmpOs2Palette, 16, 16, Paletted(256)},
      {"bmp_os2_palette_2", &kBmpOs2Palette, 13, 11, Paletted(2)},
      {"bmp_32bit_alpha", &kBmp32, 13, 11, ColourAlphaRamp},
      {"bmp_large", &kBmp24, 600, 530, ColourRamp},
      {"bmp_palette_4bit", &kBmpPalette4, 13, 11, Paletted(12)},
      {"bmp_palette_1bit", &kBmpPalette1, 13, 11, Paletted(2)},
      {"bmp_rle8_grey", &kBmpRle8Grey, 23, 11, RunsAndRamp},
      {"bmp_rle8_palette", &kBmpRle8Palette, 23, 11, Paletted(20)},
      {"bmp_rle8_large", &kBmpRle8Grey, 600, 530, RunsAndRamp},
      {"bmp_16bit_565", &kBmpRgb565, 13, 11, FewBitColours(5, 6)},
      {"bmp_16bit_555", &kBmpRgb555, 13, 11, FewBitColours(5, 5)},
      {"bmp_16bit_1555_alpha", &kBmpArgb1555, 13, 11, FewBitColoursWithAlpha(5, 1)},
      {"bmp_16bit_4444_alpha", &kBmpArgb4444, 13, 11, FewBitColoursWithAlpha(4, 4)},
      {"tga_grey_bottom_up", &kTgaGreyBottomUp, 13, 11, GreyRamp},
      {"tga_rgb_top_down", &kTgaRgbTopDown, 13, 11, ColourRamp},
      {"tga_rgb_rle_bottom_up", &kTgaRgbRle, 13, 11, ColourRamp},
      {"tga_palette", &kTgaPalette, 13, 11, Paletted(20)},
      {"tga_grey_rle", &kTgaGreyRle, 13, 11, GreyRamp},
      {"tga_palette_rle_bottom_up", &kTgaPaletteRle, 13, 11, Paletted(20)},
      {"tga_rgba_bottom_up", &kTgaRgba, 13, 11, ColourAlphaRamp},
      {"tga_large", &kTgaRgbRle, 600, 530, ColourRamp},
      {"tga_16bit", &kTgaRgb16, 13, 11, FewBitColours(5, 5)},
      {"tga_16bit_alpha", &kTgaRgba16, 13, 11, FewBitColoursWithAlpha(5, 1)},
      {"tga_palette_16bit_entries", &kTgaPalette16, 13, 11, FewBitColours(5, 5)},
      // JPEG is lossy: smooth gradients, read within a tolerance.
      {"jpeg_grey", &kJpegGrey, 16, 16, SmallGreyGradient, nullptr, 3},
      {"jpeg_colour", &kJpegColour, 16, 16, SmallColourGradient, nullptr, 6},
      {"jpeg_progressive", &kJpegProgressive, 16, 16, SmallColourGradient, nullptr, 6},
      {"jpeg_cmyk", &kJpegCmyk, 16, 16, SmallColourGradient, nullptr, 6},
      {"jpeg_large", &kJpegColour, 600, 530, LargeColourGradient, nullptr, 6},
      // The mask rule, for pictures without alpha.
      {"mask_edges_truncated_mean", &kPngRgb8, 4, 3, edges, edges_masked},
      {"mask_black_block", &kPngGrey8, 5, 5, block, block_masked},
      {"mask_single_pixel", &kPngGrey8, 1, 1, black, clear_black},
      {"mask_png_palette", &kPngPalette8, 3, 3, LoneBlack(), lone_black_masked},
      {"mask_bmp_24bit", &kBmp24, 3, 3, LoneBlack(), lone_black_masked},
      {"mask_bmp_palette", &kBmpPalette, 3, 3, LoneBlack(), lone_black_masked},
      {"mask_tga_grey", &kTgaGreyBottomUp, 3, 3, LoneBlack(), lone_black_masked},
      {"mask_tga_rle", &kTgaRgbRle, 3, 3, LoneBlack(), lone_black_masked},
      {"mask_bmp_rle8", &kBmpRle8Grey, 3, 3, LoneBlack(), lone_black_masked},
      {"mask_bmp_16bit", &kBmpRgb555, 3, 3, LoneBlack(132),
       [](int x, int y) { return x == 1 && y == 1 ? Grey(132, 0) : Grey(132); }},
      {"mask_jpeg_black", &kJpegColour, 16, 16, black, clear_black},
  };
}

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsStoredPixels) {
  const DecodeCase& c = GetParam();
  if (c.kind->needs_convert && !HaveConvert()) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/map.png";
  ASSERT_TRUE(c.kind->write(path, c.width, c.height, c.pattern));
  if (c.kind->check_file) {
    SCOPED_TRACE("the encoder's file is not of the intended kind");
    c.kind->check_file(ReadBytes(path));
  }
  KeepFixtureFile(path);
  const ImageLoad load = LoadImageFile(path);
  ASSERT_NE(load.image, nullptr) << load.error;
  EXPECT_TRUE(load.error.empty()) << load.error;
  ExpectPixels(load.image->frame, c.width, c.height, c.expected, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Decode, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           return info.param.name;
                         });

// ---- Layouts no encoder at hand writes, put together byte by byte ---------------------------

void PutLittle(std::vector<uint8_t>& b, size_t at, int bytes, uint32_t value) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A BMP with a 40-byte header: `masks` (bit fields) and `colours` (0x00RRGGBB, the colour table)
// follow it, then `data`, the pixels as stored (padded rows or run-length codes, bottom row
// first).
std::vector<uint8_t> MakeBmp(int width, int height, int bits, uint32_t method,
                             const std::vector<uint32_t>& colours, const std::vector<uint8_t>& data,
                             const std::vector<uint32_t>& masks = {}) {
  const size_t pixels_at = 54 + 4 * masks.size() + 4 * colours.size();
  std::vector<uint8_t> b(pixels_at, 0);
  b[0] = 'B';
  b[1] = 'M';
  PutLittle(b, 2, 4, static_cast<uint32_t>(pixels_at + data.size()));
  PutLittle(b, 10, 4, static_cast<uint32_t>(pixels_at));
  PutLittle(b, 14, 4, 40);
  PutLittle(b, 18, 4, width);
  PutLittle(b, 22, 4, height);
  PutLittle(b, 26, 2, 1);
  PutLittle(b, 28, 2, bits);
  PutLittle(b, 30, 4, method);
  PutLittle(b, 46, 4, static_cast<uint32_t>(colours.size()));
  for (size_t i = 0; i < masks.size(); ++i) PutLittle(b, 54 + 4 * i, 4, masks[i]);
  for (size_t i = 0; i < colours.size(); ++i) {
    PutLittle(b, 54 + 4 * masks.size() + 4 * i, 4, colours[i]);
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct TgaParts {
  int type = 2;
  int width = 0;
  int height = 0;
  int bits = 24;
  int descriptor = 0;  // attribute (alpha) bits; 0x10 right to left; 0x20 top row first
  std::vector<uint8_t> pixels = {};
  bool has_map = false;
  int map_first = 0;
  int map_length = 0;
  int map_bits = 0;
  std::vector<uint8_t> map = {};
};

std::vector<uint8_t> MakeTga(const TgaParts& t) {
  std::vector<uint8_t> b(18 + t.map.size() + t.pixels.size(), 0);
  b[1] = t.has_map ? 1 : 0;
  b[2] = static_cast<uint8_t>(t.type);
  PutLittle(b, 3, 2, t.map_first);
  PutLittle(b, 5, 2, t.map_length);
  b[7] = static_cast<uint8_t>(t.map_bits);
  PutLittle(b, 12, 2, t.width);
  PutLittle(b, 14, 2, t.height);
  b[16] = static_cast<uint8_t>(t.bits);
  b[17] = static_cast<uint8_t>(t.descriptor);
  std::copy(t.map.begin(), t.map.end(), b.begin() + 18);
  std::copy(t.pixels.begin(), t.pixels.end(), b.begin() + 18 + t.map.size());
  return b;
}

// Colours with 5-bit channels, and how TGA and BMP store them.
struct FiveBitColour {
  uint32_t r, g, b;
  uint32_t Argb(uint32_t alpha = 255) const {
    auto widen = [](uint32_t v) { return v << 3 | v >> 2; };
    return alpha << 24 | widen(r) << 16 | widen(g) << 8 | widen(b);
  }
  uint32_t Word(bool top_bit) const { return (top_bit ? 0x8000 : 0) | r << 10 | g << 5 | b; }
};
constexpr FiveBitColour kP{31, 16, 1}, kQ{2, 10, 31}, kR{16, 1, 2};

// The colour entry of `c` in `bits` (15, 16, 24 or 32) with `alpha` in whatever room it leaves.
void AppendTgaColour(std::vector<uint8_t>& out, int bits, const FiveBitColour& c, uint8_t alpha) {
  if (bits == 15 || bits == 16) {
    const uint32_t word = c.Word(alpha >= 128);
    out.push_back(static_cast<uint8_t>(word));
    out.push_back(static_cast<uint8_t>(word >> 8));
    return;
  }
  const uint32_t argb = c.Argb();
  out.push_back(static_cast<uint8_t>(argb));
  out.push_back(static_cast<uint8_t>(argb >> 8));
  out.push_back(static_cast<uint8_t>(argb >> 16));
  if (bits == 32) out.push_back(alpha);
}

// The expected picture after the mask rule, for pictures without alpha whose black pixels are
// the undefined ones.
Pattern Masked(int width, int height, const Pattern& stored) {
  PixelBuffer frame{width, height, std::vector<uint32_t>(static_cast<size_t>(width) * height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) WritePixel(frame, x, y, stored(x, y));
  }
  MaskBlackPixels(frame);
  return Grid(width, frame.pixels);
}

struct MadeCase {
  std::string name;
  std::vector<uint8_t> bytes;
  int width, height;
  Pattern expected;
};
void PrintTo(const MadeCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr uint32_t kA = 0xFF102030, kB = 0xFF405060, kC = 0xFF708090, kD = 0xFFA0B0C0,
                   kE = 0xFF323232, kK = 0xFF000000;

std::vector<MadeCase> BmpMadeCases() {
  const std::vector<uint32_t> table = {kE & 0xFFFFFF, kA & 0xFFFFFF, kB & 0xFFFFFF, kC & 0xFFFFFF,
                                       kD & 0xFFFFFF};
  return {
      // Two entries; index 7 is beyond them and reads as black, so it is masked.
      {"bmp_index_past_colour_table", MakeBmp(3, 1, 8, 0, {table[1], table[2]}, {0, 7, 1, 0}), 3, 1,
       Masked(3, 1, Grid(3, {kA, kK, kB}))},
      // Stored rows bottom first: two of A, a delta right 1 and up 1 (skipping the rest of the
      // row and three pixels of the next), one B, end of row, three stored indices (an odd run:
      // one byte of padding), end of picture before the last pixel.
      {"bmp_rle8_delta_and_early_ends",
       MakeBmp(4, 3, 8, 1, table, {2, 1, 0, 2, 1, 1, 1, 2, 0, 0, 0, 3, 0, 1, 2, 0, 0, 1}), 4, 3,
       Masked(4, 3,
              Grid(4, {kE, kA, kB, kK,  //
                       kK, kK, kK, kB,  //
                       kA, kA, kK, kK}))},
      // A run of five alternating nibbles, an absolute run of five (three bytes and one of
      // padding), an absolute run of three, then the end of the picture.
      {"bmp_rle4_runs",
       MakeBmp(5, 3, 4, 2, table,
               {5, 0x12, 0, 0, 0, 5, 0x12, 0x34, 0x10, 0, 0, 0, 0, 3, 0x43, 0x20, 0, 1}),
       5, 3,
       Masked(5, 3,
              Grid(5, {kD, kC, kB, kK, kK,  //
                       kA, kB, kC, kD, kA,  //
                       kA, kB, kA, kB, kA}))},
      // Ten bits a channel: the top eight are kept.
      {"bmp_32bit_ten_bit_fields",
       MakeBmp(2, 1, 32, 3, {}, {0x01, 0x00, 0xF8, 0x3F, 0xFC, 0xC3, 0x53, 0x15},
               {0x3FF00000, 0x000FFC00, 0x000003FF}),
       2, 1, Grid(2, {0xFFFF8000, 0xFF553CFF})},
  };
}

std::vector<MadeCase> TgaMadeCases() {
  std::vector<MadeCase> cases;
  // Colour maps whose entries are numbered from 5, in every entry size, with and without
  // attribute bits; indices 2 and 200 are outside the map. Bottom row first.
  for (const int map_bits : {15, 16, 24, 32}) {
    for (const bool attribute_bits : {false, true}) {
      if (map_bits == 15 && attribute_bits) continue;
      const bool alpha = attribute_bits && (map_bits == 16 || map_bits == 32);
      TgaParts t{.type = 1, .width = 3, .height = 2, .bits = 8};
      t.descriptor = attribute_bits ? (map_bits == 16 ? 1 : 8) : 0;
      t.has_map = true;
      t.map_first = 5;
      t.map_length = 3;
      t.map_bits = map_bits;
      const uint8_t p_alpha = 255, q_alpha = map_bits == 32 ? 0x80 : 0, r_alpha = 0;
      AppendTgaColour(t.map, map_bits, kP, p_alpha);
      AppendTgaColour(t.map, map_bits, kQ, q_alpha);
      AppendTgaColour(t.map, map_bits, kR, r_alpha);
      t.pixels = {7, 200, 5, 5, 2, 6};
      const uint32_t p = kP.Argb(alpha ? p_alpha : 255), q = kQ.Argb(alpha ? q_alpha : 255),
                     r = kR.Argb(alpha ? r_alpha : 255);
      const Pattern stored = Grid(3, {p, kK, q, r, kK, p});
      cases.push_back({"tga_map_from_5_" + std::to_string(map_bits) + "bit" +
                           (attribute_bits ? "_attribute_bits" : ""),
                       MakeTga(t), 3, 2, alpha ? stored : Masked(3, 2, stored)});
    }
  }
  {  // 16-bit indices
    TgaParts t{.type = 1, .width = 3, .height = 1, .bits = 16};
    t.has_map = true;
    t.map_first = 300;
    t.map_length = 2;
    t.map_bits = 24;
    AppendTgaColour(t.map, 24, kP, 255);
    AppendTgaColour(t.map, 24, kQ, 255);
    t.pixels = {0x2C, 0x01, 0x2D, 0x01, 0x05, 0x00};  // 300, 301, 5
    cases.push_back({"tga_map_16bit_indices", MakeTga(t), 3, 1,
                     Masked(3, 1, Grid(3, {kP.Argb(), kQ.Argb(), kK}))});
  }
  // A run of four crosses from the first stored row into the next, then a raw packet of two; in
  // every order of rows and columns.
  const std::vector<uint8_t> a = {0x30, 0x20, 0x10}, b = {0x60, 0x50, 0x40}, c = {0x90, 0x80, 0x70};
  std::vector<uint8_t> crossing = {0x83};
  crossing.insert(crossing.end(), a.begin(), a.end());
  crossing.push_back(0x01);
  crossing.insert(crossing.end(), b.begin(), b.end());
  crossing.insert(crossing.end(), c.begin(), c.end());
  const std::vector<std::pair<int, Pattern>> orders = {
      {0x00, Grid(3, {kA, kB, kC, kA, kA, kA})},
      {0x10, Grid(3, {kC, kB, kA, kA, kA, kA})},
      {0x20, Grid(3, {kA, kA, kA, kA, kB, kC})},
      {0x30, Grid(3, {kA, kA, kA, kC, kB, kA})},
  };
  for (const auto& [descriptor, expected] : orders) {
    cases.push_back(
        {"tga_rle_run_across_rows_" + std::to_string(descriptor >> 4),
         MakeTga(
             {.type = 10, .width = 3, .height = 2, .descriptor = descriptor, .pixels = crossing}),
         3, 2, expected});
  }
  {  // The last run holds more pixels than are left: the rest is ignored.
    std::vector<uint8_t> runs = {0x83};
    runs.insert(runs.end(), a.begin(), a.end());
    runs.push_back(0x83);
    runs.insert(runs.end(), b.begin(), b.end());
    cases.push_back(
        {"tga_rle_last_run_past_the_end",
         MakeTga({.type = 10, .width = 3, .height = 2, .descriptor = 0x20, .pixels = runs}), 3, 2,
         Grid(3, {kA, kA, kA, kA, kB, kB})});
  }
  // Grey with 8 bits of alpha: its black stays opaque black.
  cases.push_back({"tga_grey_alpha_16bit",
                   MakeTga({.type = 3,
                            .width = 3,
                            .height = 1,
                            .bits = 16,
                            .descriptor = 8,
                            .pixels = {90, 255, 0, 255, 200, 0}}),
                   3, 1, Grid(3, {Grey(90), Grey(0), Grey(200, 0)})});
  {  // 15-bit colours: the top bit is not alpha.
    std::vector<uint8_t> pixels;
    AppendTgaColour(pixels, 15, kP, 255);
    AppendTgaColour(pixels, 15, kQ, 0);
    cases.push_back({"tga_15bit",
                     MakeTga({.type = 2, .width = 2, .height = 1, .bits = 15, .pixels = pixels}), 2,
                     1, Grid(2, {kP.Argb(), kQ.Argb()})});
  }
  return cases;
}

class MadeFile : public testing::TestWithParam<MadeCase> {};

TEST_P(MadeFile, ReadsEveryPixelAsDefined) {
  const MadeCase& c = GetParam();
  KeepFixture(c.bytes);
  const ImageLoad load = DecodeImage(c.bytes);
  ASSERT_NE(load.image, nullptr) << load.error;
  ExpectPixels(load.image->frame, c.width, c.height, c.expected, 0);
}

INSTANTIATE_TEST_SUITE_P(Bmp, MadeFile, testing::ValuesIn(BmpMadeCases()),
                         [](const testing::TestParamInfo<MadeCase>& info) {
                           return info.param.name;
                         });
INSTANTIATE_TEST_SUITE_P(Tga, MadeFile, testing::ValuesIn(TgaMadeCases()),
                         [](const testing::TestParamInfo<MadeCase>& info) {
                           return info.param.name;
                         });

// ---- Broken input: refused with a reason, never a picture ----------------------------------

const Kind kPngStored = Png({.stored = true});
const Kind kGif = Magick(3, "GIF", false, nullptr);

using Damage = std::function<void(std::vector<uint8_t>&)>;

struct BrokenCase {
  std::string name;
  std::function<std::string(const std::string& dir)> make = nullptr;  // path to load; empty: failed
  bool needs_convert = false;
  bool needs_unprivileged = false;
  std::string error_mentions = {};  // part of the reason, when it must name the cause
};
void PrintTo(const BrokenCase& c, std::ostream* out) {
  *out << c.name;
}

// A noisy picture of `kind` with its bytes changed by `damage`, saved as map.png.
std::function<std::string(const std::string&)> Damaged(const Kind& kind, int width, int height,
                                                       Damage damage) {
  return [&kind, width, height, damage](const std::string& dir) -> std::string {
    const std::string path = dir + "/map.png";
    if (!kind.write(path, width, height, Noise)) return {};
    std::vector<uint8_t> bytes = ReadBytes(path);
    damage(bytes);
    return WriteBytes(path, bytes) ? path : std::string();
  };
}

std::function<std::string(const std::string&)> Written(std::vector<uint8_t> bytes) {
  return [bytes](const std::string& dir) {
    const std::string path = dir + "/map.png";
    return WriteBytes(path, bytes) ? path : std::string();
  };
}

Damage CutTo(size_t numerator, size_t denominator) {
  return [=](std::vector<uint8_t>& b) { b.resize(b.size() * numerator / denominator); };
}
Damage CutAfter(size_t length) {
  return [length](std::vector<uint8_t>& b) { b.resize(length); };
}

// The IHDR of a PNG claims another size; its CRC is made right again.
Damage PngDeclares(uint32_t width, uint32_t height) {
  return [=](std::vector<uint8_t>& png) {
    PutBig32(png, 16, width);
    PutBig32(png, 20, height);
    FixPngCrc(png, 8);
  };
}

// One pixel byte inside an uncompressed IDAT changes, and the chunk's CRC is made right again,
// so only the zlib check of the image data can tell.
void ChangeStoredPixel(std::vector<uint8_t>& png) {
  const size_t idat = FindPngChunk(png, "IDAT");
  ASSERT_NE(idat, 0u);
  ASSERT_GT(Big32(png, idat), 20u);
  // Chunk header (8), zlib header (2), stored block header (5), row filter byte (1), 3 pixels.
  png[idat + 8 + 2 + 5 + 1 + 3] ^= 0x55;
  FixPngCrc(png, idat);
}

void BreakPngCrc(std::vector<uint8_t>& png) {
  const size_t idat = FindPngChunk(png, "IDAT");
  ASSERT_NE(idat, 0u);
  png[idat + 8 + Big32(png, idat) / 2] ^= 0x01;
}

// The start-of-frame header of a JPEG claims another size.
Damage JpegDeclares(uint32_t width, uint32_t height) {
  return [=](std::vector<uint8_t>& jpeg) {
    const size_t sof = FindJpegMarker(jpeg, 0xC0);
    ASSERT_NE(sof, 0u);
    jpeg[sof + 5] = static_cast<uint8_t>(height >> 8), jpeg[sof + 6] = static_cast<uint8_t>(height);
    jpeg[sof + 7] = static_cast<uint8_t>(width >> 8), jpeg[sof + 8] = static_cast<uint8_t>(width);
  };
}

// A Huffman table whose code counts add up to far more codes than can exist.
void BreakJpegHuffmanTable(std::vector<uint8_t>& jpeg) {
  const size_t dht = FindJpegMarker(jpeg, 0xC4);
  ASSERT_NE(dht, 0u);
  for (size_t i = 0; i < 16; ++i) jpeg[dht + 5 + i] = 0xFF;
}

// An end-of-image marker halfway through the entropy-coded data.
void EndJpegScanEarly(std::vector<uint8_t>& jpeg) {
  const size_t sos = FindJpegMarker(jpeg, 0xDA);
  ASSERT_NE(sos, 0u);
  const size_t middle = (sos + jpeg.size()) / 2;
  jpeg[middle] = 0xFF;
  jpeg[middle + 1] = 0xD9;
}

std::vector<BrokenCase> BrokenCases() {
  const std::vector<uint8_t> png = EncodePng({}, 8, 8, Noise);
  const std::string text = "a note, not a picture\n";
  return {
      {"missing", [](const std::string& dir) { return dir + "/absent.png"; }},
      {"directory", [](const std::string& dir) { return dir; }},
      {"fifo",
       [](const std::string& dir) {
         const std::string path = dir + "/map.png";
         return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
       }},
      {"unreadable",
       [png](const std::string& dir) {
         // The folder is open to everyone: only the file's own permissions stand in the way.
         const std::string path = dir + "/map.png";
         return chmod(dir.c_str(), 0755) == 0 && WriteBytes(path, png) &&
                        chmod(path.c_str(), 0) == 0
                    ? path
                    : std::string();
       },
       false, true, "cannot be read"},
      {"empty", Written(std::vector<uint8_t>{})},
      {"larger_than_accepted",
       [](const std::string& dir) {
         // Sparse: no disk space is used, and the loader must not read it.
         const std::string path = dir + "/map.png";
         return WriteBytes(path, {}) && truncate(path.c_str(), kMaxImageFileBytes + 1) == 0
                    ? path
                    : std::string();
       },
       false, false, std::to_string(kMaxImageFileBytes + 1)},
      {"text", Written({text.begin(), text.end()})},
      {"gif", Damaged(kGif, 8, 8, [](std::vector<uint8_t>&) {}), true},
      // PNG
      {"png_cut_in_header", Written(std::vector<uint8_t>(png.begin(), png.begin() + 20))},
      {"png_cut_in_image_data", Damaged(kPngRgb8, 64, 64, CutTo(2, 3))},
      {"png_bad_crc", Damaged(kPngRgb8, 64, 64, BreakPngCrc)},
      {"png_bad_zlib_check", Damaged(kPngStored, 8, 8, ChangeStoredPixel)},
      {"png_absurd_size", Damaged(kPngGrey8, 1, 1, PngDeclares(100000, 100000)), false, false,
       "100000"},
      {"png_too_many_pixels", Damaged(kPngGrey8, 1, 1, PngDeclares(16384, 5000)), false, false,
       "5000"},
      // JPEG
      {"jpeg_cut_in_header", Damaged(kJpegColour, 64, 64, CutAfter(30)), true},
      {"jpeg_cut_in_image_data", Damaged(kJpegColour, 64, 64, CutTo(2, 3)), true},
      {"jpeg_scan_ends_early", Damaged(kJpegColour, 64, 64, EndJpegScanEarly), true},
      {"jpeg_bad_huffman_table", Damaged(kJpegColour, 64, 64, BreakJpegHuffmanTable), true},
      {"jpeg_absurd_size", Damaged(kJpegColour, 16, 16, JpegDeclares(60000, 60000)), true, false,
       "60000"},
      // BMP
      {"bmp_cut_in_header", Damaged(kBmp24, 64, 64, CutAfter(20)), true},
      {"bmp_cut_in_pixels", Damaged(kBmp24, 64, 64, CutTo(2, 3)), true},
      {"bmp_pixels_past_end",
       Damaged(kBmp24, 64, 64, [](std::vector<uint8_t>& b) { PutLittle(b, 10, 4, b.size()); }),
       true},
      {"bmp_pixels_inside_header",
       Damaged(kBmpPalette, 64, 64, [](std::vector<uint8_t>& b) { PutLittle(b, 10, 4, 20); }),
       true},
      {"bmp_bad_bit_count",
       Damaged(kBmp24, 64, 64, [](std::vector<uint8_t>& b) { PutLittle(b, 28, 2, 7); }), true},
      {"bmp_absurd_size",
       Damaged(kBmp24, 4, 4, [](std::vector<uint8_t>& b) { PutLittle(b, 18, 4, 100000); }), true,
       false, "100000"},
      // TGA
      {"tga_cut_after_header", Damaged(kTgaRgbTopDown, 64, 64, CutAfter(18)), true},
      {"tga_cut_in_pixels", Damaged(kTgaRgbTopDown, 64, 64, CutTo(2, 3)), true},
      {"tga_rle_cut_in_pixels", Damaged(kTgaRgbRle, 64, 64, CutTo(2, 3)), true},
      {"tga_absurd_size",
       Damaged(kTgaRgbTopDown, 4, 4,
               [](std::vector<uint8_t>& b) {
                 PutLittle(b, 12, 2, 65535);
                 PutLittle(b, 14, 2, 65535);
               }),
       true, false, "65535"},
      // BMP and TGA put together byte by byte. A 3-pixel RLE8 row is stored as 4.
      {"bmp_rle_run_past_row", Written(MakeBmp(3, 2, 8, 1, {0x808080}, {5, 0, 0, 1})), false, false,
       "past the end of a row"},
      {"bmp_rle_absolute_run_past_row",
       Written(MakeBmp(3, 2, 8, 1, {0x808080}, {0, 5, 0, 0, 0, 0, 0, 0, 0, 1})), false, false,
       "past the end of a row"},
      {"bmp_rle_delta_past_picture", Written(MakeBmp(3, 2, 8, 1, {0x808080}, {0, 2, 0, 3, 0, 1})),
       false, false, "past the end of the picture"},
      {"bmp_rle_run_after_last_row",
       Written(MakeBmp(3, 2, 8, 1, {0x808080}, {0, 0, 0, 0, 1, 0, 0, 1})), false, false,
       "past the end of the picture"},
      {"bmp_rle_ends_early", Written(MakeBmp(3, 2, 8, 1, {0x808080}, {2, 0})), false, false,
       "ends before"},
      {"bmp_rle_ends_inside_absolute_run", Written(MakeBmp(3, 2, 8, 1, {0x808080}, {0, 4, 0, 0})),
       false, false, "ends before"},
      {"bmp_rle4_in_8bit_picture", Written(MakeBmp(3, 2, 8, 2, {0x808080}, {0, 1})), false, false,
       "damaged"},
      {"bmp_bit_fields_not_runs",
       Written(MakeBmp(2, 1, 16, 3, {}, {0, 0, 0, 0}, {0x7C00, 0x03E0, 0x0015})), false, false,
       "masks"},
      {"bmp_colour_table_missing", Written(MakeBmp(2, 1, 8, 0, {}, {0, 0, 0, 0})), false, false,
       "colour table"},
      {"bmp_jpeg_inside", Written(MakeBmp(2, 1, 24, 4, {}, {0xFF, 0xD8, 0xFF, 0xD9})), false, false,
       "JPEG"},
      {"tga_colour_mapped_without_map",
       Written(MakeTga({.type = 1, .width = 2, .height = 1, .bits = 8, .pixels = {0, 0}})), false,
       false, "colour map"},
      {"tga_colour_map_cut",
       Written(MakeTga({.type = 1,
                        .width = 2,
                        .height = 1,
                        .bits = 8,
                        .has_map = true,
                        .map_length = 256,
                        .map_bits = 24,
                        .map = std::vector<uint8_t>(30)})),
       false, false, "colour map"},
      {"tga_rle_far_too_short_for_its_size",
       Written(MakeTga(
           {.type = 10, .width = 16384, .height = 4096, .pixels = {0xFF, 1, 2, 3, 0xFF, 1, 2, 3}})),
       false, false, "ends before its last pixel"},
      {"tga_rle_ends_inside_a_packet",
       Written(MakeTga(
           {.type = 10, .width = 3, .height = 2, .pixels = {0x83, 1, 2, 3, 0x01, 4, 5, 6}})),
       false, false, "ends before its last pixel"},
  };
}

// What became of a load in another process.
struct ChildLoad {
  bool ran = false;
  bool got_picture = false;
  std::string error;
};

// Loads `path` in a child process that has given up root's rights for those of the unprivileged
// user 65534 ("nobody", no groups), so that file permissions count as they do for a user.
ChildLoad LoadAsUnprivilegedUser(const std::string& path) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    close(pipe_ends[0]);
    int status = 2;
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
        setresuid(65534, 65534, 65534) == 0) {
      const ImageLoad load = LoadImageFile(path);
      status = load.image ? 1 : 0;
      if (write(pipe_ends[1], load.error.data(), load.error.size()) < 0) status = 3;
    }
    _exit(status);
  }
  close(pipe_ends[1]);
  ChildLoad result;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    result.error.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.ran = WIFEXITED(status) && WEXITSTATUS(status) <= 1;
  result.got_picture = WIFEXITED(status) && WEXITSTATUS(status) == 1;
  return result;
}

class BrokenFile : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFile, IsRefusedWithAReason) {
  const BrokenCase& c = GetParam();
  if (c.needs_convert && !HaveConvert()) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = c.make(dir.path());
  ASSERT_FALSE(path.empty());
  ASSERT_FALSE(HasFailure());
  KeepFixtureFile(path);
  std::string error;
  if (c.needs_unprivileged && geteuid() == 0) {  // root may read any file
    const ChildLoad load = LoadAsUnprivilegedUser(path);
    ASSERT_TRUE(load.ran) << "the child could not become user 65534";
    EXPECT_FALSE(load.got_picture);
    error = load.error;
  } else {
    const ImageLoad load = LoadImageFile(path);
    EXPECT_EQ(load.image, nullptr)
        << "read as a " << load.image->frame.width << "x" << load.image->frame.height << " picture";
    error = load.error;
  }
  EXPECT_FALSE(error.empty());
  if (!c.error_mentions.empty()) {
    EXPECT_NE(error.find(c.error_mentions), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, BrokenFile, testing::ValuesIn(BrokenCases()),
                         [](const testing::TestParamInfo<BrokenCase>& info) {
                           return info.param.name;
                         });

// The fourth byte of a plain 32-bit BMP is padding, not alpha: such a picture has no alpha and
// its black pixels are masked; with an alpha mask in a bit-field header they are kept.
TEST(BmpAlpha, OnlyABitFieldAlphaMaskMeansAlpha) {
  for (const bool alpha_mask : {false, true}) {
    SCOPED_TRACE(alpha_mask ? "bit fields with an alpha mask" : "plain 32-bit");
    const uint32_t header = alpha_mask ? 108 : 40;
    std::vector<uint8_t> bmp(14 + header + 9 * 4, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    PutLittle(bmp, 2, 4, static_cast<uint32_t>(bmp.size()));
    PutLittle(bmp, 10, 4, 14 + header);
    PutLittle(bmp, 14, 4, header);
    PutLittle(bmp, 18, 4, 3);
    PutLittle(bmp, 22, 4, 3);
    PutLittle(bmp, 26, 2, 1);
    PutLittle(bmp, 28, 2, 32);
    if (alpha_mask) {
      PutLittle(bmp, 30, 4, 3);  // bit fields: red, green, blue, alpha masks follow
      PutLittle(bmp, 54, 4, 0x00FF0000);
      PutLittle(bmp, 58, 4, 0x0000FF00);
      PutLittle(bmp, 62, 4, 0x000000FF);
      PutLittle(bmp, 66, 4, 0xFF000000);
    }
    for (int i = 0; i < 9; ++i) {  // grey 90 with a padding byte of 7, black in the middle
      const size_t at = 14 + header + 4 * i;
      const uint8_t grey = i == 4 ? 0 : 90;
      bmp[at] = bmp[at + 1] = bmp[at + 2] = grey;
      bmp[at + 3] = alpha_mask ? 0xFF : 7;
    }
    const ImageLoad load = DecodeImage(bmp);
    ASSERT_TRUE(load.image) << load.error;
    EXPECT_EQ(ReadPixel(load.image->frame, 0, 0), 0xFF5A5A5Au);
    EXPECT_EQ(ReadPixel(load.image->frame, 1, 1), alpha_mask ? 0xFF000000u : 0x005A5A5Au);
  }
}

// ---- JPEG warnings: only missing or damaged data refuses a file ---------------------------

std::vector<uint8_t> EncodeJpeg(int width, int height, bool progressive, const Pattern& pattern) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);  // exits on an error, which a test's encoder never meets
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t c = pattern(x, y);
      row[3 * x] = static_cast<uint8_t>(c >> 16);
      row[3 * x + 1] = static_cast<uint8_t>(c >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(c);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> jpeg(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return jpeg;
}

// A change to a JFIF file from libjpeg: SOI, then APP0 with "JFIF\0" and the revision at bytes
// 11 and 12.
struct JpegCase {
  std::string name;
  Damage change;
  bool loads;
};
void PrintTo(const JpegCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<JpegCase> JpegCases() {
  auto insert_after_soi = [](std::vector<uint8_t> segment) {
    return [segment](std::vector<uint8_t>& jpeg) {
      jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    };
  };
  return {
      {"jfif_revision_2_01",
       [](std::vector<uint8_t>& jpeg) {
         ASSERT_EQ(std::memcmp(&jpeg[6], "JFIF", 5), 0);
         jpeg[11] = 2, jpeg[12] = 1;
       },
       true},
      {"unknown_app_markers",
       insert_after_soi({0xFF, 0xE9, 0, 7, 'n', 'o', 't', 'e', 0,  //
                         0xFF, 0xEF, 0, 4, 0x12, 0x34}),
       true},
      {"stray_bytes_between_markers",
       [](std::vector<uint8_t>& jpeg) {
         const size_t after_app0 = 4 + (jpeg[4] << 8 | jpeg[5]);
         jpeg.insert(jpeg.begin() + after_app0, {0x00, 0x11, 0x22});
       },
       true},
      {"odd_scan_parameters_in_a_sequential_file",
       [](std::vector<uint8_t>& jpeg) {
         const size_t sos = FindJpegMarker(jpeg, 0xDA);
         ASSERT_NE(sos, 0u);
         jpeg[sos + 5 + 2 * jpeg[sos + 4] + 1] = 62;  // the last coefficient, which must be 63
       },
       true},
      {"cut_in_the_scan", CutTo(2, 3), false},
      {"scan_ends_early", EndJpegScanEarly, false},
  };
}

class JpegWarning : public testing::TestWithParam<JpegCase> {};

TEST_P(JpegWarning, RefusesOnlyIncompleteOrWrongPictures) {
  const JpegCase& c = GetParam();
  const std::vector<uint8_t> whole = EncodeJpeg(64, 48, false, LargeColourGradient);
  const ImageLoad reference = DecodeImage(whole);
  ASSERT_TRUE(reference.image) << reference.error;
  std::vector<uint8_t> changed = whole;
  c.change(changed);
  ASSERT_FALSE(HasFailure());
  KeepFixture(changed);
  const ImageLoad load = DecodeImage(changed);
  if (!c.loads) {
    EXPECT_FALSE(load.image) << "a damaged file gives a picture";
    EXPECT_NE(load.error.find("damaged"), std::string::npos) << load.error;
    return;
  }
  ASSERT_TRUE(load.image) << load.error;
  const PixelBuffer& want = reference.image->frame;
  ExpectPixels(
      load.image->frame, want.width, want.height,
      [&want](int x, int y) { return ReadPixel(want, x, y); }, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, JpegWarning, testing::ValuesIn(JpegCases()),
                         [](const testing::TestParamInfo<JpegCase>& info) {
                           return info.param.name;
                         });

// ---- Out of memory: a refusal like any other, with nothing left behind ---------------------

// Files that declare 16384×4096 pixels (256 MiB as a frame) and are small themselves.
std::vector<std::pair<std::string, std::vector<uint8_t>>> LargePictures() {
  std::vector<uint8_t> png = EncodePng({}, 8, 8, GreyRamp);
  PngDeclares(16384, 4096)(png);
  std::vector<uint8_t> jpeg = EncodeJpeg(16, 16, false, SmallColourGradient);
  JpegDeclares(16384, 4096)(jpeg);
  // A progressive file's coefficients are held whole: libjpeg's own allocation fails first.
  std::vector<uint8_t> progressive = EncodeJpeg(16, 16, true, SmallColourGradient);
  const size_t sof = FindJpegMarker(progressive, 0xC2);
  EXPECT_NE(sof, 0u);
  progressive[sof + 5] = 4096 >> 8, progressive[sof + 6] = 0;
  progressive[sof + 7] = 16384 >> 8, progressive[sof + 8] = 0;
  std::vector<uint8_t> runs;
  for (int i = 0; i < 16384 * 4096 / 128; ++i) runs.insert(runs.end(), {0xFF, 90, 90, 90});
  return {
      {"png", png},
      {"jpeg", jpeg},
      {"jpeg_progressive", progressive},
      {"bmp_rle8", MakeBmp(16384, 4096, 8, 1, {0x808080}, {0, 1})},
      {"tga_rle", MakeTga({.type = 10, .width = 16384, .height = 4096, .pixels = runs})},
  };
}

TEST(OutOfMemory, IsRefusedWithAReasonAndLeavesNothingBehind) {
#ifdef PLUMEFIELD_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves address space of its own; no limit can be set";
#endif
  const auto pictures = LargePictures();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A 24-bit BMP of that size is 192 MiB on disk, too large to be read into memory here. Sparse.
  const std::string bmp_path = dir.path() + "/map.png";
  ASSERT_TRUE(WriteBytes(bmp_path, MakeBmp(16384, 4096, 24, 0, {}, {})));
  ASSERT_EQ(truncate(bmp_path.c_str(), 54 + int64_t{16384} * 3 * 4096), 0);
  ASSERT_FALSE(HasFailure());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the test itself and for decoding, but not for a 256 MiB frame.
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{96} << 20);
    const rlimit address_space{limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &address_space) != 0) _exit(100);
    int failures = 0;
    auto check = [&failures](const std::string& name, const std::function<ImageLoad()>& load,
                             const std::string& reason) {
      // Once to let anything a library sets up on first use be set up, then measured: memory
      // still in use after a refusal means the decoder's state was not freed.
      load();
      const size_t in_use = mallinfo2().uordblks;
      {
        const ImageLoad result = load();
        if (result.image || result.error.find(reason) == std::string::npos) {
          std::fprintf(stderr, "%s: %s\n", name.c_str(),
                       result.image ? "decoded" : result.error.c_str());
          ++failures;
        }
      }
      if (mallinfo2().uordblks != in_use) {
        std::fprintf(stderr, "%s: %zu bytes still in use after the refusal\n", name.c_str(),
                     mallinfo2().uordblks - in_use);
        ++failures;
      }
    };
    for (const auto& [name, bytes] : pictures) {
      check(
          name, [&bytes = bytes] { return DecodeImage(bytes); },
          "there is not enough memory to decode a 16384\u00d74096 picture");
    }
    check(
        "bmp_file", [&bmp_path] { return LoadImageFile(bmp_path); },
        "there is not enough memory to read the file");
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  ASSERT_NE(WEXITSTATUS(status), 100) << "no address-space limit could be set";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refusals went wrong (see above)";
}

}  // namespace
