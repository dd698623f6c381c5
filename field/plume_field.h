// A field and its passes: the heights, the accumulator, and the choice between the direct sums
// and the transforms, made pass by pass from what each costs on this machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "field/transform_splat.h"

// What the two forms cost here, in seconds, measured by the build (plumefield-plan) on the
// window's 512 × 512 field; other sizes scale from them. The defaults serve where the build's
// figures are missing.
struct SplatCosts {
  double direct_step = 3e-9;             // one kernel cell for one source, on the window's field
  double direct_step_large = 1.2e-8;     // the same on a field of 2048², far beyond the caches
  double transform = 3.5e-3;             // one real transform of 1024 × 1024, default threads
  double transform_one_thread = 6.0e-3;  // the same on one thread
  double transform_single = 1.8e-3;      // the same in single precision, default threads
  double pass_overhead = 1.5e-3;         // clearing, product and read-out of a pass, 1024 × 1024
  double kernel_cell = 2e-9;             // adding one kernel cell onto the grid
};

// Reads the figures plumefield-plan wrote; the defaults where the file is missing or unreadable.
SplatCosts LoadSplatCosts(const std::string& path);
// Empty on success, else the reason.
std::string SaveSplatCosts(const std::string& path, const SplatCosts& costs);

enum class SplatMethod {
  kDirect,     // the direct sums over the reachable kernel cells
  kTransform,  // one pass by transforms
  kSummed,     // added into one transform with the run's other summed passes
};

// Heights, accumulator and the heights' transforms, kept together so that transforms are never
// used with heights they were not taken from.
struct PlumeField {
  Grid heights;         // reshaped heights, W × H
  Grid accumulator;     // the sum of every pass so far, W × H
  int64_t sources = 0;  // heights that add anything
  int threads = 1;      // for the transforms and the loops around them
  EdgeRule edges = EdgeRule::kTruncate;
  Wind wind;  // the directions of the field, in the grid's axes (135° unless given)
  Precision precision = Precision::kDouble;
  SplatCosts costs;
  HeightSpectraPtr spectra;  // taken by the first transform pass, or by PrepareTransforms
  HeightScale scale;         // of the heights, as MakePlumeField found it
  // The passes run one at a time by transforms are within the reach of these (kernel_centre_x
  // set), whose grid the heights' spectra are taken on; empty: any pass at all (the grid of
  // twice the field).
  std::vector<KernelState> served;
  // The least norms the round-off cut of its transforms is measured against (GridShare's): a
  // block of a larger field takes that field's (HeightNorms), so that its exact zeros and its
  // values are the whole field's. 0: its own.
  double least_norms = 0.0;
  // The periods of every grid of its passes where the caller fixes them: a block of a larger
  // field runs on the grid its window needs (BlockPlan), which holds its window and no reach
  // beyond it. 0: the grid of the passes' reach.
  int64_t period_x = 0, period_y = 0;
};

// The ℓ2 norms of the heights' weights of each sign, added, as the round-off cut of a pass by
// transforms measures them (unscaled).
double HeightNorms(const Grid& heights);

// The grid of the field's passes run one at a time by transforms (PlumeField::served).
TransformShape OnePassShape(const PlumeField& field);

// The grid of these passes of the field: the periods it is given, else their reach.
TransformShape PassesShape(const PlumeField& field, const std::vector<KernelState>& states);

// Heights that add anything (not 0, not NaN).
int64_t CountSources(const Grid& heights);

// What the heights weigh together: 1.5·v for land, |v| for sea.
double SumOfWeights(const Grid& heights);

// Whether these passes can change no cell of a field whose heights weigh `weights` together and
// whose least cell holds `least` (passes far down, whose amplitude is below 2^-54 of every cell).
bool PassesCannotChangeAnyCell(const std::vector<KernelState>& states, double weights,
                               double least);

PlumeField MakePlumeField(Grid heights, const SplatCosts& costs,
                          int threads = DefaultTransformThreads(), Wind wind = {});

// Turns the field to another wind and clears its accumulator, so that its passes run again from
// the first for the new directions; the heights' transforms stay (they do not depend on it).
inline void TurnPlumeField(PlumeField& field, Wind wind) {
  field.wind = std::move(wind);
  std::fill(field.accumulator.cells.begin(), field.accumulator.cells.end(), 0.0);
}

// Takes the heights' transforms now, so that no pass waits for them. Throws std::bad_alloc.
void PrepareTransforms(PlumeField& field);

// Seconds the direct sums of this pass would take, and a transform pass.
double DirectSeconds(const PlumeField& field, const KernelState& state);
double TransformPassSeconds(const PlumeField& field, const KernelState& state);

