#include "field/transform_splat.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int kSide = 2 * kFieldSide;  // periodic grid: offsets −512…511 and targets −1…511
constexpr int kHalf = kSide / 2 + 1;   // columns of a real transform's spectrum
constexpr size_t kRealCells = size_t{kSide} * kSide;
constexpr size_t kSpectrumCells = size_t{kSide} * kHalf;

// A direct step (one kernel cell for one source) costs about this fraction of a whole transform
// pass, measured on the benchmark machine; below it the direct form is the cheaper one.
constexpr double kTransformPassInDirectSteps = 4e6;

// Round-off of the transforms relative to the ℓ2 norms of the two factors, with a wide margin
// over what the benchmark's random maps show (about 1e-16). A cell whose value stays below it
// received nothing: without the cut the transforms would leave ±1e-18 dust on cells that no
// source reaches. It is far below what the picture or the 1e-12 agreement can see.
constexpr double kNoiseFactor = 1e-13;

struct FftwFree {
  void operator()(void* pointer) const { fftw_free(pointer); }
};
template <typename T>
using FftwArray = std::unique_ptr<T[], FftwFree>;

template <typename T>
FftwArray<T> AllocateFftw(size_t count) {
  T* pointer = static_cast<T*>(fftw_malloc(sizeof(T) * count));
  if (!pointer) throw std::bad_alloc();
  return FftwArray<T>(pointer);
}

size_t Wrap(int64_t index) {
  return static_cast<size_t>((index + kSide) % kSide);
}

// Runs body(begin, middle, 0) here and body(middle, end, 1) on a second thread, where there is a
// second core; the two halves must not share what they write.
template <typename Body>
void InTwoHalves(int64_t begin, int64_t end, const Body& body) {
  const int64_t middle = begin + (end - begin) / 2;
  if (std::thread::hardware_concurrency() > 1) {
    try {
      std::thread second([&] { body(middle, end, 1); });
      body(begin, middle, 0);
      second.join();
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the second half runs here too.
    }
  }
  body(begin, middle, 0);
  body(middle, end, 1);
}

void StartFftwThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    fftw_init_threads();
    fftw_plan_with_nthreads(
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u)));
  });
}

}  // namespace

struct TransformSplatter {
  FftwArray<double> field;           // kernel offsets in, one pass's targets out
  FftwArray<fftw_complex> positive;  // transform of 1.5 · positive heights
  FftwArray<fftw_complex> negative;  // transform of |negative heights|
  FftwArray<fftw_complex> spectrum;  // the kernel's transform, then the pass's
  fftw_plan forward = nullptr, inverse = nullptr;
  std::vector<double> phase_re, phase_im;           // e^(2πi k / 1024), k < 2048: one cell's shift
  std::vector<double> column_factors, row_factors;  // the kernel, taken apart
  std::vector<int64_t> start_x, lean;               // where each kernel column runs
  int64_t sources = 0;                              // non-zero heights
  double positive_norm = 0.0, negative_norm = 0.0;
};

namespace {

void PlanTransforms(TransformSplatter& s, unsigned flags) {
  for (fftw_plan* plan : {&s.forward, &s.inverse}) {
    if (*plan) fftw_destroy_plan(*plan);
    *plan = nullptr;
  }
  s.forward = fftw_plan_dft_r2c_2d(kSide, kSide, s.field.get(), s.spectrum.get(), flags);
  s.inverse = fftw_plan_dft_c2r_2d(kSide, kSide, s.spectrum.get(), s.field.get(), flags);
}

}  // namespace

bool LoadTransformWisdom(const std::string& path) {
  StartFftwThreads();
  return fftw_import_wisdom_from_filename(path.c_str()) != 0;
}

std::string SaveTransformWisdom(const std::string& path) {
  StartFftwThreads();
  TransformSplatter s;
  s.field = AllocateFftw<double>(kRealCells);
  s.spectrum = AllocateFftw<fftw_complex>(kSpectrumCells);
  PlanTransforms(s, FFTW_MEASURE);
  const bool planned = s.forward && s.inverse;
  for (fftw_plan plan : {s.forward, s.inverse}) {
    if (plan) fftw_destroy_plan(plan);
  }
  if (!planned) return "the transforms cannot be planned";
  if (!fftw_export_wisdom_to_filename(path.c_str())) return "the file cannot be written";
  return {};
}

void TransformSplatterDeleter::operator()(TransformSplatter* splatter) const {
  if (splatter->forward) fftw_destroy_plan(splatter->forward);
  if (splatter->inverse) fftw_destroy_plan(splatter->inverse);
  delete splatter;
}

