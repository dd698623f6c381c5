#include "render/map_outputs.h"

#include "maps/load_map.h"
#include "render/render_jobs.h"
#include "render/render_record.h"

std::string CannotUse(const std::string& map, const std::string& why) {
  return "cannot use " + AbsolutePath(map) + ": " + why;
}

void NoteWhatOutputsLose(RunReport& report, const RenderOptions& options, const std::string& map,
                         const GeoProfile& profile) {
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
                           const FieldRowsSource& rows, const FieldRange& cells, int64_t passes,
                           const RowsDone& rows_done) {
  const RenderOptions& options = map.options;
  const FieldRange range = LevelRange(cells);
  const TextItems record = OutputRecord(options, map.facts, passes, map.size, range);
  OutputForm form;
  form.depth = options.depth;
  form.colour = options.colour;
  form.tiff = NamesTiff(target.named);
  // A picture's float TIFF keeps the plain strips it always had.
  form.plain_tiff = options.depth == "float" && !map.facts.elevation;
  const std::string error = WriteFieldRows(
      target, rows, form, range, map.profile, record, map.threads,
      [&](const OutputTarget& beside) { return IsAnInput(options, beside); }, rows_done);
  if (!error.empty()) return "cannot write " + AbsolutePath(target.named) + ": " + error;
  ReportWritten(report, RenderedOutput{map.map, target.named, record});
  return {};
}
