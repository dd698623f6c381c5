/*
 * Encodes a PNG straight into an open file descriptor while the rows are being produced, so a
 * picture is never held whole. WritePng checks the layout, builds the row buffers and text chunks,
 * then gives libpng a PngSink that every encoded byte passes through. PngWriteBytes gathers those
 * bytes and writes them out with WriteBytes in pieces of about a megabyte; the last piece goes out
 * after libpng finishes. Failures from the writes, the row source or libpng reach PngFail, which
 * keeps the first message and jumps back to the setjmp in WritePngRows. SaveGreyPng wraps WritePng
 * for a whole grey picture held in memory.
 */
#include "outputs/picture_file.h"

#include "outputs/output_file.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#ifndef PLUMEFIELD_PNG_LEVEL
// The zlib level passed to libpng for each PNG written here, from 0 (none) to 9 (smallest); a
// build may define it beforehand.
#define PLUMEFIELD_PNG_LEVEL 3
#endif

namespace {

// Writes everything or says why not; retried on interruption and short writes.
std::string WriteBytes(int fd, const uint8_t* data, size_t size) {
  // Returns an empty string once every byte is out, else the reason. An interrupted write is tried
  // again. A short write moves the pointer on and loops: 5000 bytes written as 4096 leaves 904 for
  // the next call.
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::strerror(errno);
    // A zero return with bytes still left would loop forever, so it counts as a failure.
    if (wrote == 0) return "nothing could be written";
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return {};
}

// ---- PNG -------------------------------------------------------------------------------------

struct PngSink {
  int fd = -1;
  std::vector<uint8_t> pending;  // written out in large pieces
  // The first failure's reason. Once it is set, pending bytes are dropped instead of written, and
  // libpng is stopped at its next write or flush.
  std::string error;
};

// Writes the buffer and empties it. After an error it only empties it, so no bytes reach the file
// past the failure.
void PngFlushPending(PngSink& sink) {
  if (sink.error.empty() && !sink.pending.empty()) {
    sink.error = WriteBytes(sink.fd, sink.pending.data(), sink.pending.size());
  }
  sink.pending.clear();
}

void PngWriteBytes(png_structp png, png_bytep data, size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->pending.insert(sink->pending.end(), data, data + size);
  // Writes only once at least 1 MiB (1,048,576 bytes) has gathered, so many small pieces from
  // libpng become few write calls.
  if (sink->pending.size() >= (size_t{1} << 20)) PngFlushPending(*sink);
  // png_error does not return. It reaches PngFail, which keeps this same message because error is
  // already set, and then jumps out.
  if (!sink->error.empty()) png_error(png, sink->error.c_str());
}

void PngFlush(png_structp png) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  PngFlushPending(*sink);
  if (!sink->error.empty()) png_error(png, sink->error.c_str());
}

// Error handler of the write struct. It keeps an earlier message, such as a failed write, over
// libpng's own, then jumps to the setjmp in WritePngRows; it must not return.
void PngFail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  if (sink->error.empty()) sink->error = message;
  png_longjmp(png, 1);
}

