#include "outputs/field_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "outputs/colour_ramp.h"

namespace {

// Rows of a field, top row first, fetched from its source a block of rows at a time.
class FieldRows {
 public:
  FieldRows(const FieldRowsSource& source, const RowsDone& rows_done)
      : source_(source), rows_done_(rows_done) {}

  // Row y, or null once the caller has asked the writing to stop.
  const double* Row(int64_t y) {
    if (first_ < 0 || y < first_ || y >= first_ + kBlock) {
      if (rows_done_ && !rows_done_(static_cast<double>(y) / static_cast<double>(source_.height))) {
        return nullptr;
      }
      first_ = y - y % kBlock;
      const int64_t rows = std::min(kBlock, source_.height - first_);
      block_.resize(static_cast<size_t>(kBlock * source_.width));
      source_.read(first_, rows, block_.data());
    }
    return &block_[static_cast<size_t>((y - first_) * source_.width)];
  }
  static bool Valid(double value) { return !std::isnan(value); }

 private:
  static constexpr int64_t kBlock = 64;
  const FieldRowsSource& source_;
  const RowsDone& rows_done_;
  std::vector<double> block_;
  int64_t first_ = -1;
};

std::string WriteSmallFile(const std::string& path, const std::string& text,
                           const IsInput& is_input) {
  OutputTarget target;
  std::string error = ResolveOutput(path, target);
  if (error.empty() && is_input && is_input(target)) {
    error = "it is one of the input maps, which are never overwritten";
  }
  if (error.empty()) {
    error = WriteOutput(target, [&](int fd, bool) {
      for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return std::string(wrote < 0 ? std::strerror(errno) : "nothing written");
        done += static_cast<size_t>(wrote);
      }
      return std::string();
    });
  }
  return error.empty() ? error : path + " cannot be written: " + error;
}

// The files GIS tools read beside an output named `name`, which describe it: GDAL's .aux.xml
// (statistics, a CRS), overviews (.ovr), a mask (.msk), and world files in each of the forms GDAL
// looks for (out.pgw, out.pngw, out.wld, and in capitals).
std::vector<std::string> SideFileNames(const std::string& name) {
  std::vector<std::string> names = {name + ".aux.xml", name + ".ovr", name + ".msk"};
  const std::filesystem::path path(name);
  const std::string extension = path.extension().string();  // ".png", or empty
  const std::string stem = (path.parent_path() / path.stem()).string();
  std::vector<std::string> worlds = {"wld"};
  if (extension.size() > 1) {
    worlds.push_back(extension.substr(1, 1) + extension.back() + "w");
    worlds.push_back(extension.substr(1) + "w");
  }
  for (std::string world : worlds) {
    names.push_back(stem + "." + world);
    for (char& c : world) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(stem + "." + world);
  }
  return names;
}

