#include "field/distributed_field.h"

#include <fftw3-mpi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

#include "field/transform_grid.h"

using namespace transform_grid;

namespace {

// ---- FFTW's MPI transforms in either precision -----------------------------------------------

template <typename Real>
struct MpiFftwOf;

template <>
struct MpiFftwOf<double> {
  using Plan = fftw_plan;
  using Complex = fftw_complex;
  static MPI_Datatype Type() { return MPI_DOUBLE; }
  static void Init() { fftw_mpi_init(); }
  static ptrdiff_t LocalSize(ptrdiff_t n0, ptrdiff_t n1, MPI_Comm comm, ptrdiff_t* local_n0,
                             ptrdiff_t* local_0_start, ptrdiff_t* local_n1,
                             ptrdiff_t* local_1_start) {
    return fftw_mpi_local_size_2d_transposed(n0, n1, comm, local_n0, local_0_start, local_n1,
                                             local_1_start);
  }
  static Plan Forward(ptrdiff_t n0, ptrdiff_t n1, double* in, double* out, MPI_Comm comm,
                      unsigned flags) {
    return fftw_mpi_plan_dft_r2c_2d(n0, n1, in, reinterpret_cast<Complex*>(out), comm,
                                    flags | FFTW_MPI_TRANSPOSED_OUT);
  }
  static Plan Inverse(ptrdiff_t n0, ptrdiff_t n1, double* in, double* out, MPI_Comm comm,
                      unsigned flags) {
    return fftw_mpi_plan_dft_c2r_2d(n0, n1, reinterpret_cast<Complex*>(in), out, comm,
                                    flags | FFTW_MPI_TRANSPOSED_IN);
  }
  static void ExecuteForward(Plan plan, double* in, double* out) {
    fftw_mpi_execute_dft_r2c(plan, in, reinterpret_cast<Complex*>(out));
  }
  static void ExecuteInverse(Plan plan, double* in, double* out) {
    fftw_mpi_execute_dft_c2r(plan, reinterpret_cast<Complex*>(in), out);
  }
};

template <>
struct MpiFftwOf<float> {
  using Plan = fftwf_plan;
  using Complex = fftwf_complex;
  static MPI_Datatype Type() { return MPI_FLOAT; }
  static void Init() { fftwf_mpi_init(); }
  static ptrdiff_t LocalSize(ptrdiff_t n0, ptrdiff_t n1, MPI_Comm comm, ptrdiff_t* local_n0,
                             ptrdiff_t* local_0_start, ptrdiff_t* local_n1,
                             ptrdiff_t* local_1_start) {
    return fftwf_mpi_local_size_2d_transposed(n0, n1, comm, local_n0, local_0_start, local_n1,
                                              local_1_start);
  }
  static Plan Forward(ptrdiff_t n0, ptrdiff_t n1, float* in, float* out, MPI_Comm comm,
                      unsigned flags) {
    return fftwf_mpi_plan_dft_r2c_2d(n0, n1, in, reinterpret_cast<Complex*>(out), comm,
                                     flags | FFTW_MPI_TRANSPOSED_OUT);
  }
  static Plan Inverse(ptrdiff_t n0, ptrdiff_t n1, float* in, float* out, MPI_Comm comm,
                      unsigned flags) {
    return fftwf_mpi_plan_dft_c2r_2d(n0, n1, reinterpret_cast<Complex*>(in), out, comm,
                                     flags | FFTW_MPI_TRANSPOSED_IN);
  }
  static void ExecuteForward(Plan plan, float* in, float* out) {
    fftwf_mpi_execute_dft_r2c(plan, in, reinterpret_cast<Complex*>(out));
  }
  static void ExecuteInverse(Plan plan, float* in, float* out) {
    fftwf_mpi_execute_dft_c2r(plan, reinterpret_cast<Complex*>(in), out);
  }
};

// ---- Collectives -----------------------------------------------------------------------------

bool AnyProcess(MPI_Comm comm, bool value) {
  int local = value ? 1 : 0, any = 0;
  MPI_Allreduce(&local, &any, 1, MPI_INT, MPI_LOR, comm);
  return any != 0;
}

double Reduced(MPI_Comm comm, double value, MPI_Op op) {
  double result = 0.0;
  MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, op, comm);
  return result;
}

