// Between the field's grids and the pictures the programs load and show: the heights from a map's
// blue channel, a grid as grey levels, and the kernel as the window shows it.
#pragma once

#include <memory>

#include "field/grid.h"
#include "field/plume.h"
#include "maps/image.h"

// Blue channel of frame 0 over grid.width × grid.height of the image from its top row and
// column `first_column`, as k / 255 for blue level k. The image must be at least that large.
void GridFromImage(Image& image, Grid& grid, int64_t first_column = 0);

// The grey picture of reshaped heights: each cell the grey level whose reshaped height it is
// (the level a picture's blue channel would need to give it, to the nearest level), so that a
// raster's elevations look as a picture of the same heights would. Cells without data (NaN) are
// transparent, as a picture's masked pixels are.
std::unique_ptr<Image> HeightsPicture(const Grid& heights);

// Writes every element as an opaque grey pixel; with `normalise` the range (which always holds 0)
// is stretched to 0…255.
void GridToImage(const Grid& grid, Image& image, bool normalise);

// The part of the kernel the window can show (its top-left 512 × 512 at most), normalised as the
// whole kernel would be: by its largest value, which lies in row 0 at the column nearest
// kernel_centre_x. Needs kernel_centre_x set.
std::unique_ptr<Image> MakeKernelImage(const KernelState& state);