// The form a pass took, and whether it changed any cell of the accumulator.
struct PassOutcome {
  SplatMethod method = SplatMethod::kDirect;
  bool changed = false;
};

// Runs one pass (kernel_centre_x set) by the cheaper form and adds it into the accumulator. The
// direct form reports its progress through `progress`. Throws std::bad_alloc, leaving the
// accumulator as it was, when the transforms' buffers cannot be had.
PassOutcome SplatFieldAuto(PlumeField& field, const KernelState& state,
                           const ProgressOutput& progress = {});

// Kernel states of passes 0 … count − 1, centred. It stops early at the first pass whose kernel
// no longer reaches the field: the kernel only widens, so no later pass adds anything either.
std::vector<KernelState> PassStates(FieldSize size, int64_t count, const Wind& wind = {});

// How many of passes 0 … count − 1 can reach any field at all: past the 79th the kernel's centre
// leaves the 64-bit column numbers, and what it would add is below 1e-44 of the first pass.
int64_t PassesThatCanRun(int64_t count);

// The form of each pass when only the sum of them all is wanted: summed where the one shared
// transform of the summed passes costs less than their direct sums, else the cheaper of the
// direct sums and a transform pass.
std::vector<SplatMethod> ChooseSummedMethods(const PlumeField& field,
                                             const std::vector<KernelState>& states);

// The summed passes' kernel transform, made once for a field size and a set of passes and shared
// by every map of that size (a batch asks for it from several threads).
struct KernelSumCache;  // defined in plume_field.cpp
struct KernelSumCacheDeleter {
  void operator()(KernelSumCache* cache) const;
};
std::unique_ptr<KernelSumCache, KernelSumCacheDeleter> MakeKernelSumCache();

// Runs the passes with the given forms and adds them all into the accumulator; `pass_done(i,
// changed)` is called as pass i is done (summed passes all at once, at the end, with whether
// their sum changed anything), `between_steps` after every pass run on its own and between the
// summed passes' kernel and their meeting with the heights (it may throw to stop the run). Throws
// std::bad_alloc.
void RunPasses(PlumeField& field, const std::vector<KernelState>& states,
               const std::vector<SplatMethod>& methods, KernelSumCache* cache,
               const std::function<void(size_t pass, bool changed)>& pass_done = {},
               const std::function<void()>& between_steps = {});

// What a caller hears of a run of passes, and how it stops one.
struct PassObserver {
  // After every pass run on its own (all of them with `each`): the pass, and whether it changed
  // any cell of the accumulator.
  std::function<void(int64_t pass, bool changed)> pass_done;
  // Between the steps of the run (a pass, a transform of the summed passes), and between the
  // transforms and kernel fills within a step at the share it began with: the share of the run's
  // work done so far, 0 to 1. Returning false stops the run there with RunStopped.
  std::function<bool(double done)> step;
};

// Thrown when PassObserver::step asks a run to stop; the accumulator holds what was done.
struct RunStopped : std::exception {
  const char* what() const noexcept override { return "the run was stopped"; }
};

// Between the transforms and the kernel fills of the passes, where a run can stop although none
// of its steps has ended (one step of a large field's summed passes takes seconds): the check set
// by the thread that runs the passes, for as long as the scope lives. It may throw RunStopped.
// Under MPI every process reaches the same checkpoints in the same order, so a check may agree
// with the other processes.
class PassCheckScope {
 public:
  explicit PassCheckScope(std::function<void()> check);
  ~PassCheckScope();
  PassCheckScope(const PassCheckScope&) = delete;
  PassCheckScope& operator=(const PassCheckScope&) = delete;

 private:
  std::function<void()> check_;
  const std::function<void()>* outer_;
};

// Runs this thread's check, where one is set.
void CheckBetweenTransforms();

// Thrown when the field of the heights cannot be represented: a cell's sum passes the largest
// double (heights near it). The accumulator holds what was done, infinite cells among it.
struct FieldOutOfRange : std::exception {
  const char* what() const noexcept override {
    return "the field of these heights passes the largest double: it cannot be represented";
  }
};

// Passes 0 … count − 1 into the accumulator, as the programs run them: with `each`, one at a time
// by the cheaper form of each, so that every pass's accumulator can be taken in pass_done;
// otherwise by the cheapest mix of direct, transform and summed passes for their sum alone, the
// summed kernels shared through `cache` (may be null). Passes whose kernel no longer reaches the
// field are not run. Returns how many passes ran. Heights of any finite size give their field
// (HeightScale) or, where it passes the largest double, FieldOutOfRange after the last pass.
// Throws std::bad_alloc and RunStopped.
int64_t RunFieldPasses(PlumeField& field, int64_t count, bool each, KernelSumCache* cache,
                       const PassObserver& observer = {});