// Every process learns whether one of them could not have its memory, and which was first.
void AgreeOnMemory(MPI_Comm comm, int rank, bool had) {
  int failed = had ? INT32_MAX : rank, first = INT32_MAX;
  MPI_Allreduce(&failed, &first, 1, MPI_INT, MPI_MIN, comm);
  if (first != INT32_MAX) {
    DistributedOutOfMemory error;
    error.rank = first;
    throw error;
  }
}

// ---- Where the grids' rows and the field's columns live --------------------------------------

struct Slabs {
  TransformShape shape;
  Layout layout;
  int ranks = 1, rank = 0;
  std::vector<int64_t> row_first, row_count;  // every process's rows of the real grid
  std::vector<ColumnSpan> columns;            // every process's columns of the field
  RowSlab rows;                               // this process's rows of the real grid
  SpectrumSlab spectrum;                      // and of the transposed spectrum
  size_t reals = 0;                           // of one buffer on this process
};

template <typename Real>
Slabs SlabsOf(const DistributedField& field) {
  Slabs s;
  s.shape = TransformShapeFor(field.size);
  s.layout = LayoutOf(s.shape);
  s.ranks = field.ranks;
  s.rank = field.rank;
  ptrdiff_t n0 = 0, start0 = 0, n1 = 0, start1 = 0;
  const ptrdiff_t complexes = MpiFftwOf<Real>::LocalSize(s.layout.px, s.layout.half, field.comm,
                                                         &n0, &start0, &n1, &start1);
  s.reals = static_cast<size_t>(2 * complexes);
  s.rows = {start0, n0};
  s.spectrum = {n1, s.layout.px, 2 * s.layout.px, start1, true};
  int64_t mine[2] = {start0, n0};
  std::vector<int64_t> all(static_cast<size_t>(2 * field.ranks));
  MPI_Allgather(mine, 2, MPI_INT64_T, all.data(), 2, MPI_INT64_T, field.comm);
  for (int r = 0; r < field.ranks; ++r) {
    s.row_first.push_back(all[static_cast<size_t>(2 * r)]);
    s.row_count.push_back(all[static_cast<size_t>(2 * r + 1)]);
    s.columns.push_back(ProcessColumns(field.size.width, field.ranks, r));
  }
  return s;
}

int RowOwner(const Slabs& s, int64_t row) {
  for (int r = 0; r < s.ranks; ++r) {
    if (row >= s.row_first[r] && row < s.row_first[r] + s.row_count[r]) return r;
  }
  return s.ranks - 1;
}

int ColumnOwner(const Slabs& s, int64_t column) {
  for (int r = 0; r < s.ranks; ++r) {
    const ColumnSpan& span = s.columns[static_cast<size_t>(r)];
    if (column >= span.first && column < span.first + span.count) return r;
  }
  return s.ranks - 1;
}

// ---- Moving columns between processes --------------------------------------------------------

// What a round of moving columns sends and receives, made ready with the field's other buffers so
// that no process runs out of memory inside an exchange the others have entered.
template <typename Real>
struct MoveBuffers {
  std::vector<Real> sent, received;
};

// Columns a round moves to one process: about 256 Ki values in all.
int64_t ColumnsPerRound(int64_t length, int ranks) {
  return std::max<int64_t>(1, (int64_t{1} << 18) / std::max<int64_t>(1, length * ranks));
}

