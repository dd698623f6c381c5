// A pass as two convolutions, computed with FFTs: the fast form of the direct sums, for a field of
// any size W × H.
//
// For a positive height, kernel cell (kx, ky) lands at the whole-cell offset
// (⌊u + ky⌋, ⌊ky − u⌋) from its source, u = kx − kernel_centre_x; for a negative height at the
// point reflection of that offset. (Every value involved is exact for the cells that can reach
// the field, so the offsets are those of the direct form.) Truncation toward zero sends a target
// in (−1, 0) to 0, so the targets −1…W−1 and −1…H−1 are computed and row and column −1 folded onto
// 0 (EdgeRule::kTruncate, the window's rule) or dropped (EdgeRule::kDrop).
// A pass is then (1.5 · positive heights) ⊛ (offset kernel) + (|negative heights|) ⊛ (its
// reflection) on a periodic grid at least 2W × 2H, where no offset that matters wraps around.
//
// Two ways to run passes:
//  - One pass at a time (the window, and a picture after every pass): the transforms of the two
//    height fields are taken once (HeightSpectra); a pass costs one forward transform of its
//    offset kernel, a pointwise product and one inverse transform.
//  - Many passes whose sum alone is wanted (the renderer): convolution is linear, so the offset
//    kernels of all those passes are added up on the grid and transformed once (KernelSum); the
//    heights then meet that one spectrum, whatever the number of passes. A batch of maps of one
//    size shares the sum.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"

// The arithmetic of the transforms and their buffers: 64-bit, or 32-bit for half their memory
// and time (FFTW's single-precision plans). The heights and the accumulator stay 64-bit either
// way, and so does every kernel value until it is stored in a transform's buffer.
enum class Precision { kDouble, kSingle };

// The periodic grid of a field's transforms: at least twice the field along each axis, so that
// the 2W (2H) offsets that can reach a target never wrap onto one another, and of a length FFTW
// is fast at (an even product of 2, 3, 5 and 7).
struct TransformShape {
  FieldSize field;
  int64_t period_x = 0, period_y = 0;
};
TransformShape TransformShapeFor(FieldSize field);

// The smallest even 2^a·3^b·5^c·7^d that is at least n.
int64_t SmoothLengthAtLeast(int64_t n);

// Bytes of one transform buffer of this shape (real cells padded for an in-place transform).
int64_t TransformBufferBytes(const TransformShape& shape, Precision precision = Precision::kDouble);

// Threads FFTW and the pointwise loops use when one field has the machine to itself.
int DefaultTransformThreads();

// Reads the plans that SaveTransformWisdom found; false when the file is missing or not wisdom
// for this machine's FFTW. Call before any transform is planned. Each precision has its own
// plans and its own file.
bool LoadTransformWisdom(const std::string& path, Precision precision = Precision::kDouble);

// Finds the fastest plans for these shapes and thread counts by measuring (seconds each) and
// writes them to `path`; returns an empty string on success, else the reason.
std::string SaveTransformWisdom(const std::string& path, const std::vector<TransformShape>& shapes,
                                const std::vector<int>& thread_counts,
                                Precision precision = Precision::kDouble);

// One forward and one inverse transform of the shape's buffer, with the plans and threads the
// passes use: the least a transform pass can cost. For benchmarks and the build's measurements.
struct TransformFloor;
struct TransformFloorDeleter {
  void operator()(TransformFloor* floor) const;
};
std::unique_ptr<TransformFloor, TransformFloorDeleter> MakeTransformFloor(
    const TransformShape& shape, int threads, Precision precision = Precision::kDouble);
void RunTransformFloor(TransformFloor& floor);

// ---- One pass at a time ----------------------------------------------------------------------

// The heights' transforms and the buffer a pass works in, for one field. Made from the heights
// it serves and owned next to them (PlumeField), so the two cannot be paired wrongly.
struct HeightSpectra;
struct HeightSpectraDeleter {
  void operator()(HeightSpectra* spectra) const;
};
using HeightSpectraPtr = std::unique_ptr<HeightSpectra, HeightSpectraDeleter>;

// Plans the transforms (once per shape, thread count and precision in a run) and takes those of
// the heights. Throws std::bad_alloc when the buffers (three of TransformBufferBytes) cannot be
// had.
HeightSpectraPtr MakeHeightSpectra(const Grid& heights, int threads,
                                   Precision precision = Precision::kDouble);

// Adds one pass into the accumulator, which has the heights' extents (kernel_centre_x must be
// set). Cells no source reaches stay exactly as they were, and no cell is made negative. Returns
// whether any cell changed.
bool SplatFieldByTransform(HeightSpectra& spectra, const KernelState& state, EdgeRule edges,
                           Grid& accumulator, const Wind& wind = {});

// ---- Many passes summed ----------------------------------------------------------------------

// The transform of the offset kernels of several passes added together, for one shape. Passes
// whose kernel_centre_x is a whole number (the 66th to the 79th) reflect differently from the
// others and have no targets between cells: they are summed among themselves.
struct KernelSum;
using KernelSumPtr = std::shared_ptr<const KernelSum>;

bool CanSumTogether(const KernelState& a, const KernelState& b);

// `states` are the passes' kernel states with kernel_centre_x set, all of which can be summed
// together. Throws std::bad_alloc when the buffer (one of TransformBufferBytes) cannot be had.
// `wind` is the part of a run's wind these passes are summed for (every direction of it, except
// at a whole centre, where the diagonals are summed apart from the others).
KernelSumPtr SumKernelTransforms(const TransformShape& shape,
                                 const std::vector<KernelState>& states, int threads,
                                 Precision precision = Precision::kDouble, const Wind& wind = {});

// Adds the summed passes into the accumulator: the heights meet the summed kernel in two forward
// and two inverse transforms, through one more buffer, in the sum's precision, and the two signs'
// targets are added up (a grid of the field's cells in that precision) before the round-off is
// cut. The heights and the accumulator have the shape's field size. Same guarantees as
// SplatFieldByTransform. Throws std::bad_alloc.
bool AddKernelSum(const KernelSum& sum, const Grid& heights, EdgeRule edges, Grid& accumulator,
                  int threads);

// Where the summed kernels of a group of passes come from (SumKernelTransforms, or a cache of its
// sums shared by the maps of a batch).
using KernelSumSource =
    std::function<KernelSumPtr(const std::vector<KernelState>& group, const Wind& part)>;

// Summed passes group by group, as AddKernelSum adds them: those off the whole numbers, then those
// with a whole centre where they can change a cell (they mostly cannot, and are not run).
// group_done(whole, changed) follows each group, step() the summing of its kernels and their
// meeting with the heights (or its skipping); either may throw to stop the run. The sums are of
// `precision`.
void AddSummedPasses(const std::vector<KernelState>& states, const Grid& heights, EdgeRule edges,
                     const Wind& wind, Grid& accumulator, int threads, Precision precision,
                     const KernelSumSource& sum_of,
                     const std::function<void(bool whole, bool changed)>& group_done,
                     const std::function<void()>& step);
