// The direct sums of a pass exactly as the rules state them, over the whole kernel: the reference
// the program's own forms (the direct sums over the reachable kernel, one pass by transforms, many
// passes summed) are tested against. Far too slow for the programs past the first passes.
#pragma once

#include <cstdint>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"

// Sets kernel_centre_x and fills the Int(kernel_width) × Int(kernel_height) kernel grid.
void BuildPlumeKernel(KernelState& state, Grid& kernel);

// Adds the kernel, turned by 45 degrees and weighted by v, from source cell (px, py): every
// kernel cell, each target truncated toward zero (or, with EdgeRule::kDrop, toward −∞) and
// dropped outside the accumulator.
void SplatPoint(Grid& accumulator, const Grid& kernel, const KernelState& state, int64_t px,
                int64_t py, double v, EdgeRule edges = EdgeRule::kTruncate);

// One whole pass: SplatPoint for every source cell, rows outer, columns inner.
void SplatField(const Grid& heights, const Grid& kernel, const KernelState& state,
                Grid& accumulator, EdgeRule edges = EdgeRule::kTruncate);

// The accumulator after passes 0 … passes − 1, each sum carried with its rounding error
// (Neumaier's compensation) and rounded once at the end: the exact sums to within an ulp,
// against which the program's own sums' rounding shows. Only the kernel cells that can reach the
// field are visited, and of those only the ones whose target lies inside it, so thin fields of
// thousands of cells stay quick.
Grid CompensatedPasses(const Grid& heights, int passes, EdgeRule edges = EdgeRule::kTruncate);

// The field of a wind as the rule of directions states it, written apart from the program's own
// offsets: for each bearing β (degrees clockwise from north, y down), the long axis e = (a, b),
// exact on the multiples of 45° and √2·(cos t, sin t), t = (β − 90)·π/180, elsewhere; kernel cell
// (kx, ky), u = kx − kernel_centre_x, of a source (px, py) of sign s lands at
// (px + ⌊(u·b + ky·a)·s⌋, py + ⌊(ky·b − u·a)·s⌋), index −1 onto 0 under truncation where the
// offset is not whole. Every kernel cell of passes 0 … passes − 1, in plain double sums; the
// directions' fields are then Σ w_i F_i / Σ w_i.
Grid DirectedPasses(const Grid& heights, int passes, const std::vector<double>& bearings,
                    const std::vector<double>& weights, EdgeRule edges = EdgeRule::kTruncate);