// Columns of `length` values moved from the processes that have them to those that need them, a
// few at a time so that no process holds more than a few MiB of them at once. `needs[d]` lists
// the columns process d receives, in the order it takes them; `from(c)` is the process that has
// column c. pack(c, values) fills a column on the process that has it; take(c, values) takes it on
// the process that needs it, in the order of its list.
template <typename Real>
void MoveColumns(MPI_Comm comm, const Slabs& s, const std::vector<std::vector<int64_t>>& needs,
                 const std::function<int(int64_t)>& from, int64_t length,
                 const std::function<void(int64_t, Real*)>& pack,
                 const std::function<void(int64_t, const Real*)>& take,
                 MoveBuffers<Real>& buffers) {
  const size_t ranks = static_cast<size_t>(s.ranks);
  const int64_t per_round = ColumnsPerRound(length, s.ranks);
  size_t longest = 0;
  for (const auto& list : needs) longest = std::max(longest, list.size());
  const int64_t rounds = (static_cast<int64_t>(longest) + per_round - 1) / per_round;
  std::vector<int> send_counts(ranks), send_offsets(ranks), receive_counts(ranks),
      receive_offsets(ranks);
  std::vector<Real>& sent = buffers.sent;
  std::vector<Real>& received = buffers.received;
  const std::vector<int64_t>& mine = needs[static_cast<size_t>(s.rank)];
  for (int64_t round = 0; round < rounds; ++round) {
    const size_t begin = static_cast<size_t>(round * per_round);
    auto part = [&](const std::vector<int64_t>& list) {
      return std::make_pair(std::min(begin, list.size()),
                            std::min(begin + static_cast<size_t>(per_round), list.size()));
    };
    sent.clear();
    for (size_t d = 0; d < ranks; ++d) {
      const auto [first, last] = part(needs[d]);
      send_offsets[d] = static_cast<int>(sent.size());
      for (size_t i = first; i < last; ++i) {
        if (from(needs[d][i]) != s.rank) continue;
        sent.resize(sent.size() + static_cast<size_t>(length));
        pack(needs[d][i], sent.data() + sent.size() - static_cast<size_t>(length));
      }
      send_counts[d] = static_cast<int>(sent.size()) - send_offsets[d];
    }
    std::fill(receive_counts.begin(), receive_counts.end(), 0);
    const auto [first, last] = part(mine);
    for (size_t i = first; i < last; ++i) {
      receive_counts[static_cast<size_t>(from(mine[i]))] += static_cast<int>(length);
    }
    int total = 0;
    for (size_t r = 0; r < ranks; ++r) {
      receive_offsets[r] = total;
      total += receive_counts[r];
    }
    received.resize(static_cast<size_t>(total));
    MPI_Alltoallv(sent.data(), send_counts.data(), send_offsets.data(), MpiFftwOf<Real>::Type(),
                  received.data(), receive_counts.data(), receive_offsets.data(),
                  MpiFftwOf<Real>::Type(), comm);
    // Each process sent its columns in list order: walk the list, taking each column from where
    // the process that had it put the next one.
    std::vector<int> next(receive_offsets);
    for (size_t i = first; i < last; ++i) {
      const size_t source = static_cast<size_t>(from(mine[i]));
      take(mine[i], received.data() + next[source]);
      next[source] += static_cast<int>(length);
    }
  }
}

// ---- Plans -------------------------------------------------------------------------------------

template <typename Real>
struct MpiPlans {
  typename MpiFftwOf<Real>::Plan forward = nullptr, inverse = nullptr;
};

// Made once per shape, precision, thread count, communicator and form in a run, by every process
// alike, and kept. Estimated, not measured: the same plans every run, so a field is the same
// every run. In place the transposes need no second buffer, but FFTW's in-place transposes are
// slower and take scratch of their own while they run; out of place they run at the speed of
// the copies, into a buffer of their own.
template <typename Real>
const MpiPlans<Real>& MpiPlansFor(const DistributedField& field, const Slabs& s, Real* real,
                                  Real* spectrum) {
  static auto* cache =
      new std::map<std::tuple<int64_t, int64_t, int, MPI_Comm, bool>, MpiPlans<Real>>;
  static std::once_flag started;
  std::lock_guard<std::mutex> lock(PlannerMutex());
  std::call_once(started, [] {
    StartFftwThreads();
    MpiFftwOf<double>::Init();
    MpiFftwOf<float>::Init();
  });
  const bool in_place = real == spectrum;
  const auto key = std::make_tuple(s.layout.px, s.layout.py, field.threads, field.comm, in_place);
  auto found = cache->find(key);
  if (found != cache->end()) return found->second;
  FftwOf<Real>::Threads(field.threads);
  const unsigned flags = FFTW_ESTIMATE | (in_place ? 0u : unsigned{FFTW_DESTROY_INPUT});
  MpiPlans<Real> plans;
  plans.forward =
      MpiFftwOf<Real>::Forward(s.layout.px, s.layout.py, real, spectrum, field.comm, flags);
  plans.inverse =
      MpiFftwOf<Real>::Inverse(s.layout.px, s.layout.py, spectrum, real, field.comm, flags);
  AgreeOnMemory(field.comm, field.rank, plans.forward && plans.inverse);
  return cache->emplace(key, plans).first->second;
}

