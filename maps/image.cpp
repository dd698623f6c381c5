#include "maps/image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// jpeglib.h before jerror.h: the numbers jerror.h gives the message codes depend on build options
// in the jconfig.h that jpeglib.h includes, and must be the library's.
#include <jpeglib.h>

#include <jerror.h>

#include "field/large_pages.h"
#include "maps/bmp.h"
#include "maps/image_decode.h"
#include "maps/tga.h"

std::string Dimensions(int64_t width, int64_t height) {
  return std::to_string(width) + "\u00d7" + std::to_string(height);
}

std::string CheckDeclaredSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0)
    return "the picture declares " + Dimensions(width, height) + " pixels";
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
    return "the picture declares " + Dimensions(width, height) +
           " pixels, more than this program accepts (at most " + std::to_string(kMaxImageSide) +
           " on a side and " + std::to_string(kMaxImagePixels) + " pixels in all)";
  }
  return {};
}

std::string NotEnoughMemory(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return "there is not enough memory to decode the picture";
  return "there is not enough memory to decode a " + Dimensions(width, height) + " picture";
}

namespace {

std::unique_ptr<Image> NewImage(int width, int height) {
  auto image = std::make_unique<Image>();
  image->frame.width = width;
  image->frame.height = height;
  AssignLarge(image->frame.pixels, static_cast<size_t>(width) * height, kOpaqueBlack);
  return image;
}

}  // namespace

std::unique_ptr<Image> AllocateImage(int width, int height, std::string& error) {
  try {
    return NewImage(width, height);
  } catch (const std::bad_alloc&) {
    error = NotEnoughMemory(width, height);
    return nullptr;
  }
}

namespace {

// ---- PNG -----------------------------------------------------------------------------------

struct PngSource {
  std::span<const uint8_t> bytes;
  size_t position = 0;
  std::string error;
  bool out_of_memory = false;  // one of libpng's own allocations failed
};

void PngReadBytes(png_structp png, png_bytep out, size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->position < count) png_error(png, "the file ends too early");
  std::memcpy(out, source->bytes.data() + source->position, count);
  source->position += count;
}

void PngFail(png_structp png, png_const_charp message) {
  static_cast<PngSource*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void PngIgnoreWarning(png_structp, png_const_charp) {}

png_voidp PngAllocate(png_structp png, png_alloc_size_t size) {
  void* memory = std::malloc(size);
  if (!memory) static_cast<PngSource*>(png_get_mem_ptr(png))->out_of_memory = true;
  return memory;
}

void PngRelease(png_structp, png_voidp memory) {
  std::free(memory);
}

// Destroys libpng's state however the decode ends, an exception included.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Everything between setjmp and a possible longjmp lives in the caller's objects, reached through
// pointers, so the jump skips no destructor and loses no register-held value.
bool ReadPng(png_structp png, png_infop info, PngSource* source, ImageLoad* result,
             std::vector<png_bytep>* rows, bool* has_alpha) {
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
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if ((colour_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if (!*has_alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_bgr(png);  // B, G, R, A in memory is 0xAARRGGBB as a little-endian word
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
    png_error(png, "unexpected pixel layout after expansion");
  }

  result->image = AllocateImage(static_cast<int>(width), static_cast<int>(height), result->error);
  if (!result->image) return false;
  rows->resize(height);
  auto* base = reinterpret_cast<png_bytep>(result->image->frame.pixels.data());
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = base + static_cast<size_t>(y) * width * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

ImageLoad DecodePng(std::span<const uint8_t> bytes) {
  ImageLoad result;
  PngSource source{bytes, 0, {}, false};
  std::vector<png_bytep> rows;
  bool has_alpha = false;
  PngReader reader;
  reader.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &source, PngFail, PngIgnoreWarning,
                                        &source, PngAllocate, PngRelease);
  reader.info = reader.png ? png_create_info_struct(reader.png) : nullptr;
  if (!reader.png || !reader.info) return {nullptr, "there is not enough memory to read a PNG"};
  // Ancillary chunks (text, profiles) are never needed; bound what they may cost.
  png_set_chunk_malloc_max(reader.png, 8u << 20);
  if (!ReadPng(reader.png, reader.info, &source, &result, &rows, &has_alpha)) {
    result.image.reset();
    if (result.error.empty()) {
      result.error = source.out_of_memory
                         ? NotEnoughMemory(png_get_image_width(reader.png, reader.info),
                                           png_get_image_height(reader.png, reader.info))
                         : "the PNG data is damaged (" + source.error + ")";
    }
    return result;
  }
  if (!has_alpha) MaskBlackPixels(result.image->frame);
  return result;
}

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegFail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// libjpeg goes on after a warning. Those that mean data is missing or damaged leave the rest of
// the picture grey or wrong, so they fail the decode; the others are about headers and markers
// around whole, correct pixels.
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_JFIF_MAJOR:       // a JFIF revision other than 1.x
    case JWRN_EXTRANEOUS_DATA:  // stray bytes between markers
    case JWRN_ADOBE_XFORM:      // an unknown Adobe colour transform code; YCbCr is assumed
    case JWRN_BOGUS_ICC:        // a damaged colour profile, which is not used
    case JWRN_NOT_SEQUENTIAL:   // odd scan parameters in a sequential file, which are ignored
      return;
    case JWRN_HIT_MARKER:     // the entropy data of a scan ends early
    case JWRN_JPEG_EOF:       // the file ends early
    case JWRN_HUFF_BAD_CODE:  // damaged entropy data
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:        // a restart marker missing or out of place
    case JWRN_BOGUS_PROGRESSION:  // progressive scans out of order: coefficients are lost
    case JWRN_TOO_MUCH_DATA:
    default:
      JpegFail(cinfo);
  }
}

// Progressive files may hold any number of scans; a few hundred is far beyond any real encoder.
void JpegLimitScans(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->is_decompressor && decompress->input_scan_number > 500) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "too many progressive scans");
    std::longjmp(errors->jump, 1);
  }
}