TransformSplatterPtr MakeTransformSplatter(const Grid& heights) {
  StartFftwThreads();
  TransformSplatterPtr splatter(new TransformSplatter);
  TransformSplatter& s = *splatter;
  s.field = AllocateFftw<double>(kRealCells);
  s.positive = AllocateFftw<fftw_complex>(kSpectrumCells);
  s.negative = AllocateFftw<fftw_complex>(kSpectrumCells);
  s.spectrum = AllocateFftw<fftw_complex>(kSpectrumCells);
  // Measured plans are a third faster than estimated ones but take seconds to find; the build
  // finds them once (LoadTransformWisdom). Without that wisdom the estimated plans, made at once,
  // serve.
  PlanTransforms(s, FFTW_MEASURE | FFTW_WISDOM_ONLY);
  if (!s.forward || !s.inverse) PlanTransforms(s, FFTW_ESTIMATE);
  if (!s.forward || !s.inverse) throw std::bad_alloc();
  for (int k = 0; k < 2 * kSide; ++k) {
    s.phase_re.push_back(std::cos(2.0 * M_PI * k / kSide));
    s.phase_im.push_back(std::sin(2.0 * M_PI * k / kSide));
  }

  for (int sign : {1, -1}) {
    std::memset(s.field.get(), 0, sizeof(double) * kRealCells);
    double squares = 0.0;
    for (int x = 0; x < kFieldSide; ++x) {
      for (int y = 0; y < kFieldSide; ++y) {
        const double v = heights.at(x, y);
        if (std::isnan(v) || v * sign <= 0.0) continue;
        const double weight = v > 0.0 ? kPositiveWeight * v : -v;
        s.field[size_t(x) * kSide + y] = weight;
        squares += weight * weight;
        ++s.sources;
      }
    }
    fftw_execute_dft_r2c(s.forward, s.field.get(), sign > 0 ? s.positive.get() : s.negative.get());
    (sign > 0 ? s.positive_norm : s.negative_norm) = std::sqrt(squares);
  }
  return splatter;
}