// ---- One field's passes ----------------------------------------------------------------------

template <typename Real>
class Passes {
 public:
  Passes(DistributedField& field, const PassObserver& observer, double total_steps)
      : field_(field), observer_(observer), total_(total_steps), s_(SlabsOf<Real>(field)) {}

  // Every pass by itself, each into the accumulator with pass_done after it. The heights'
  // spectra S = A + B and D = A − B stay; a pass is its kernel's forward transform, the product
  // and the inverse.
  void EachOnItsOwn(const std::vector<KernelState>& states) {
    Allocate(2);
    Real* sum = buffers_[0].get();
    Real* difference = buffers_[1].get();
    const MpiPlans<Real>& plans = MpiPlansFor(field_, s_, real_, spectrum_);
    const UnitShift shift = UnitShiftOf(s_.layout);
    Real* a_real = in_place_ ? sum : real_;
    const double positive_norm = FillHeights(1, a_real);
    Forward(plans, a_real, sum);
    const double negative_norm = FillHeights(-1, real_);
    Forward(plans, real_, spectrum_);
    CombineHeightSpectra(s_.spectrum, shift, sum, spectrum_, difference, field_.threads);
    field_.heights = Grid{};  // the spectra hold all a pass needs of them
    // Every pass's picture is taken from it, also one of a pass that added nothing.
    EnsureAccumulator();
    for (size_t i = 0; i < states.size(); ++i) {
      const KernelState& state = states[i];
      const double squares =
          Reduced(field_.comm,
                  AddOffsetKernel(s_.shape, s_.layout, state, s_.rows, real_, field_.threads, true),
                  MPI_SUM);
      bool changed = false;
      if (squares > 0.0) {
        Forward(plans, real_, spectrum_);
        MultiplyPassSpectrum(s_.spectrum, shift, CentreIsWhole(state), spectrum_, sum, difference,
                             field_.threads);
        Inverse(plans, spectrum_, real_);
        changed = AddTargets(real_, Folds(state, field_.edges), false,
                             (positive_norm + negative_norm) * std::sqrt(squares));
      }
      if (observer_.pass_done) observer_.pass_done(static_cast<int64_t>(i), changed);
      Step();
    }
  }

