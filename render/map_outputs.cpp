/*
 * Holds the pieces that every run writing a map's outputs shares. NeedsOfMap and
 * CheckOutputCreation are worked out before any work. OutputFormOf turns the options into one
 * form, which both the creation check and WriteMapOutput use. WriteMapOutput stretches the cells'
 * range into the levels' range, records it, writes the rows and reports the output.
 * NoteWhatOutputsLose and CannotUse build the lines the user reads.
 */
#include "render/map_outputs.h"

#include "maps/load_map.h"
#include "render/render_jobs.h"
#include "render/render_record.h"

MapNeeds NeedsOfMap(const RenderOptions& options, const OpenedMap& map, FieldSize size) {
  MapNeeds needs;
  needs.cells = static_cast<double>(size.width) * static_cast<double>(size.height);
  // GDAL is needed when the map is read through it, when the first output's name is a TIFF, or
  // when the map carries a CRS to write.
  needs.gdal = map.elevation || NamesTiff(OutputNames(options, map.path).front()) ||
               !map.profile.crs_wkt.empty();
  return needs;
}

OutputForm OutputFormOf(const RenderOptions& options, bool tiff) {
  OutputForm form;
  form.depth = options.depth;
  form.colour = options.colour;
  form.tiff = tiff;
  form.format = TiffFormat(options);
  form.creation_options = options.creation_options;
  form.has_no_data_level = options.has_dst_nodata;
  form.no_data_level = static_cast<int>(options.dst_nodata);
  return form;
}

std::string CheckOutputCreation(const RenderOptions& options, OptionSpelling spelling) {
  const CreationRefusal refusal = CheckTiffCreation(OutputFormOf(options, WritesTiff(options)));
  if (refusal.reason.empty()) return {};
  const std::string co = SpelledOption("co", spelling), of = SpelledOption("of", spelling);
  std::string given;
  // The line names the one option GDAL refused, else every creation option given, joined by spaces
  // and each after the co spelling, else the format.
  if (!refusal.option.empty()) {
    given = co + " " + refusal.option;
  } else if (!options.creation_options.empty()) {
    for (const std::string& option : options.creation_options) {
      given += (given.empty() ? "" : " ") + co + " " + option;
    }
  } else {
    given = of + " " + options.format;
  }
  std::string line = given + ": " + refusal.reason;
  // When the other GeoTIFF format accepts the refused option, the line points to it: COG points to
  // GTiff, and any other format points to COG.
  if (refusal.other_format_knows) {
    line += options.format == "COG" ? " (it is one of a plain GeoTIFF's: " + of + " GTiff)"
                                    : " (it is one of a cloud-optimised GeoTIFF's: " + of + " COG)";
  }
  return line;
}

std::string CannotUse(const std::string& map, const std::string& why) {
  return "cannot use " + AbsolutePath(map) + ": " + why;
}

void NoteWhatOutputsLose(RunReport& report, const RenderOptions& options, const std::string& map,
                         const GeoProfile& profile) {
  // A note is needed only when the map has ground control points and its first output is not a
  // TIFF, which would keep them.
  if (profile.gcps.empty() || NamesTiff(OutputNames(options, map).front())) return;
  const size_t count = profile.gcps.size();
  ReportNote(report, AbsolutePath(map) + ": it is placed by " + std::to_string(count) +
                         " ground control point" + (count == 1 ? "" : "s") +
                         ", which a PNG cannot hold: its picture is placed nowhere (a GeoTIFF "
                         "output, .tif, keeps them)");
}

FieldRange LevelRange(FieldRange cells) {
  RangeForLevels(cells.low, cells.high);
  return cells;
}

FieldRange LevelRangeOf(const Grid& field, const std::vector<bool>& no_data) {
  return LevelRange(OutputRange(field, no_data));
}

std::string WriteMapOutput(const MapOutputs& map, RunReport& report, const OutputTarget& target,
                           const FieldRowsSource& given_rows, const FieldRange& cells,
                           int64_t passes, const RowsDone& rows_done,
                           const std::function<FieldRange()>& late_range) {
  const RenderOptions& options = map.options;
  const FieldRange range = LevelRange(cells);
  TextItems record = OutputRecord(options, map.facts, passes, map.size, range);
  FieldRowsSource rows = given_rows;
  if (late_range) {
    // The lambda captures `record` by reference and rebuilds it from the late range once the
    // writer calls it. The record that ReportWritten receives therefore carries that later range.
    rows.late_record = [&] {
      record = OutputRecord(options, map.facts, passes, map.size, LevelRange(late_range()));
      return record;
    };
  }
  OutputForm form = OutputFormOf(options, NamesTiff(target.named));
  // A picture's float TIFF keeps the plain strips it always had, unless creation options are
  // given, which go over the GeoTIFF's defaults as for every other output.
  form.plain_tiff =
      options.depth == "float" && !map.facts.elevation && options.creation_options.empty();
  const std::string error = WriteFieldRows(
      target, rows, form, range, map.profile, record, map.threads,
      [&](const OutputTarget& beside) { return IsAnInput(options, beside); }, rows_done);
  if (!error.empty()) return "cannot write " + AbsolutePath(target.named) + ": " + error;
  ReportWritten(report, RenderedOutput{map.map, target.named, record});
  return {};
}