// Removes the files beside `name` that no longer describe the output just put there, as
// gdal_translate replaces them: all of them but those in `kept`, never an input. Empty string, or
// what could not be removed.
std::string RemoveStaleSideFiles(const std::string& name, const std::vector<std::string>& kept,
                                 const IsInput& is_input) {
  for (const std::string& side : SideFileNames(name)) {
    if (std::find(kept.begin(), kept.end(), side) != kept.end()) continue;
    struct stat info {};
    if (lstat(side.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    OutputTarget target;
    if (ResolveOutput(side, target).empty() && is_input && is_input(target)) continue;
    if (unlink(side.c_str()) != 0 && errno != ENOENT) {
      return side + ", which no longer describes it, cannot be removed (" + std::strerror(errno) +
             ")";
    }
  }
  return {};
}

// A PNG's place, the way GIS tools read it beside the picture: a world file for the geotransform,
// and GDAL's .aux.xml for the CRS, beside the name it was given (where they look), and every
// other file there that described an earlier picture of that name removed. A picture written into
// a pipe or a device has no "beside".
std::string WriteBesideThePng(const OutputTarget& target, const GeoProfile& profile,
                              const IsInput& is_input) {
  if (target.stream) return {};
  const std::string& name = target.named;
  std::vector<std::string> written;
  if (profile.has_geotransform) {
    written.push_back(WorldFileName(name));
    const std::string error = WriteSmallFile(written.back(), WorldFileText(profile), is_input);
    if (!error.empty()) return "its world file " + error;
  }
  if (!profile.crs_wkt.empty()) {
    written.push_back(name + ".aux.xml");
    std::string xml;
    std::string error = PamXml(profile, xml);
    if (error.empty()) error = WriteSmallFile(written.back(), xml, is_input);
    if (!error.empty()) return "its CRS file " + error;
  }
  return RemoveStaleSideFiles(name, written, is_input);
}

// A sample of a cell: its level, moved off the output's no-data level where it has one; for a
// cell without data that level, or 0 where a mask or alpha marks it.
int SampleOf(bool has_data, int level, const OutputForm& form, int top) {
  if (!form.has_no_data_level) return has_data ? level : 0;
  return has_data ? LevelOffNoData(level, form.no_data_level, top) : form.no_data_level;
}

std::string WritePngOutput(int fd, const FieldRowsSource& source, const OutputForm& form,
                           const FieldRange& range, const TextItems& record,
                           const RowsDone& rows_done) {
  const bool alpha = source.has_no_data && !form.has_no_data_level;
  const int top = form.depth == "16" ? 65535 : 255;
  PngLayout layout{source.width, source.height, form.depth == "16" ? 16 : 8,
                   (form.colour ? 3 : 1) + (alpha ? 1 : 0)};
  layout.has_transparent = form.has_no_data_level;
  layout.transparent = static_cast<uint16_t>(form.no_data_level);
  FieldRows rows(source, rows_done);
  const double low = range.low, span = range.high - range.low;
  return WritePng(fd, layout, record, [&](int64_t y, uint16_t* out) {
    const double* values = rows.Row(y);
    if (!values) return false;
    for (int64_t x = 0; x < layout.width; ++x) {
      const bool valid = FieldRows::Valid(values[x]);
      const int level = valid ? GreyLevel(values[x], low, span, true, top) : 0;
      if (form.colour) {
        for (int c = 0; c < 3; ++c) {
          *out++ = static_cast<uint16_t>(SampleOf(valid, kFieldRamp[level][c], form, top));
        }
      } else {
        *out++ = static_cast<uint16_t>(SampleOf(valid, level, form, top));
      }
      if (alpha) *out++ = static_cast<uint16_t>(valid ? top : 0);
    }
    return true;
  });
}

GeoTiffLayout TiffLayoutOf(const OutputForm& form, int64_t width, int64_t height,
                           bool has_no_data) {
  GeoTiffLayout layout;
  layout.width = width;
  layout.height = height;
  layout.sample = form.depth == "float" ? RasterSample::kFloat32
                  : form.depth == "16"  ? RasterSample::kUInt16
                                        : RasterSample::kByte;
  layout.colours = form.colour ? 3 : 1;
  layout.has_no_data_level = form.has_no_data_level && form.depth != "float";
  layout.no_data_level = form.no_data_level;
  layout.no_data = has_no_data && !layout.has_no_data_level;
  layout.plain = form.plain_tiff;
  layout.format = form.format;
  layout.creation_options = form.creation_options;
  return layout;
}

// The share of a cloud-optimised GeoTIFF's writing that its rows take; the rest is GDAL's copy
// (compressing the tiles, making the overviews).
constexpr double kCogRowsShare = 0.25;

std::string WriteTiffOutput(int fd, bool seekable, const FieldRowsSource& source,
                            const OutputForm& form, const FieldRange& range,
                            const GeoProfile& profile, const TextItems& record, int threads,
                            const RowsDone& rows_done) {
  const GeoTiffLayout layout = TiffLayoutOf(form, source.width, source.height, source.has_no_data);
  const double rows_share = layout.format == "COG" ? kCogRowsShare : 1.0;
  const RowsDone rows_part = [&](double done) {
    return !rows_done || rows_done(done * rows_share);
  };
  const CopyProgress copied = [&](double done) {
    return !rows_done || rows_done(rows_share + (1.0 - rows_share) * done);
  };
  FieldRows rows(source, rows_part);
  const double low = range.low, span = range.high - range.low;
  const int top = form.depth == "16" ? 65535 : 255;
  return WriteGeoTiff(
      fd, seekable, layout, profile, record, threads,
      [&](int64_t y, void* samples, uint8_t* valid) {
        const double* values = rows.Row(y);
        if (!values) return false;
        for (int64_t x = 0; x < layout.width; ++x) {
          const bool has_data = FieldRows::Valid(values[x]);
          if (valid) valid[x] = has_data;
          if (layout.sample == RasterSample::kFloat32) {
            static_cast<float*>(samples)[x] =
                has_data ? static_cast<float>(values[x]) : std::nanf("");
            continue;
          }
          const int level = has_data ? GreyLevel(values[x], low, span, true, top) : 0;
          if (layout.sample == RasterSample::kUInt16) {
            static_cast<uint16_t*>(samples)[x] =
                static_cast<uint16_t>(SampleOf(has_data, level, form, top));
          } else if (form.colour) {
            for (int c = 0; c < 3; ++c) {
              static_cast<uint8_t*>(samples)[3 * x + c] =
                  static_cast<uint8_t>(SampleOf(has_data, kFieldRamp[level][c], form, top));
            }
          } else {
            static_cast<uint8_t*>(samples)[x] =
                static_cast<uint8_t>(SampleOf(has_data, level, form, top));
          }
        }
        return true;
      },
      copied, source.late_record);
}

// Whether the creation options ask for a world file beside a GeoTIFF (TFW=YES, as GDAL's
// booleans are spelled), which the outputs write beside it under their rules.
bool AsksForWorldFile(const std::vector<std::string>& options) {
  bool asks = false;
  for (const std::string& option : options) {
    const size_t equals = option.find('=');
    std::string name = option.substr(0, equals), value = option.substr(equals + 1);
    for (std::string* part : {&name, &value}) {
      for (char& c : *part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (name == "TFW") asks = value == "YES" || value == "TRUE" || value == "ON" || value == "1";
  }
  return asks;
}

// What goes beside a GeoTIFF: nothing (it carries everything inside it) but the world file its
// creation options may ask for, and every other file there that described an earlier output of
// that name removed.
std::string WriteBesideTheTiff(const OutputTarget& target, const OutputForm& form,
                               const GeoProfile& profile, const IsInput& is_input) {
  std::vector<std::string> written;
  if (AsksForWorldFile(form.creation_options) && profile.has_geotransform) {
    written.push_back(WorldFileName(target.named));
    const std::string error = WriteSmallFile(written.back(), WorldFileText(profile), is_input);
    if (!error.empty()) return "its world file " + error;
  }
  return RemoveStaleSideFiles(target.named, written, is_input);
}

}  // namespace

FieldRange OutputRange(const Grid& accumulator, const std::vector<bool>& no_data) {
  FieldRange range;
  if (no_data.empty()) {
    GridRange(accumulator, range.low, range.high);
    return range;
  }
  for (size_t i = 0; i < accumulator.cells.size(); ++i) {
    if (no_data[i]) continue;
    range.low = std::min(range.low, accumulator.cells[i]);
    range.high = std::max(range.high, accumulator.cells[i]);
  }
  return range;
}

std::string WorldFileName(const std::string& picture) {
  const size_t slash = picture.find_last_of('/');
  const size_t dot = picture.find_last_of('.');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= start || dot + 1 == picture.size()) {
    return picture + ".wld";
  }
  const std::string extension = picture.substr(dot + 1);
  const bool upper = std::isupper(static_cast<unsigned char>(extension.back()));
  return picture.substr(0, dot + 1) + extension.front() + extension.back() + (upper ? "W" : "w");
}

FieldRowsSource RowsOfGrid(const Grid& grid, const std::vector<bool>& no_data) {
  FieldRowsSource source;
  source.width = grid.width;
  source.height = grid.height;
  source.has_no_data = !no_data.empty();
  // Transposed from the x-major grid a block of rows at a time, so that neither is walked across.
  source.read = [&grid, &no_data](int64_t first, int64_t rows, double* values) {
    const double nan = std::nan("");
    for (int64_t x = 0; x < grid.width; ++x) {
      for (int64_t r = 0; r < rows; ++r) {
        const size_t cell = static_cast<size_t>(x * grid.height + first + r);
        values[static_cast<size_t>(r * grid.width + x)] =
            no_data.empty() || !no_data[cell] ? grid.cells[cell] : nan;
      }
    }
  };
  return source;
}

std::string WriteFieldRows(const OutputTarget& target, const FieldRowsSource& source,
                           const OutputForm& form, const FieldRange& range,
                           const GeoProfile& profile, const TextItems& record, int threads,
                           const IsInput& is_input, const RowsDone& rows_done) {
  const std::string error = WriteOutput(target, [&](int fd, bool seekable) {
    if (form.tiff) {
      return WriteTiffOutput(fd, seekable, source, form, range, profile, record, threads,
                             rows_done);
    }
    return WritePngOutput(fd, source, form, range, record, rows_done);
  });
  if (!error.empty()) return error;
  std::string stale;
  if (!target.stream && target.destination != std::filesystem::absolute(target.named).string()) {
    // Written through a link: what lies beside the file it points to described that file.
    stale = RemoveStaleSideFiles(target.destination, {}, is_input);
  }
  if (stale.empty() && !target.stream) {
    stale = form.tiff ? WriteBesideTheTiff(target, form, profile, is_input)
                      : WriteBesideThePng(target, profile, is_input);
  }
  return stale;
}

int LevelOffNoData(int level, int no_data, int top) {
  if (level != no_data) return level;
  return no_data < top ? no_data + 1 : no_data - 1;
}

CreationRefusal CheckTiffCreation(const OutputForm& form) {
  // The defaults alone are known to be taken.
  if (!form.tiff || (form.creation_options.empty() && form.format == "GTiff")) return {};
  for (const bool has_no_data : {false, true}) {
    CreationRefusal refusal = CheckGeoTiffCreation(TiffLayoutOf(form, 1, 1, has_no_data));
    if (!refusal.reason.empty()) return refusal;
  }
  return {};
}

std::string WriteFieldOutput(const OutputTarget& target, const Grid& accumulator,
                             const OutputForm& form, const FieldRange& range,
                             const FieldPlace& place, const TextItems& record, int threads,
                             const IsInput& is_input, const RowsDone& rows_done) {
  return WriteFieldRows(target, RowsOfGrid(accumulator, place.no_data), form, range, place.profile,
                        record, threads, is_input, rows_done);
}
