// A map's outputs, as both runs (one process, and many under MPI) write them: the form the options
// and the map give, the record of how each was made, the line that names what failed, and the
// run told of every output put in place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "outputs/field_outputs.h"
#include "outputs/output_file.h"
#include "render/map_heights.h"
#include "render/process_memory.h"
#include "render/render_options.h"
#include "render/run_report.h"

// What a map's outputs are made from besides the field's values.
struct MapOutputs {
  const RenderOptions& options;
  size_t map = 0;  // its number in the run
  const HeightsFacts& facts;
  const GeoProfile& profile;
  FieldSize size;
  int threads = 1;  // for GDAL's compression
};

// The range an output's levels are stretched over, from the range of the field's cells (0 and
// every cell that holds data, as OutputRange gives it, on one process or all): its ends as the
// levels take them (RangeForLevels). What the record says.
FieldRange LevelRange(FieldRange cells);

// The same of a whole field.
FieldRange LevelRangeOf(const Grid& field, const std::vector<bool>& no_data);

// Writes one output from the field's rows, `range` being its cells' (OutputRange); `passes` are
// those the field holds, `rows_done` hears of the rows written (and may stop the writing). A
// float GeoTIFF whose cells are computed as they are written takes its cells' range from
// `late_range` once its rows are in (its record's range). Returns the failure's line ("cannot
// write /out/a.png: ..."), or an empty string.
std::string WriteMapOutput(const MapOutputs& map, RunReport& report, const OutputTarget& target,
                           const FieldRowsSource& rows, const FieldRange& range, int64_t passes,
                           const RowsDone& rows_done,
                           const std::function<FieldRange()>& late_range = {});

// Tells the user, once for a map, what its outputs cannot carry of where it lies: a PNG holds
// a geotransform (in its world file) and a CRS, but not ground control points.
void NoteWhatOutputsLose(RunReport& report, const RenderOptions& options, const std::string& map,
                         const GeoProfile& profile);

// What a map's run needs beside its field.
MapNeeds NeedsOfMap(const RenderOptions& options, const OpenedMap& map, FieldSize size);

// The form of a run's outputs, a GeoTIFF or a PNG.
OutputForm OutputFormOf(const RenderOptions& options, bool tiff);

// What GDAL refuses of the run's GeoTIFF creation options (--co, --of), checked before any work:
// the line that names the option and GDAL's reason, or empty.
std::string CheckOutputCreation(const RenderOptions& options,
                                OptionSpelling spelling = OptionSpelling::kCommandLine);

// "cannot use /maps/a.png: why".
std::string CannotUse(const std::string& map, const std::string& why);
