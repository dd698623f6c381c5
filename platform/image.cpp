/*
 * Decodes PNG, JPEG, BMP and TGA bytes into an Image whose pixels are 32-bit 0xAARRGGBB words, and
 * writes grey PNG files through stdio. DecodeImage picks the decoder from the first bytes: libpng
 * and libjpeg for their own formats, and stb_image for BMP and TGA after the sizes in their
 * headers are checked. LoadImageFile reads a file within size limits and hands its bytes to
 * DecodeImage. Each decoder runs CheckDeclaredSize before allocating pixels. Pictures without
 * alpha go through MaskBlackPixels, which turns pure black into a transparent mask. LockImageFrame
 * hands out the pixels and marks the drawn copy stale for the drawing code.
 */
#include "platform/image.h"

#include <fcntl.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/stb_image_bmp_tga.h"

namespace {

// The full alpha byte in the 0xAARRGGBB layout. NewImage fills every pixel with it, so a new image
// is opaque black.
constexpr uint32_t kOpaque = 0xFF000000u;

// Formats a size with a multiplication sign, as in 640×480.
std::string Dimensions(int64_t width, int64_t height) {
  return std::to_string(width) + "\u00d7" + std::to_string(height);
}

// Empty when the declared size is acceptable, else the reason.
std::string CheckDeclaredSize(int64_t width, int64_t height) {
  // Zero or negative sides, such as a signed BMP field can give, are refused before any
  // allocation.
  if (width <= 0 || height <= 0)
    return "the picture declares " + Dimensions(width, height) + " pixels";
  // The product is computed only once both sides are within kMaxImageSide.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
    return "the picture declares " + Dimensions(width, height) +
           " pixels, more than this program accepts (at most " + std::to_string(kMaxImageSide) +
           " on a side and " + std::to_string(kMaxImagePixels) + " pixels in all)";
  }
  return {};
}

// The decoders call this only after CheckDeclaredSize has passed the sides.
std::unique_ptr<Image> NewImage(int width, int height) {
  auto image = std::make_unique<Image>();
  image->frame.width = width;
  image->frame.height = height;
  image->frame.pixels.assign(static_cast<size_t>(width) * height, kOpaque);
  return image;
}

// ---- PNG -----------------------------------------------------------------------------------

struct PngSource {
  // The whole file; PngReadBytes serves libpng from position onward.
  std::span<const uint8_t> bytes;
  size_t position = 0;
  // libpng's message on failure, shown in parentheses when no better reason was set.
  std::string error;
};

void PngReadBytes(png_structp png, png_bytep out, size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // position never passes size, so the subtraction cannot wrap; a short file fails here instead of
  // being read past its end.
  if (source->bytes.size() - source->position < count) png_error(png, "the file ends too early");
  std::memcpy(out, source->bytes.data() + source->position, count);
  source->position += count;
}