  // Every pass summed into one kernel transform: those off the whole numbers, then those with a
  // whole centre (the 66th to the 79th), which reflect otherwise, where they can change a cell.
  void Summed(const std::vector<KernelState>& states) {
    Allocate(1);
    Real* kernel = buffers_[0].get();
    const MpiPlans<Real>& plans = MpiPlansFor(field_, s_, real_, spectrum_);
    const double weights = Reduced(field_.comm, SumOfWeights(field_.heights), MPI_SUM);
    const bool any_whole = std::any_of(states.begin(), states.end(), CentreIsWhole);
    const double positive = std::sqrt(Reduced(field_.comm, HeightsSquares(1), MPI_SUM));
    const double negative = std::sqrt(Reduced(field_.comm, HeightsSquares(-1), MPI_SUM));
    for (const bool whole : {false, true}) {
      std::vector<KernelState> group;
      for (const KernelState& state : states) {
        if (CentreIsWhole(state) == whole) group.push_back(state);
      }
      if (group.empty()) continue;
      if (whole) {
        double least = HUGE_VAL;
        for (double v : field_.accumulator.cells) least = std::min(least, v);
        if (PassesCannotChangeAnyCell(group, weights, Reduced(field_.comm, least, MPI_MIN))) {
          Step();
          continue;
        }
      }
      // The kernels' sum, slab by slab where each lands, and the bound of its ℓ2 norm.
      Real* kernel_real = in_place_ ? kernel : real_;
      std::memset(kernel_real, 0, sizeof(Real) * s_.reals);
      std::vector<double> squares;
      for (const KernelState& state : group) {
        squares.push_back(AddOffsetKernel(s_.shape, s_.layout, state, s_.rows, kernel_real,
                                          field_.threads, false));
      }
      MPI_Allreduce(MPI_IN_PLACE, squares.data(), static_cast<int>(squares.size()), MPI_DOUBLE,
                    MPI_SUM, field_.comm);
      double norm = 0.0;
      for (double square : squares) norm += std::sqrt(square);
      if (norm == 0.0) {
        Step();
        continue;
      }
      Forward(plans, kernel_real, kernel);
      Step();
      const UnitShift shift = UnitShiftOf(s_.layout);
      // The cut is the one a single process makes of the two signs' sum, made of each sign here:
      // a cell loses at most twice the cut, far below what either precision keeps to.
      const bool fold = field_.edges == EdgeRule::kTruncate && !whole;
      for (int sign : {1, -1}) {
        if ((sign > 0 ? positive : negative) == 0.0) continue;
        FillHeights(sign, real_);
        // The heights are no longer needed once both signs are in, unless the passes with a
        // whole centre may still need them: their memory goes before the largest step.
        if ((sign < 0 || negative == 0.0) && !any_whole) field_.heights = Grid{};
        Forward(plans, real_, spectrum_);
        MultiplyKernelSum(s_.spectrum, shift, sign, sign < 0 && whole, spectrum_, kernel,
                          field_.threads);
        Inverse(plans, spectrum_, real_);
        AddTargets(real_, fold, sign < 0, (positive + negative) * norm);
      }
      Step();
    }
    EnsureAccumulator();
  }

 private:
  // `spectra` buffers that hold spectra for the whole run, and the work buffer of a transform
  // (two out of place: the real grid and its spectrum), with the exchanges' buffers.
  void Allocate(int spectra) {
    bool had = true;
    in_place_ = field_.in_place;
    try {
      for (int i = 0; i < spectra; ++i) buffers_.push_back(AllocateBuffer<Real>(s_.reals));
      work_.push_back(AllocateBuffer<Real>(s_.reals));
      if (!in_place_) work_.push_back(AllocateBuffer<Real>(s_.reals));
      const int64_t length = field_.size.height + 1;
      const size_t most = static_cast<size_t>(ColumnsPerRound(length, s_.ranks) * length) *
                          static_cast<size_t>(s_.ranks);
      moves_.sent.reserve(most);
      moves_.received.reserve(most);
    } catch (const std::bad_alloc&) {
      had = false;
      buffers_.clear();
      work_.clear();
    }
    AgreeOnMemory(field_.comm, field_.rank, had);
    real_ = work_[0].get();
    spectrum_ = in_place_ ? real_ : work_[1].get();
  }

  void Forward(const MpiPlans<Real>& plans, Real* real, Real* spectrum) {
    MpiFftwOf<Real>::ExecuteForward(plans.forward, real, spectrum);
  }
  void Inverse(const MpiPlans<Real>& plans, Real* spectrum, Real* real) {
    MpiFftwOf<Real>::ExecuteInverse(plans.inverse, spectrum, real);
  }

  // The accumulator is made when it is first added to: until then its memory serves the steps
  // before.
  void EnsureAccumulator() {
    bool had = true;
    try {
      if (field_.accumulator.cells.empty()) {
        field_.accumulator = MakeGrid(field_.columns.count, field_.size.height);
      }
    } catch (const std::bad_alloc&) {
      had = false;
    }
    AgreeOnMemory(field_.comm, field_.rank, had);
  }

  void Step() {
    done_ += 1.0;
    const bool go_on =
        !observer_.step || observer_.step(std::min(1.0, done_ / std::max(1.0, total_)));
    if (AnyProcess(field_.comm, !go_on)) throw RunStopped();
  }