// Destroys libjpeg's state however the decode ends, an exception included.
struct JpegReader {
  jpeg_decompress_struct cinfo{};
  ~JpegReader() { jpeg_destroy_decompress(&cinfo); }
};

bool ReadJpeg(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::span<const uint8_t> bytes,
              ImageLoad* result, std::vector<uint8_t>* row) {
  if (setjmp(errors->jump)) return false;
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(cinfo, TRUE);
  result->error = CheckDeclaredSize(cinfo->image_width, cinfo->image_height);
  if (!result->error.empty()) return false;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo->num_components == 1;
  cinfo->out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_EXT_BGRA;
  jpeg_start_decompress(cinfo);

  const int width = static_cast<int>(cinfo->output_width);
  const int height = static_cast<int>(cinfo->output_height);
  result->image = AllocateImage(width, height, result->error);
  if (!result->image) return false;
  uint32_t* pixels = result->image->frame.pixels.data();
  row->resize(static_cast<size_t>(width) * cinfo->output_components);
  while (cinfo->output_scanline < cinfo->output_height) {
    uint32_t* out = pixels + static_cast<size_t>(cinfo->output_scanline) * width;
    JSAMPROW row_pointer = row->data();
    jpeg_read_scanlines(cinfo, &row_pointer, 1);
    const uint8_t* in = row->data();
    for (int x = 0; x < width; ++x) {
      if (grey) {
        const uint32_t g = in[x];
        out[x] = kOpaque | g << 16 | g << 8 | g;
      } else if (cmyk) {
        // Adobe writes CMYK inverted; each channel is (255 - ink) * (255 - black) / 255.
        const uint32_t k = in[4 * x + 3];
        const uint32_t r = in[4 * x] * k / 255, g = in[4 * x + 1] * k / 255,
                       b = in[4 * x + 2] * k / 255;
        out[x] = kOpaque | r << 16 | g << 8 | b;
      } else {
        uint32_t word;
        std::memcpy(&word, in + 4 * x, 4);
        out[x] = kOpaque | word;
      }
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

ImageLoad DecodeJpeg(std::span<const uint8_t> bytes) {
  ImageLoad result;
  JpegReader reader;
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  std::vector<uint8_t> row;
  reader.cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegFail;
  errors.manager.emit_message = JpegMessage;
  errors.message[0] = '\0';
  if (setjmp(errors.jump)) return {nullptr, "there is not enough memory to read a JPEG"};
  jpeg_create_decompress(&reader.cinfo);
  progress.progress_monitor = JpegLimitScans;
  reader.cinfo.progress = &progress;
  if (!ReadJpeg(&reader.cinfo, &errors, bytes, &result, &row)) {
    result.image.reset();
    if (result.error.empty()) {
      result.error = errors.manager.msg_code == JERR_OUT_OF_MEMORY
                         ? NotEnoughMemory(reader.cinfo.image_width, reader.cinfo.image_height)
                         : std::string("the JPEG data is damaged (") + errors.message + ")";
    }
    return result;
  }
  MaskBlackPixels(result.image->frame);
  return result;
}

bool StartsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix) {
  if (bytes.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

ImageLoad DecodeByContent(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {nullptr, "the file is empty"};
  switch (PictureKindOf(bytes)) {
    case PictureKind::kPng:
      return DecodePng(bytes);
    case PictureKind::kJpeg:
      return DecodeJpeg(bytes);
    case PictureKind::kBmp:
      return DecodeBmp(bytes);
    case PictureKind::kTga:
      return DecodeTga(bytes);
    case PictureKind::kNone:
      break;
  }
  return {nullptr, "it is not a picture this program reads (PNG, JPEG, BMP or TGA)"};
}

}  // namespace

PictureKind PictureKindOf(std::span<const uint8_t> head) {
  if (StartsWith(head, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return PictureKind::kPng;
  if (StartsWith(head, {0xFF, 0xD8, 0xFF})) return PictureKind::kJpeg;
  if (StartsWith(head, {'B', 'M'})) return PictureKind::kBmp;
  if (LooksLikeTga(head)) return PictureKind::kTga;
  return PictureKind::kNone;
}

void MaskBlackPixels(PixelBuffer& frame) {
  const int width = frame.width, height = frame.height;
  auto is_mask = [](uint32_t colour) { return (colour & 0x00FFFFFFu) == 0; };
  // Neighbours are judged on the original pixels. Rows are changed top to bottom, so the row
  // below is still original; the row being changed and the one above are kept as they were.
  std::vector<uint32_t> original_above(width), original_here(width);
  const uint32_t* above = nullptr;
  for (int y = 0; y < height; ++y) {
    uint32_t* row = frame.pixels.data() + static_cast<size_t>(y) * width;
    if (std::none_of(row, row + width, is_mask)) {
      above = row;  // left as it is
      continue;
    }
    std::copy(row, row + width, original_here.begin());
    const uint32_t* rows[3] = {above, original_here.data(), y + 1 < height ? row + width : nullptr};
    for (int x = 0; x < width; ++x) {
      if (!is_mask(original_here[x])) continue;
      uint32_t red = 0, green = 0, blue = 0, count = 0;
      for (const uint32_t* neighbours : rows) {
        if (!neighbours) continue;
        for (int nx = std::max(0, x - 1); nx <= std::min(width - 1, x + 1); ++nx) {
          const uint32_t c = neighbours[nx];
          if (is_mask(c)) continue;  // also skips the pixel itself
          red += c >> 16 & 0xFF;
          green += c >> 8 & 0xFF;
          blue += c & 0xFF;
          ++count;
        }
      }
      if (count) red /= count, green /= count, blue /= count;
      row[x] = red << 16 | green << 8 | blue;  // alpha 0: not drawn
    }
    original_above.swap(original_here);
    above = original_above.data();
  }
}

ImageLoad DecodeImage(std::span<const uint8_t> bytes) {
  // Every reader decodes into one frame whose allocation failure it reports itself; this catches
  // the smaller allocations around it. The readers keep their state in objects that clean up as
  // the exception passes.
  try {
    return DecodeByContent(bytes);
  } catch (const std::bad_alloc&) {
    return {nullptr, "there is not enough memory to decode the picture"};
  }
}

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
  std::vector<uint8_t> bytes;
  try {
    AssignLarge(bytes, static_cast<size_t>(info.st_size), uint8_t{0});
  } catch (const std::bad_alloc&) {
    close(fd);
    return {nullptr, "there is not enough memory to read the file (" +
                         std::to_string(info.st_size) + " bytes)"};
  }
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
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
  bytes.resize(filled);
  return DecodeImage(bytes);
}

std::unique_ptr<Image> CreateBlankImage(int width, int height) {
  return NewImage(width, height);  // throws std::bad_alloc, which the program's callers expect
}

PixelBuffer& LockImageFrame(Image& image) {
  image.drawn_copy_stale = true;
  return image.frame;
}