// Stores the message and jumps back to the setjmp in ReadPng; it must not return.
void PngFail(png_structp png, png_const_charp message) {
  static_cast<PngSource*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

// Warnings do not stop a decode and are not shown.
void PngIgnoreWarning(png_structp, png_const_charp) {}

// Everything between setjmp and a possible longjmp lives in the caller's objects, reached through
// pointers, so the jump skips no destructor and loses no register-held value.
bool ReadPng(png_structp png, png_infop info, PngSource* source, ImageLoad* result,
             std::vector<png_bytep>* rows, bool* has_alpha) {
  // Returns false after any png_error. A size refusal also returns false, with result->error
  // already set.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, PngReadBytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  result->error = CheckDeclaredSize(width, height);
  if (!result->error.empty()) return false;

  const int colour_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  *has_alpha = (colour_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
  if (bit_depth == 16) png_set_strip_16(png);  // keep the high byte: 16-bit samples are cut to 8
  // These calls bring every kind to 8-bit BGR plus a fourth byte. Palettes become RGB, small grey
  // depths become 8 bits, tRNS becomes real alpha, grey becomes RGB, and a 0xFF filler follows
  // when there is no alpha. A 2-bit grey picture thus ends as four bytes a pixel.
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if ((colour_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if (!*has_alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_bgr(png);  // B, G, R, A in memory is 0xAARRGGBB as a little-endian word
  // Makes png_read_image return deinterlaced rows for interlaced files.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Confirms exactly four bytes a pixel, such as 400 bytes for width 100, because rows are read
  // straight into the frame.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
    png_error(png, "unexpected pixel layout after expansion");
  }

  result->image = NewImage(static_cast<int>(width), static_cast<int>(height));
  rows->resize(height);
  auto* base = reinterpret_cast<png_bytep>(result->image->frame.pixels.data());
  // Row y points at pixel y × width of the frame, so libpng writes the decoded words in place.
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = base + static_cast<size_t>(y) * width * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

// Objects the jump could skip are made here and passed by pointer, and libpng is torn down before
// the result is judged.
ImageLoad DecodePng(std::span<const uint8_t> bytes) {
  ImageLoad result;
  PngSource source{bytes, 0, {}};
  std::vector<png_bytep> rows;
  bool has_alpha = false;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, PngFail, PngIgnoreWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    return {nullptr, "out of memory while reading the PNG header"};
  }
  // Ancillary chunks (text, profiles) are never needed; bound what they may cost.
  png_set_chunk_malloc_max(png, 8u << 20);
  const bool ok = ReadPng(png, info, &source, &result, &rows, &has_alpha);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    result.image.reset();
    // A size refusal keeps its own message; any other failure carries libpng's.
    if (result.error.empty()) result.error = "the PNG data is damaged (" + source.error + ")";
    return result;
  }
  // A file with alpha or tRNS keeps its own transparency; only other pictures have their black
  // turned into mask.
  if (!has_alpha) MaskBlackPixels(result.image->frame);
  return result;
}

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegErrors {
  // Must stay first: cinfo->err points at it, and JpegFail and JpegLimitScans cast that pointer
  // back to the whole struct.
  jpeg_error_mgr manager;
  // Where every failure lands. It is armed in DecodeJpeg for creation and again in ReadJpeg for
  // decoding.
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces error_exit: it records the formatted message, then leaves libjpeg by longjmp instead of
// ending the process.
void JpegFail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// libjpeg only warns on a file that ends early or has damaged entropy data, and fills the rest
// with grey; such a picture would be silently wrong, so those warnings fail the decode.
void JpegMessage(j_common_ptr cinfo, int level) {
  // Non-negative levels are trace messages; a negative level is a warning.
  if (level >= 0) return;
  // The three listed warnings are passed over; any other fails the decode through JpegFail.
  switch (cinfo->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA:  // stray bytes between markers; the picture itself is whole
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
      return;
    default:
      JpegFail(cinfo);
  }
}

// Progressive files may hold any number of scans; a few hundred is far beyond any real encoder.
void JpegLimitScans(j_common_ptr cinfo) {
  // The monitor receives the common struct, so it checks for a decompressor before reading
  // input_scan_number.
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->is_decompressor && decompress->input_scan_number > 500) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    // Uses the same buffer and jump as JpegFail, so the failure is reported as damaged data.
    std::snprintf(errors->message, sizeof errors->message, "too many progressive scans");
    std::longjmp(errors->jump, 1);
  }
}

bool ReadJpeg(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::span<const uint8_t> bytes,
              ImageLoad* result, std::vector<uint8_t>* row) {
  // Re-arms the jump here, so failures during decoding return false from this frame.
  if (setjmp(errors->jump)) return false;
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(cinfo, TRUE);
  result->error = CheckDeclaredSize(cinfo->image_width, cinfo->image_height);
  if (!result->error.empty()) return false;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo->num_components == 1;
  // CMYK and YCCK files come out as four CMYK bytes, one-channel files as grey, and the rest as B,
  // G, R, A bytes, so output_components is 4, 1 or 4.
  cinfo->out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_EXT_BGRA;
  jpeg_start_decompress(cinfo);

  const int width = static_cast<int>(cinfo->output_width);
  const int height = static_cast<int>(cinfo->output_height);
  result->image = NewImage(width, height);
  uint32_t* pixels = result->image->frame.pixels.data();
  // One scanline of output_components bytes a pixel, reused for every row.
  row->resize(static_cast<size_t>(width) * cinfo->output_components);
  while (cinfo->output_scanline < cinfo->output_height) {
    // output_scanline is the index of the row the next read returns.
    uint32_t* out = pixels + static_cast<size_t>(cinfo->output_scanline) * width;
    JSAMPROW row_pointer = row->data();
    jpeg_read_scanlines(cinfo, &row_pointer, 1);
    const uint8_t* in = row->data();
    for (int x = 0; x < width; ++x) {
      if (grey) {
        const uint32_t g = in[x];
        // Grey 0x80 becomes 0xFF808080.
        out[x] = kOpaque | g << 16 | g << 8 | g;
      } else if (cmyk) {
        // Adobe writes CMYK inverted; each channel is (255 - ink) * (255 - black) / 255.
        const uint32_t k = in[4 * x + 3];
        // C byte 255 with K byte 255 gives red 255; C byte 255 with K byte 128 gives 255 × 128 /
        // 255 = 128; C byte 0 gives red 0.
        const uint32_t r = in[4 * x] * k / 255, g = in[4 * x + 1] * k / 255,
                       b = in[4 * x + 2] * k / 255;
        out[x] = kOpaque | r << 16 | g << 8 | b;
      } else {
        uint32_t word;
        std::memcpy(&word, in + 4 * x, 4);
        // Read as a little-endian word, the B, G, R, A bytes form 0xAARRGGBB; alpha is forced
        // full.
        out[x] = kOpaque | word;
      }
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// cinfo, the error manager and the row buffer live in this frame, so a jump out of ReadJpeg skips
// no destructor; libjpeg is destroyed before the result is judged.
ImageLoad DecodeJpeg(std::span<const uint8_t> bytes) {
  ImageLoad result;
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  std::vector<uint8_t> row;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegFail;
  errors.manager.emit_message = JpegMessage;
  errors.message[0] = '\0';
  // Catches a failure while the decompressor is being created; ReadJpeg sets its own landing point
  // later.
  if (setjmp(errors.jump)) return {nullptr, "out of memory while reading the JPEG header"};
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = JpegLimitScans;
  // Makes libjpeg call JpegLimitScans as decoding goes on, which bounds the work a progressive
  // file can demand.
  cinfo.progress = &progress;
  const bool ok = ReadJpeg(&cinfo, &errors, bytes, &result, &row);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) {
    result.image.reset();
    if (result.error.empty())
      result.error = std::string("the JPEG data is damaged (") + errors.message + ")";
    return result;
  }
  // JPEG has no alpha, so black is always masked.
  MaskBlackPixels(result.image->frame);
  return result;
}

// ---- BMP and TGA ---------------------------------------------------------------------------

uint32_t Little16(std::span<const uint8_t> b, size_t at) {
  return b[at] | b[at + 1] << 8;
}
uint32_t Little32(std::span<const uint8_t> b, size_t at) {
  // The top byte is widened first so that 0x80 and up do not shift into an int's sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// TGA has no signature, so the header is judged instead. It needs a colour map flag of 0 or 1, an
// image type of 1–3 (plain) or 9–11 (run-length), a known pixel size, and nonzero width and
// height.
bool LooksLikeTga(std::span<const uint8_t> b) {
  if (b.size() < 18) return false;
  const int colour_map = b[1], type = b[2], bits = b[16];
  const bool known_type =
      type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool known_bits = bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
  return (colour_map == 0 || colour_map == 1) && known_type && known_bits && Little16(b, 12) > 0 &&
         Little16(b, 14) > 0;
}

// stb_image reads past the end of a short buffer as zeros, which would draw a truncated file as
// a picture with a black tail. These checks walk only the sizes in the headers to refuse that.
std::string CheckBmpLength(std::span<const uint8_t> b) {
  // The pixel data offset is at byte 10 and the header size at byte 14; width and height follow
  // from byte 18.
  if (b.size() < 30) return "the BMP file ends inside its header";
  const uint32_t offset = Little32(b, 10);
  const uint32_t header = Little32(b, 14);
  if (header < 12) return "the BMP header is damaged";
  // A start inside the header would make stb_image read a colour table of negative length and
  // leave every colour undefined.
  if (offset < int64_t{14} + header) {
    return "the BMP header is damaged (its pixels start inside it)";
  }
  int64_t width, height, bits, compression = 0;
  // A 12-byte OS/2 header holds 16-bit sides and depth. The longer Windows headers hold signed
  // 32-bit sides, the depth at byte 28 and the compression at byte 30.
  if (header == 12) {
    width = Little16(b, 18);
    height = Little16(b, 20);
    bits = Little16(b, 24);
  } else {
    if (b.size() < 34) return "the BMP file ends inside its header";
    width = static_cast<int32_t>(Little32(b, 18));
    height = static_cast<int32_t>(Little32(b, 22));
    bits = Little16(b, 28);
    compression = Little32(b, 30);
  }
  // A negative height marks rows stored top-down; only its size matters here.
  if (height < 0) height = -height;
  const std::string size_error = CheckDeclaredSize(width, height);
  if (!size_error.empty()) return size_error;
  // stb_image reads plain and bit-field pixels only. It refuses the other known methods, but takes
  // a code from 2^31 up for plain pixels and would read a short file's missing rows as black.
  if (compression != 0 && compression != 3) {
    return "the BMP pixels are compressed in a way this program does not read (method " +
           std::to_string(compression) + ")";
  }
  // Rows are padded to 4 bytes: width 3 at 24 bits is (72 + 31) / 32 × 4 = 12 bytes, and width 5
  // at 1 bit is 4 bytes.
  const int64_t stride = (width * bits + 31) / 32 * 4;
  // The sums are 64-bit, so a large offset or stride cannot wrap before it is compared with the
  // file length.
  if (static_cast<int64_t>(offset) + stride * height > static_cast<int64_t>(b.size())) {
    return "the BMP file ends before its last row of pixels";
  }
  return {};
}

// stb_image counts the colour table of an OS/2 BMP (12-byte header) four entries short, which
// leaves the last colours undefined (all of them in a 1-bit picture). Such a file is handed to it
// with the equivalent Windows header (40 bytes, 4-byte colour entries), which it reads correctly.
// `b` has passed CheckBmpLength.
std::vector<uint8_t> WithWindowsBmpHeader(std::span<const uint8_t> b) {
  // The OS/2 table runs from byte 26 up to the pixels in 3-byte entries, capped at 2^bits. A 1-bit
  // file with pixels at byte 32 has (32 − 26) / 3 = 2 entries.
  const uint32_t offset = Little32(b, 10), bits = Little16(b, 24);
  const size_t entries = std::min<size_t>((offset - 26) / 3, size_t{1} << std::min(bits, 8u));
  // 54 bytes is the 14-byte file header plus the 40-byte info header; each entry then takes 4
  // bytes.
  std::vector<uint8_t> out(54 + 4 * entries, 0);
  auto put = [&out](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  // Pixels start right after the widened table. The total file size is written at byte 2 once the
  // pixels are appended.
  put(10, static_cast<uint32_t>(out.size()), 4);
  put(14, 40, 4);
  put(18, Little16(b, 18), 4);  // width
  put(22, Little16(b, 20), 4);  // height, positive: rows bottom-up as in the OS/2 file
  put(26, Little16(b, 22), 2);  // planes
  put(28, bits, 2);
  // Each B, G, R entry is copied and its fourth byte left 0.
  for (size_t i = 0; i < entries; ++i) std::copy_n(&b[26 + 3 * i], 3, &out[54 + 4 * i]);
  out.insert(out.end(), b.begin() + offset, b.end());
  put(2, static_cast<uint32_t>(out.size()), 4);
  return out;
}

std::string CheckTgaLength(std::span<const uint8_t> b) {
  const int64_t width = Little16(b, 12), height = Little16(b, 14);
  const int type = b[2];
  const int64_t pixel_bytes = (b[16] + 7) / 8;
  // The colour map's entry count is at byte 5 and its entry size in bits at byte 7. Pixels start
  // after the 18-byte header, an image ID of b[0] bytes and the map.
  const int64_t map_bytes = b[1] ? Little16(b, 5) * ((b[7] + 7) / 8) : 0;
  size_t at = 18 + b[0] + map_bytes;
  const int64_t count = width * height;
  // Types 1–3 store width × height pixels plainly.
  if (type < 9) {
    if (static_cast<int64_t>(at) + count * pixel_bytes > static_cast<int64_t>(b.size())) {
      return "the TGA file ends before its last pixel";
    }
    return {};
  }
  // In run-length packets, the low 7 bits give 1 to 128 pixels. With the high bit set, one pixel
  // value repeats; otherwise that many values follow. At 3 bytes a pixel, packet 0x83 covers 4
  // pixels in 3 bytes and 0x03 covers 4 pixels in 12.
  for (int64_t done = 0; done < count;) {
    if (at >= b.size()) return "the TGA file ends before its last pixel";
    const uint8_t packet = b[at++];
    const int64_t run = (packet & 0x7F) + 1;
    at += (packet & 0x80) ? pixel_bytes : run * pixel_bytes;
    done += run;
  }
  // The last packet may claim bytes past the end.
  if (at > b.size()) return "the TGA file ends before its last pixel";
  return {};
}

// Whether a BMP stores alpha: only an alpha mask in a bit-field header says so. The fourth byte
// of a plain 32-bit BMP is unused (stb_image would read it as alpha all the same).
bool BmpHasAlpha(std::span<const uint8_t> b) {
  // V3 and longer headers keep an alpha mask at byte 66 (14 + 52), hence the 70-byte minimum.
  const uint32_t header = Little32(b, 14);
  if (header < 40 || b.size() < 70) return false;
  const uint32_t bits = Little16(b, 28), compression = Little32(b, 30);
  // Method 3 (bit fields) carries the alpha mask only with a header of 56 bytes or more; method 6
  // always carries one.
  const bool alpha_mask_present = (compression == 3 && header >= 56) || compression == 6;
  return (bits == 16 || bits == 32) && alpha_mask_present && Little32(b, 66) != 0;
}

// `has_alpha` decides the mask rule; by default it is whether stb_image found an alpha channel.
ImageLoad DecodeWithStb(std::span<const uint8_t> bytes, const char* kind,
                        std::optional<bool> has_alpha = std::nullopt) {
  // This fits because DecodeImage has refused files over INT32_MAX bytes.
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // Reads only the header, so the size is checked before stb_image allocates the pixels.
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) {
    return {nullptr, std::string("the ") + kind + " header is damaged or of an unsupported kind (" +
                         stbi_failure_reason() + ")"};
  }
  std::string error = CheckDeclaredSize(width, height);
  if (!error.empty()) return {nullptr, error};
  // Asks for four channels whatever the file holds; channels still reports the file's own count.
  stbi_uc* rgba = stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4);
  if (!rgba) {
    return {nullptr, std::string("the ") + kind + " data is damaged or of an unsupported kind (" +
                         stbi_failure_reason() + ")"};
  }
  ImageLoad result{NewImage(width, height), {}};
  uint32_t* out = result.image->frame.pixels.data();
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    const stbi_uc* p = rgba + 4 * i;
    // Packs the R, G, B, A bytes as 0xAARRGGBB.
    out[i] = static_cast<uint32_t>(p[3]) << 24 | p[0] << 16 | p[1] << 8 | p[2];
  }
  stbi_image_free(rgba);
  // Pictures without alpha are made opaque first, then their black pixels become the mask.
  if (!has_alpha.value_or(channels == 2 || channels == 4)) {
    for (uint32_t& pixel : result.image->frame.pixels) pixel |= kOpaque;
    MaskBlackPixels(result.image->frame);
  }
  return result;
}

bool StartsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix) {
  if (bytes.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

// Each pixel whose colour bits are all zero, whatever its alpha byte, is rewritten with the
// average colour of its up to 8 non-black neighbours and a zero top byte. It reads from a copy, so
// the averages use the original pixels and not ones already rewritten in this pass.
void MaskBlackPixels(PixelBuffer& frame) {
  const int width = frame.width, height = frame.height;
  const std::vector<uint32_t> source = frame.pixels;
  auto is_mask = [](uint32_t colour) { return (colour & 0x00FFFFFFu) == 0; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!is_mask(source[static_cast<size_t>(y) * width + x])) continue;
      uint32_t red = 0, green = 0, blue = 0, count = 0;
      for (int ny = std::max(0, y - 1); ny <= std::min(height - 1, y + 1); ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(width - 1, x + 1); ++nx) {
          const uint32_t c = source[static_cast<size_t>(ny) * width + nx];
          if (is_mask(c)) continue;  // also skips the pixel itself
          red += c >> 16 & 0xFF;
          green += c >> 8 & 0xFF;
          blue += c & 0xFF;
          ++count;
        }
      }
      // Neighbours (200, 0, 0) and (100, 0, 0) give (150, 0, 0); a pixel with no non-black
      // neighbour stays colour 0.
      if (count) red /= count, green /= count, blue /= count;
      WritePixel(frame, x, y, red << 16 | green << 8 | blue);  // alpha 0: not drawn
    }
  }
}

// Signatures are checked in the order PNG, JPEG, BMP; TGA, which has none, is tried last.
ImageLoad DecodeImage(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {nullptr, "the file is empty"};
  // stb_image takes the length as an int.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return {nullptr, "the file is too large"};
  if (StartsWith(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return DecodePng(bytes);
  if (StartsWith(bytes, {0xFF, 0xD8, 0xFF})) return DecodeJpeg(bytes);
  if (StartsWith(bytes, {'B', 'M'})) {
    std::string error = CheckBmpLength(bytes);
    if (!error.empty()) return {nullptr, error};
    // OS/2 headers at 8 bits or fewer have a colour table and go through the rewritten header;
    // they carry no alpha.
    if (Little32(bytes, 14) == 12 && Little16(bytes, 24) <= 8) {
      return DecodeWithStb(WithWindowsBmpHeader(bytes), "BMP", false);
    }
    return DecodeWithStb(bytes, "BMP", BmpHasAlpha(bytes));
  }
  if (LooksLikeTga(bytes)) {
    // The sides are checked first, so CheckTgaLength works only on bounded counts.
    std::string error = CheckDeclaredSize(Little16(bytes, 12), Little16(bytes, 14));
    if (error.empty()) error = CheckTgaLength(bytes);
    if (!error.empty()) return {nullptr, error};
    return DecodeWithStb(bytes, "TGA");
  }
  return {nullptr, "it is not a picture this program reads (PNG, JPEG, BMP or TGA)"};
}

// stat comes first, so directories, special files and oversize files are refused before opening;
// the read uses the size stat gave.
ImageLoad LoadImageFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {nullptr, "the file does not exist"};
    return {nullptr, std::string("the file cannot be reached (") + std::strerror(errno) + ")"};
  }
  if (S_ISDIR(info.st_mode)) return {nullptr, "it is a directory, not a picture"};
  if (!S_ISREG(info.st_mode)) return {nullptr, "it is not a regular file"};
  if (info.st_size == 0) return {nullptr, "the file is empty"};
  if (info.st_size > kMaxImageFileBytes) {
    return {nullptr, "the file is " + std::to_string(info.st_size) +
                         " bytes, more than this program reads (" +
                         std::to_string(kMaxImageFileBytes) + ")"};
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return {nullptr, std::string("the file cannot be read (") + std::strerror(errno) + ")"};
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
    // An interrupted read is retried; any other failure closes the file before returning.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      return {nullptr, std::string("the file cannot be read (") + std::strerror(error) + ")"};
    }
    if (got == 0) break;  // shrank while being read
    filled += static_cast<size_t>(got);
  }
  close(fd);
  // A file that shrank is decoded at its new length; one that grew is read only up to the size
  // from stat.
  bytes.resize(filled);
  return DecodeImage(bytes);
}

