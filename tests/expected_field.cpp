/*
 * Runs the passes on one kernel state, centred before each pass and grown after it. Each pass
 * takes the direct sums when the field's cells times the reachable kernel cells stay under 3e7,
 * else the transform with truncating edges.
 */
#include "tests/expected_field.h"

#include "field/plume.h"
#include "field/transform_splat.h"

Grid ExpectedAccumulator(const Grid& heights, int passes) {
  const FieldSize size = SizeOf(heights);
  Grid accumulator = MakeGrid(size.width, size.height);
  HeightSpectraPtr spectra;
  KernelState state;
  for (int pass = 0; pass < passes; ++pass) {
    CentreKernel(state);
    const KernelSpan span = ReachableKernelCells(state, size);
    if (static_cast<double>(size.width * size.height) * static_cast<double>(span.columns) *
            static_cast<double>(span.rows) <
        3e7) {
      SplatFieldByDirectSums(heights, BuildReachableKernel(state, size), state, accumulator, {});
    } else {
      // The spectra are made only once, on the first pass that needs them, and kept for the later
      // ones.
      if (!spectra) spectra = MakeHeightSpectra(heights, 2);
      SplatFieldByTransform(*spectra, state, EdgeRule::kTruncate, accumulator);
    }
    GrowKernelState(state);
  }
  return accumulator;
}
