// A whole pass as two convolutions, computed with FFTs: the fast form of SplatField.
//
// For a positive height, kernel cell (kx, ky) lands at the whole-cell offset
// (⌊u + ky⌋, ⌊ky − u⌋) from its source, u = kx − kernel_centre_x; for a negative height at the
// point reflection of that offset. (Every value involved is exact for the cells that can reach
// the field, so the offsets are those of the direct form.) Truncation toward zero sends a target
// at −1 to 0, so the targets −1…511 are computed and row and column −1 folded onto 0. A pass is
// then (1.5 · positive heights) ⊛ (offset kernel) + (|negative heights|) ⊛ (its reflection) on a
// 1024 × 1024 periodic grid, where no offset that matters wraps around.
//
// The transforms of the two height fields never change and are taken once. A pass costs one
// forward transform of the offset kernel, a pointwise product (the reflection's transform is the
// conjugate times a phase) and one inverse transform.
#pragma once

#include <memory>
#include <string>

#include "field/grid.h"
#include "field/plume.h"

struct TransformSplatter;  // FFTW plans and buffers, one set per run

struct TransformSplatterDeleter {
  void operator()(TransformSplatter* splatter) const;
};
using TransformSplatterPtr = std::unique_ptr<TransformSplatter, TransformSplatterDeleter>;

// Reads the plans that SaveTransformWisdom found; false when the file is missing or not wisdom
// for this machine's FFTW. Call before MakeTransformSplatter.
bool LoadTransformWisdom(const std::string& path);

// Finds the fastest plans by measuring (seconds) and writes them to `path`; returns an empty
// string on success, else the reason.
std::string SaveTransformWisdom(const std::string& path);

// Plans the transforms and takes those of the 512 × 512 heights. Throws std::bad_alloc when the
// buffers (about 35 MB) cannot be had.
TransformSplatterPtr MakeTransformSplatter(const Grid& heights);

// Adds one pass into the accumulator (kernel_centre_x must be set). Cells no source reaches stay
// exactly as they were, and no cell is made negative.
void SplatFieldByTransform(TransformSplatter& splatter, const KernelState& state,
                           Grid& accumulator);

enum class SplatMethod { kDirect, kTransform };

// Heights that add anything: the direct form's cost is this times the window's cells.
int64_t CountSources(const Grid& heights);

// The cheaper of the two for this window, by estimated cost.
SplatMethod ChooseSplatMethod(int64_t sources, const KernelSpan& span);

// Runs the pass (kernel_centre_x must be set) by the cheaper method. The transforms are planned and
// taken on the first pass that needs them, so start-up never waits for them. The direct form prints
// progress lines like SplatField. Throws std::bad_alloc, leaving the accumulator as it was, when
// the transforms' buffers cannot be had.
SplatMethod SplatFieldAuto(TransformSplatterPtr& splatter, const Grid& heights,
                           const KernelState& state, Grid& accumulator,
                           const ProgressOutput& progress = {});