// An opaque black image of width × height.
std::unique_ptr<Image> CreateBlankImage(int width, int height) {
  return NewImage(width, height);
}

// Every change to the pixels must go through here: the flag makes the next DrawImageAt upload the
// texture again.
PixelBuffer& LockImageFrame(Image& image) {
  image.drawn_copy_stale = true;
  return image.frame;
}

// ---- PNG output ----------------------------------------------------------------------------

namespace {

// The open stdio file and libpng's failure message.
struct PngSink {
  std::FILE* file;
  std::string error;
};

void PngWriteFail(png_structp png, png_const_charp message) {
  static_cast<PngSink*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

// The setjmp target for PngWriteFail; everything the jump would skip is owned by SaveGreyPng.
bool WritePng(png_structp png, png_infop info, PngSink* sink, int width, int height, int depth,
              const std::vector<uint16_t>* samples, std::vector<uint8_t>* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, sink->file);
  png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // 16-bit samples are written high byte first; 8-bit samples keep only the low byte.
  const int bytes_per_sample = depth / 8;
  row->resize(static_cast<size_t>(width) * bytes_per_sample);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint16_t value = (*samples)[static_cast<size_t>(y) * width + x];
      if (depth == 16) {
        (*row)[2 * x] = static_cast<uint8_t>(value >> 8);
        (*row)[2 * x + 1] = static_cast<uint8_t>(value);
      } else {
        (*row)[x] = static_cast<uint8_t>(value);
      }
    }
    png_write_row(png, row->data());
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

// The file is created or truncated before encoding. After libpng is torn down, fflush and ferror
// catch failed buffered writes, and a failing fclose counts only when nothing failed before. A
// failure with no message, as when libpng's structs cannot be made, reads as out of memory.
std::string SaveGreyPng(const std::string& path, int width, int height, int depth,
                        const std::vector<uint16_t>& samples) {
  PngSink sink{std::fopen(path.c_str(), "wb"), {}};
  if (!sink.file) return std::string("it cannot be written (") + std::strerror(errno) + ")";
  std::vector<uint8_t> row;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, PngWriteFail, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // WritePng runs only when both libpng structs were made.
  bool ok = png && info && WritePng(png, info, &sink, width, height, depth, &samples, &row);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(sink.file) != 0 || std::ferror(sink.file)) {
    ok = false;
    if (sink.error.empty()) sink.error = std::strerror(errno);
  }
  if (std::fclose(sink.file) != 0 && ok) {
    ok = false;
    sink.error = std::strerror(errno);
  }
  if (!ok)
    return "it cannot be written (" + (sink.error.empty() ? "out of memory" : sink.error) + ")";
  return {};
}