// Everything between setjmp and a possible longjmp lives in the caller's objects, reached through
// pointers, so the jump skips no destructor.
bool WritePngRows(png_structp png, png_infop info, const PngLayout* layout,
                  const std::vector<png_text>* text, const SampleRowSource* rows,
                  std::vector<uint16_t>* samples, std::vector<uint8_t>* bytes) {
  // Reached a second time, with a nonzero value, after any png_error; the caller then reads the
  // reason from the sink.
  if (setjmp(png_jmpbuf(png))) return false;
  // Indexed by channels − 1, which WritePng has already checked lies between 1 and 4.
  static constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                         PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, static_cast<png_uint_32>(layout->width),
               static_cast<png_uint_32>(layout->height), layout->depth,
               kColourTypes[layout->channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!text->empty()) {
    png_set_text(png, info, const_cast<png_text*>(text->data()), static_cast<int>(text->size()));
  }
  if (layout->has_transparent) {
    png_color_16 colour{};
    // libpng reads gray for grey pictures and red, green and blue for RGB ones, so all four fields
    // get the level.
    colour.gray = colour.red = colour.green = colour.blue = layout->transparent;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  // Fields are smooth: the Paeth filter alone and quick compression give files within a few
  // percent of the smallest zlib finds, in a fraction of the time every filter tried costs.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_set_compression_level(png, PLUMEFIELD_PNG_LEVEL);
  png_write_info(png, info);
  // count is width × channels samples a row; bytes holds count bytes at 8 bits or 2 × count bytes
  // at 16 bits.
  const size_t count = samples->size();
  for (int64_t y = 0; y < layout->height; ++y) {
    // A false from the source aborts through png_error, so the caller gets "the run was stopped".
    if (!(*rows)(y, samples->data())) png_error(png, "the run was stopped");
    for (size_t i = 0; i < count; ++i) {
      const uint16_t value = (*samples)[i];
      // PNG stores 16-bit samples high byte first, so 0x1234 becomes 0x12, 0x34. At 8 bits only
      // the low byte is kept, so values must be below 256.
      if (layout->depth == 16) {
        (*bytes)[2 * i] = static_cast<uint8_t>(value >> 8);
        (*bytes)[2 * i + 1] = static_cast<uint8_t>(value);
      } else {
        (*bytes)[i] = static_cast<uint8_t>(value);
      }
    }
    png_write_row(png, bytes->data());
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::string WritePng(int fd, const PngLayout& layout, const TextItems& text,
                     const SampleRowSource& rows) {
  // Checked here because WritePngRows indexes kColourTypes by channels and sizes bytes by depth /
  // 8.
  if (layout.channels < 1 || layout.channels > 4 || (layout.depth != 8 && layout.depth != 16)) {
    return "a PNG has 1 to 4 channels of 8 or 16 bits";
  }
  // Odd channel counts are grey or RGB without alpha. The shift rejects a level that needs more
  // bits than depth: at 8 bits, 300 >> 8 is 1 and fails, while at 16 bits any uint16_t shifts to
  // 0.
  if (layout.has_transparent && (layout.channels % 2 == 0 || layout.transparent >> layout.depth)) {
    return "a PNG's transparent level is one of grey or RGB without alpha, within its depth";
  }
  PngSink sink;
  sink.fd = fd;
  const auto count = static_cast<size_t>(layout.width * layout.channels);
  std::vector<uint16_t> samples(count);
  std::vector<uint8_t> bytes(count * static_cast<size_t>(layout.depth / 8));
  // The chunks point into text's strings, so text must outlive the write; none of them is
  // compressed.
  std::vector<png_text> chunks(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
    chunks[i].key = const_cast<char*>(text[i].first.c_str());
    chunks[i].text = const_cast<char*>(text[i].second.c_str());
    chunks[i].text_length = text[i].second.size();
  }
  // The sink is the error pointer here, for PngFail, and below also the I/O pointer, for the
  // writers.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, PngFail, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return "out of memory";
  }
  png_set_write_fn(png, &sink, PngWriteBytes, PngFlush);
  // Every object the jump could skip is passed in by pointer and lives in this frame, so it is
  // destroyed normally after libpng is torn down.
  const bool ok = WritePngRows(png, info, &layout, &chunks, &rows, &samples, &bytes);
  png_destroy_write_struct(&png, &info);
  // Gathered bytes are written only after a whole PNG; a failed run leaves them unwritten.
  if (ok) PngFlushPending(sink);
  // A stored reason wins; the generic message covers a failure that stored none.
  if (!ok || !sink.error.empty()) return sink.error.empty() ? "the PNG cannot be made" : sink.error;
  return {};
}

std::string SaveGreyPng(const std::string& path, int64_t width, int64_t height, int depth,
                        const std::vector<uint16_t>& samples) {
  OutputTarget target;
  std::string error = ResolveOutput(path, target);
  if (!error.empty()) return error;
  return WriteOutput(target, [&](int fd, bool) {
    // Row y copies width samples starting at y × width: with width 100, row 2 starts at sample
    // 200. No text chunks are written.
    return WritePng(fd, PngLayout{width, height, depth, 1}, {}, [&](int64_t y, uint16_t* row) {
      const uint16_t* from = samples.data() + y * width;
      std::copy(from, from + width, row);
      return true;
    });
  });
}