void SplatFieldByTransform(TransformSplatter& s, const KernelState& state, Grid& accumulator) {
  const double centre = state.kernel_centre_x;
  // With a centre off the whole numbers (every pass until the width passes 2^54), no offset is a
  // whole number: targets in (−1, 0) exist and fold onto 0, and the reflection of offset d is
  // −d − 1. With a whole centre there is no fold and the reflection is −d.
  const bool fold = centre != std::floor(centre);
  const int64_t shift = fold ? 1 : 0;
  // Offsets that can reach a target from some source, for either sign: 1024 of them per axis.
  const int64_t lowest = -kFieldSide + 1 - shift, highest = kFieldSide - 1 + 1 - shift;

  // The kernel is a product of a column factor and a row factor. Taking them apart costs a few
  // units in the last place against the direct form's single exponential, far below the
  // transforms' own round-off, and saves half a million exponentials a pass.
  const KernelSpan span = ReachableKernelCells(state);
  s.column_factors.resize(static_cast<size_t>(span.columns));
  s.row_factors.resize(static_cast<size_t>(span.rows));
  for (int64_t i = 0; i < span.columns; ++i) {
    const double a = (static_cast<double>(span.x0 + i) - centre) / centre;
    s.column_factors[i] = std::exp(-(a * a) * kFalloff) * state.kernel_amplitude;
  }
  for (int64_t ky = 0; ky < span.rows; ++ky) {
    const double b = static_cast<double>(ky) / state.kernel_height;
    s.row_factors[ky] = std::exp(-(b * b) * kFalloff);
  }

  // Along one kernel column both offsets grow by one per row: ⌊u + ky⌋ = ⌊u⌋ + ky and
  // ⌊ky − u⌋ = ⌊−u⌋ + ky (exact: every value here is a small multiple of the centre's last
  // place). Column i thus runs diagonally from (start_x[i], start_x[i] + lean[i]); start_x only
  // grows with i and lean only shrinks, so the columns that cross one row of the grid are a
  // contiguous range, found by bisection, and the grid is filled row by row, in cache order.
  const size_t columns = static_cast<size_t>(span.columns);
  s.start_x.resize(columns);
  s.lean.resize(columns);
  for (size_t i = 0; i < columns; ++i) {
    const double u = static_cast<double>(span.x0 + static_cast<int64_t>(i)) - centre;
    s.start_x[i] = static_cast<int64_t>(std::floor(u));
    s.lean[i] = static_cast<int64_t>(std::floor(-u)) - s.start_x[i];
  }
  double half_squares[2] = {0.0, 0.0};
  InTwoHalves(lowest, highest + 1, [&](int64_t begin, int64_t end, int half) {
    for (int64_t dx = begin; dx < end; ++dx) {
      double* row = s.field.get() + Wrap(dx) * kSide;
      std::memset(row, 0, sizeof(double) * kSide);
      if (columns == 0) continue;
      // Rows 0 … span.rows − 1 of the column: start_x[i] ∈ [dx − rows + 1, dx].
      const auto row_first =
          std::lower_bound(s.start_x.begin(), s.start_x.end(), dx - span.rows + 1);
      const auto row_end = std::upper_bound(s.start_x.begin(), s.start_x.end(), dx);
      // Offsets along y inside the range: lean[i] ∈ [lowest − dx, highest − dx], lean descending.
      const auto lean_first =
          std::lower_bound(s.lean.begin(), s.lean.end(), highest - dx, std::greater<int64_t>());
      const auto lean_end =
          std::upper_bound(s.lean.begin(), s.lean.end(), lowest - dx, std::greater<int64_t>());
      const size_t first = std::max(row_first - s.start_x.begin(), lean_first - s.lean.begin());
      const size_t last = std::min(row_end - s.start_x.begin(), lean_end - s.lean.begin());
      double squares = 0.0;
      for (size_t i = first; i < last; ++i) {
        const double k = s.column_factors[i] * s.row_factors[dx - s.start_x[i]];
        row[(dx + s.lean[i]) & (kSide - 1)] += k;
        squares += k * k;
      }
      half_squares[half] += squares;
    }
  });
  const double squares = half_squares[0] + half_squares[1];
  if (squares == 0.0) return;  // nothing of this kernel reaches the field

  fftw_execute(s.forward);
  // In real arithmetic: std::complex products go through a library call each, for the sake of
  // infinities that cannot occur here.
  double* spectrum = &s.spectrum[0][0];
  const double* positive = &s.positive[0][0];
  const double* negative = &s.negative[0][0];
  InTwoHalves(0, kSide, [&](int64_t begin, int64_t end, int) {
    for (int64_t i = begin; i < end; ++i) {
      for (int64_t j = 0; j < kHalf; ++j) {
        const size_t at = 2 * static_cast<size_t>(i * kHalf + j);
        const double kr = spectrum[at], ki = spectrum[at + 1];
        // The reflection's transform: the conjugate, shifted by one cell along both axes.
        double rr = kr, ri = -ki;
        if (fold) {
          const double pr = s.phase_re[i + j], pi = s.phase_im[i + j];
          rr = kr * pr + ki * pi;
          ri = kr * pi - ki * pr;
        }
        const double ar = positive[at], ai = positive[at + 1];
        const double br = negative[at], bi = negative[at + 1];
        spectrum[at] = (ar * kr - ai * ki) + (br * rr - bi * ri);
        spectrum[at + 1] = (ar * ki + ai * kr) + (br * ri + bi * rr);
      }
    }
  });
  fftw_execute(s.inverse);

  const double scale = 1.0 / static_cast<double>(kRealCells);
  const double noise = kNoiseFactor * (s.positive_norm + s.negative_norm) * std::sqrt(squares);
  // Each accumulator column takes target column x and, with the fold, −1 onto 0.
  InTwoHalves(0, kFieldSide, [&](int64_t begin, int64_t end, int) {
    for (int64_t x = begin; x < end; ++x) {
      double* out = &accumulator.at(x, 0);
      for (int64_t tx = (x == 0 && fold) ? -1 : x; tx <= x; ++tx) {
        const double* column = s.field.get() + Wrap(tx) * kSide;
        if (fold) {
          const double value = column[kSide - 1] * scale;
          if (value > noise) out[0] += value;
        }
        for (int64_t ty = 0; ty < kFieldSide; ++ty) {
          const double value = column[ty] * scale;
          if (value > noise) out[ty] += value;
        }
      }
    }
  });
}

int64_t CountSources(const Grid& heights) {
  int64_t sources = 0;
  for (double v : heights.cells) sources += v != 0.0 && !std::isnan(v);
  return sources;
}

SplatMethod ChooseSplatMethod(int64_t sources, const KernelSpan& span) {
  const double direct_steps = static_cast<double>(sources) * static_cast<double>(span.columns) *
                              static_cast<double>(span.rows);
  return direct_steps < kTransformPassInDirectSteps ? SplatMethod::kDirect
                                                    : SplatMethod::kTransform;
}

SplatMethod SplatFieldAuto(TransformSplatterPtr& splatter, const Grid& heights,
                           const KernelState& state, Grid& accumulator,
                           const ProgressOutput& progress) {
  const int64_t sources = splatter ? splatter->sources : CountSources(heights);
  const SplatMethod method = ChooseSplatMethod(sources, ReachableKernelCells(state));
  if (method == SplatMethod::kDirect) {
    SplatFieldWindow(heights, BuildKernelWindow(state), state, accumulator, progress);
  } else {
    if (!splatter) splatter = MakeTransformSplatter(heights);
    SplatFieldByTransform(*splatter, state, accumulator);
  }
  return method;
}