  double HeightsSquares(int sign) const {
    double squares = 0.0;
    for (double v : field_.heights.cells) {
      const double weight = SignedWeight(v, sign);
      squares += weight * weight;
    }
    return squares;
  }

  // The weighted heights of one sign carried from the columns that hold them into this
  // process's slab of the real grid, which is cleared first; returns the ℓ2 norm of them all.
  double FillHeights(int sign, Real* grid) {
    std::memset(grid, 0, sizeof(Real) * s_.reals);
    const int64_t height = field_.size.height;
    const ColumnSpan mine = field_.columns;
    std::vector<std::vector<int64_t>> needs(static_cast<size_t>(s_.ranks));
    for (int d = 0; d < s_.ranks; ++d) {
      const int64_t end = std::min(field_.size.width, s_.row_first[d] + s_.row_count[d]);
      for (int64_t x = s_.row_first[d]; x < end; ++x) needs[static_cast<size_t>(d)].push_back(x);
    }
    double squares = 0.0;
    MoveColumns<Real>(
        field_.comm, s_, needs, [&](int64_t x) { return ColumnOwner(s_, x); }, height,
        [&](int64_t x, Real* values) {
          const double* column = &field_.heights.at(x - mine.first, 0);
          for (int64_t y = 0; y < height; ++y) {
            const double weight = SignedWeight(column[y], sign);
            values[y] = static_cast<Real>(weight);
            squares += weight * weight;
          }
        },
        [&](int64_t x, const Real* values) {
          std::copy(values, values + height, grid + (x - s_.rows.first) * s_.layout.row);
        },
        moves_);
    return std::sqrt(Reduced(field_.comm, squares, MPI_SUM));
  }

  // The periodic row and column of target t, −1 ≤ t < extent.
  static int64_t TargetIndex(int64_t t, int64_t period, bool reflected) {
    return reflected ? Wrap(-t - 1, period) : Wrap(t, period);
  }

  // The targets −1…W−1 × −1…H−1 of the real grid's slabs carried to the processes whose columns
  // they land on and added there, row and column −1 folded onto 0 when `fold` and dropped
  // otherwise, read at −t − 1 when `reflected`, as a single process adds them; values at or
  // below the round-off cut are dropped. Returns whether any cell of the field changed.
  bool AddTargets(const Real* grid, bool fold, bool reflected, double norms) {
    const Layout& l = s_.layout;
    const int64_t width = field_.size.width, height = field_.size.height;
    const double scale = 1.0 / (static_cast<double>(l.px) * static_cast<double>(l.py));
    auto row_of = [&](int64_t tx) { return TargetIndex(tx, l.px, reflected); };
    auto value = [&](const Real* row, int64_t ty) {
      return static_cast<double>(row[TargetIndex(ty, l.py, reflected)]) * scale;
    };
    double largest = 0.0;
    if (NoiseCut<Real>::kNeedsLargest) {
      for (int64_t tx = fold ? -1 : 0; tx < width; ++tx) {
        const int64_t at = row_of(tx) - s_.rows.first;
        if (at < 0 || at >= s_.rows.rows) continue;
        const Real* row = grid + at * l.row;
        for (int64_t ty = fold ? -1 : 0; ty < height; ++ty) {
          largest = std::max(largest, value(row, ty));
        }
      }
      largest = Reduced(field_.comm, largest, MPI_MAX);
    }
    const double noise = NoiseCut<Real>::Of(norms, largest);

    // Process d takes the targets of its columns in order, column −1 ahead of 0 where it folds.
    std::vector<std::vector<int64_t>> needs(static_cast<size_t>(s_.ranks));
    for (int d = 0; d < s_.ranks; ++d) {
      const ColumnSpan& span = s_.columns[static_cast<size_t>(d)];
      auto& list = needs[static_cast<size_t>(d)];
      if (fold && span.first == 0 && span.count > 0) list.push_back(-1);
      for (int64_t x = span.first; x < span.first + span.count; ++x) list.push_back(x);
    }
    EnsureAccumulator();
    // A target column is its H values, and the folded row −1 after them.
    const int64_t length = height + 1;
    bool changed = false;
    MoveColumns<Real>(
        field_.comm, s_, needs, [&](int64_t tx) { return RowOwner(s_, row_of(tx)); }, length,
        [&](int64_t tx, Real* values) {
          const Real* row = grid + (row_of(tx) - s_.rows.first) * l.row;
          for (int64_t ty = 0; ty < height; ++ty)
            values[ty] = row[TargetIndex(ty, l.py, reflected)];
          values[height] = fold ? row[TargetIndex(-1, l.py, reflected)] : Real(0);
        },
        [&](int64_t tx, const Real* values) {
          double* out = &field_.accumulator.at(std::max<int64_t>(tx, 0) - field_.columns.first, 0);
          auto add = [&](double& cell, double v) {
            if (!(v > noise)) return;
            const double before = cell;
            cell += v;
            changed |= cell != before;
          };
          if (fold) add(out[0], static_cast<double>(values[height]) * scale);
          for (int64_t ty = 0; ty < height; ++ty) {
            add(out[ty], static_cast<double>(values[ty]) * scale);
          }
        },
        moves_);
    return AnyProcess(field_.comm, changed);
  }

