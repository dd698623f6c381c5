#include "field/transform_splat.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr int kSide = 2 * kFieldSide;  // periodic grid: offsets −512…511 and targets −1…511
constexpr int kHalf = kSide / 2 + 1;   // columns of a real transform's spectrum
constexpr size_t kRealCells = size_t{kSide} * kSide;
constexpr size_t kSpectrumCells = size_t{kSide} * kHalf;

// A direct step (one kernel cell for one source) costs about this fraction of a whole transform
// pass, measured on the benchmark machine; below it the direct form is the cheaper one.
constexpr double kTransformPassInDirectSteps = 1.2e7;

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
  std::vector<std::complex<double>> phase;          // e^(2πi k / 1024): a shift by one cell
  std::vector<double> column_factors, row_factors;  // the kernel, taken apart
  int64_t sources = 0;                              // non-zero heights
  double positive_norm = 0.0, negative_norm = 0.0;
};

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
  // Estimated plans cost nothing to make; measured ones would delay the first frame by seconds
  // for a gain of a few milliseconds a pass.
  s.forward = fftw_plan_dft_r2c_2d(kSide, kSide, s.field.get(), s.spectrum.get(), FFTW_ESTIMATE);
  s.inverse = fftw_plan_dft_c2r_2d(kSide, kSide, s.spectrum.get(), s.field.get(), FFTW_ESTIMATE);
  if (!s.forward || !s.inverse) throw std::bad_alloc();
  s.phase.resize(kSide);
  for (int k = 0; k < kSide; ++k) s.phase[k] = std::polar(1.0, 2.0 * M_PI * k / kSide);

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

  std::memset(s.field.get(), 0, sizeof(double) * kRealCells);
  double squares = 0.0;
  for (int64_t i = 0; i < span.columns; ++i) {
    const double u = static_cast<double>(span.x0 + i) - centre;
    for (int64_t ky = 0; ky < span.rows; ++ky) {
      const double dx = std::floor(u + static_cast<double>(ky));
      const double dy = std::floor(static_cast<double>(ky) - u);
      if (dx < lowest || dx > highest || dy < lowest || dy > highest) continue;
      const double k = s.column_factors[i] * s.row_factors[ky];
      s.field[Wrap(static_cast<int64_t>(dx)) * kSide + Wrap(static_cast<int64_t>(dy))] += k;
      squares += k * k;
    }
  }
  if (squares == 0.0) return;  // nothing of this kernel reaches the field

  fftw_execute(s.forward);
  auto* spectrum = reinterpret_cast<std::complex<double>*>(s.spectrum.get());
  const auto* positive = reinterpret_cast<const std::complex<double>*>(s.positive.get());
  const auto* negative = reinterpret_cast<const std::complex<double>*>(s.negative.get());
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kHalf; ++j) {
      const size_t at = size_t(i) * kHalf + j;
      const std::complex<double> kernel = spectrum[at];
      std::complex<double> reflected = std::conj(kernel);
      if (fold) reflected *= s.phase[i] * s.phase[j];
      spectrum[at] = positive[at] * kernel + negative[at] * reflected;
    }
  }
  fftw_execute(s.inverse);

  const double scale = 1.0 / static_cast<double>(kRealCells);
  const double noise = kNoiseFactor * (s.positive_norm + s.negative_norm) * std::sqrt(squares);
  for (int64_t tx = fold ? -1 : 0; tx < kFieldSide; ++tx) {
    const double* column = s.field.get() + Wrap(tx) * kSide;
    for (int64_t ty = fold ? -1 : 0; ty < kFieldSide; ++ty) {
      const double value = column[Wrap(ty)] * scale;
      if (value > noise)
        accumulator.at(std::max<int64_t>(tx, 0), std::max<int64_t>(ty, 0)) += value;
    }
  }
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
