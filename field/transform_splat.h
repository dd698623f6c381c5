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

// The periodic grid of a field's transforms, of lengths FFTW is fast at (even products of 2, 3,
// 5 and 7). The targets −1 … W − 1 of sources 0 … W − 1 whose kernels land at offsets
// lowest … highest along x (the same along y) take no wrapped-around value where the period is
// at least W + highest + 1, W − lowest and highest − lowest + 1.
struct TransformShape {
  FieldSize field;
  int64_t period_x = 0, period_y = 0;
};

// The grid that serves every pass whatever its reach: at least twice the field along each axis,
// so that the 2W (2H) offsets that can reach a target never wrap onto one another.
TransformShape TransformShapeFor(FieldSize field);

// The offsets, whole cells, at which the reachable kernel cells of passes land from their source
// (KernelCellOffset floored), for either sign and every direction given; within those that can
// reach a target of the field at all. Empty (lowest above highest) where no pass reaches it.
struct PassReach {
  int64_t lowest_x = 1, highest_x = 0, lowest_y = 1, highest_y = 0;
  bool empty() const { return lowest_x > highest_x; }
};
PassReach PassReachOf(FieldSize field, const std::vector<KernelState>& states,
                      const std::vector<Direction>& directions = {kTowardLowerRight});

// The offsets at which one pass's kernel cells land in one direction, for either sign (as
// PassReachOf, for that pass and direction alone).
PassReach KernelReachOf(FieldSize field, const KernelState& state, const Direction& direction);

// What one axis of a periodic grid holds: sources first_source … last_source whose kernels land
// at offsets lowest … highest, and the targets first_target … last_target whose values are kept
// (−1: the row or column that folds onto 0). The rest of the grid's targets are thrown away.
struct AxisSpan {
  int64_t first_source = 0, last_source = 0;
  int64_t first_target = 0, last_target = 0;
  int64_t lowest = 0, highest = 0;
};

// The least period along an axis at which no kept target takes a wrapped-around value: a source
// s adds to target s + d, which the grid holds at (s + d) mod P, so a kept target t takes what
// belongs to t ± P unless t + P lies beyond the last target any source reaches (last_source +
// highest) and t − P before the first (first_source + lowest); and the kernel's own rows, one
// offset each, need P ≥ highest − lowest + 1. The offsets are taken one cell beyond the reach on
// either side: below it, the reflection of the kernel's spectrum puts a cell on a whole number one
// further before moving it (the two cancel but for round-off); above it, the cell the whole
// field's grids have always kept to spare.
int64_t LeastPeriod(const AxisSpan& span);

// The grid that serves these passes (kernel_centre_x set) in these directions: the smallest
// that holds the field, its row and column −1 and the passes' reach (LeastPeriod), never more
// than TransformShapeFor(field). Its values are those of the larger grid but for round-off.
TransformShape TransformShapeFor(FieldSize field, const std::vector<KernelState>& states,
                                 const std::vector<Direction>& directions = {kTowardLowerRight});

// The grid of passes 0 … count − 1 of a field in a wind (those that reach it: PassStates, in
// every direction of the wind): the largest a run of them takes, whatever form each pass takes.
TransformShape TransformShapeForPasses(FieldSize field, int64_t count, const Wind& wind = {});

// The smallest even 2^a·3^b·5^c·7^d that is at least n.
int64_t SmoothLengthAtLeast(int64_t n);

// Bytes of one transform buffer of this shape (real cells padded for an in-place transform).
int64_t TransformBufferBytes(const TransformShape& shape, Precision precision = Precision::kDouble);

// Threads FFTW and the pointwise loops use when one field has the machine to itself: one a core
// this process may run on, at most 8.
int DefaultTransformThreads();

// Reads the plans that SaveTransformWisdom found; false when the file is missing or not wisdom
// for this machine's FFTW. Call before any transform is planned. Each precision has its own
// plans and its own file.
bool LoadTransformWisdom(const std::string& path, Precision precision = Precision::kDouble);

// How the plans of a size are made that the build did not measure, for the whole process:
// measured the first time a size is met (within a budget of time, FFTW_MEASURE), or estimated
// (FFTW_ESTIMATE), as they are by default. Estimated plans are those of the build's wisdom and
// FFTW's estimate alone, whatever else was read or measured, so that a field comes out the same
// every run; measured ones are kept as wisdom for the next process (AddTransformWisdom).
enum class Planning { kEstimate, kMeasure };
void SetTransformPlanning(Planning planning);
Planning TransformPlanning();

// How many plans (a shape's forward and inverse, at a thread count, in a precision) this process
// has measured: none where the wisdom held them.
int64_t TransformPlansMeasured();

// FFTW's wisdom as text: all it holds in a precision (the build's, what was added, what was
// measured), and more of it added. AddTransformWisdom takes the whole text or, where any of it is
// not this FFTW's wisdom (damaged, another version or precision), none of it, and returns false.
std::string TransformWisdom(Precision precision = Precision::kDouble);
bool AddTransformWisdom(const std::string& text, Precision precision = Precision::kDouble);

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
// the heights, on a grid of `shape` (whose field is the heights' size): the passes it serves must
// be within its reach. Throws std::bad_alloc when the buffers (three of TransformBufferBytes)
// cannot be had.
// `least_norms`: GridShare's (transform_passes.h), for a block of a larger field.
HeightSpectraPtr MakeHeightSpectra(const Grid& heights, const TransformShape& shape, int threads,
                                   Precision precision = Precision::kDouble,
                                   double least_norms = 0.0);
inline HeightSpectraPtr MakeHeightSpectra(const Grid& heights, int threads,
                                          Precision precision = Precision::kDouble) {
  return MakeHeightSpectra(heights, TransformShapeFor(SizeOf(heights)), threads, precision);
}

// The grid the heights' transforms were taken on.
TransformShape HeightSpectraShape(const HeightSpectra& spectra);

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
// `precision`, on the grid `shape` (TransformShapeFor(field, states), or a block's), which sum_of's
// sums must share; `least_norms` as MakeHeightSpectra's.
void AddSummedPasses(const TransformShape& shape, const std::vector<KernelState>& states,
                     const Grid& heights, EdgeRule edges, const Wind& wind, Grid& accumulator,
                     int threads, Precision precision, const KernelSumSource& sum_of,
                     const std::function<void(bool whole, bool changed)>& group_done,
                     const std::function<void()>& step, double least_norms = 0.0);