  DistributedField& field_;
  const PassObserver& observer_;
  double total_ = 1.0, done_ = 0.0;
  Slabs s_;
  bool in_place_ = true;
  std::vector<Buffer<Real>> buffers_;  // spectra kept through the run
  std::vector<Buffer<Real>> work_;     // the work buffer, or the real grid and its spectrum
  Real* real_ = nullptr;
  Real* spectrum_ = nullptr;
  MoveBuffers<Real> moves_;
};

}  // namespace

ColumnSpan ProcessColumns(int64_t width, int ranks, int rank) {
  const int64_t first = width * rank / ranks;
  return {first, width * (rank + 1) / ranks - first};
}

DistributedField MakeDistributedField(MPI_Comm comm, FieldSize size) {
  DistributedField field;
  field.comm = comm;
  MPI_Comm_rank(comm, &field.rank);
  MPI_Comm_size(comm, &field.ranks);
  field.size = size;
  field.columns = ProcessColumns(size.width, field.ranks, field.rank);
  return field;
}

double DistributedFieldBytes(FieldSize size, int ranks, bool each, Precision precision,
                             bool in_place) {
  const TransformShape shape = TransformShapeFor(size);
  const double real = precision == Precision::kSingle ? 4.0 : 8.0;
  const double rows = std::ceil(static_cast<double>(shape.period_x) / ranks);
  const double buffer = real * rows * 2.0 * static_cast<double>(shape.period_y / 2 + 1);
  const double columns = std::ceil(static_cast<double>(size.width) / ranks);
  const double cells = columns * static_cast<double>(size.height);
  // FFTW's in-place transposes take about a buffer's share of each other process while they run.
  const double transposes = in_place && ranks > 1 ? buffer / ranks : 0.0;
  const double buffers = (each ? 2.0 : 1.0) + (in_place ? 1.0 : 2.0);
  const double moves =
      2.0 * real *
      static_cast<double>(ColumnsPerRound(size.height + 1, ranks) * (size.height + 1) * ranks);
  return 16.0 * cells + buffers * buffer + transposes + moves;
}

int64_t RunDistributedPasses(DistributedField& field, int64_t count, bool each,
                             const PassObserver& observer) {
  const std::vector<KernelState> states = PassStates(field.size, count);
  const double total = each ? static_cast<double>(states.size()) : 4.0;
  if (observer.step && AnyProcess(field.comm, !observer.step(0.0))) throw RunStopped();
  if (states.empty()) {
    if (field.accumulator.cells.empty()) {
      field.accumulator = MakeGrid(field.columns.count, field.size.height);
    }
    return 0;
  }
  if (field.precision == Precision::kSingle) {
    Passes<float> passes(field, observer, total);
    each ? passes.EachOnItsOwn(states) : passes.Summed(states);
  } else {
    Passes<double> passes(field, observer, total);
    each ? passes.EachOnItsOwn(states) : passes.Summed(states);
  }
  return static_cast<int64_t>(states.size());
}
