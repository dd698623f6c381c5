#include "render/map_outputs.h"

#include "maps/load_map.h"
#include "render/render_jobs.h"
#include "render/render_record.h"

std::string CannotUse(const std::string& map, const std::string& why) {
  return "cannot use " + AbsolutePath(map) + ": " + why;
}

std::string WriteMapOutput(const MapOutputs& map, RunReport& report, const OutputTarget& target,
                           const FieldRowsSource& rows, const FieldRange& range, int64_t passes,
                           const RowsDone& rows_done) {
  const RenderOptions& options = map.options;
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
