// What every output of the renderer says about how it was made, as name/value pairs (a PNG's
// text chunks, a GeoTIFF's metadata): enough to tell what a file found on a disk is, and to turn
// a picture's levels back into field values (value = low + level / top · (high − low), top being
// 255 or 65535). Made here alone, so that every output says the same. Every name but `software`
// starts with "plumefield_": readers of PNG text take some plain names for settings of their own
// (ImageMagick reads "depth" as the picture's bit depth and refuses one of "colour").
#pragma once

#include <cstdint>

#include "field/plume.h"
#include "outputs/field_outputs.h"
#include "outputs/picture_file.h"
#include "render/map_heights.h"
#include "render/render_options.h"

// `passes` are those the field holds: passes past the last whose kernel reaches the field add
// nothing and are not counted.
TextItems OutputRecord(const RenderOptions& options, const HeightsFacts& heights, int64_t passes,
                       FieldSize size, const FieldRange& range);
