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
#include "field/transform_passes.h"

using namespace transform_grid;

namespace {

// ---- FFTW's MPI transforms in either precision -----------------------------------------------

template <typename Real>
struct MpiFftwOf;

template <>
struct MpiFftwOf<double> {
  using Plan = fftw_plan;
  static MPI_Datatype Type() { return MPI_DOUBLE; }
  static void Init() { fftw_mpi_init(); }
  static ptrdiff_t LocalSize(ptrdiff_t n0, ptrdiff_t n1, MPI_Comm comm, ptrdiff_t* local_n0,
                             ptrdiff_t* local_0_start, ptrdiff_t* local_n1,
                             ptrdiff_t* local_1_start) {
    return fftw_mpi_local_size_2d_transposed(n0, n1, comm, local_n0, local_0_start, local_n1,
                                             local_1_start);
  }
  // The n0 × n1 complex values, in slabs of rows across the processes, to n1 × n0.
  static Plan Transpose(ptrdiff_t n0, ptrdiff_t n1, double* in, double* out, MPI_Comm comm,
                        unsigned flags) {
    return fftw_mpi_plan_many_transpose(n0, n1, 2, FFTW_MPI_DEFAULT_BLOCK, FFTW_MPI_DEFAULT_BLOCK,
                                        in, out, comm, flags);
  }
  static void ExecuteTranspose(Plan plan, double* in, double* out) {
    fftw_mpi_execute_r2r(plan, in, out);
  }
};

template <>
struct MpiFftwOf<float> {
  using Plan = fftwf_plan;
  static MPI_Datatype Type() { return MPI_FLOAT; }
  static void Init() { fftwf_mpi_init(); }
  static ptrdiff_t LocalSize(ptrdiff_t n0, ptrdiff_t n1, MPI_Comm comm, ptrdiff_t* local_n0,
                             ptrdiff_t* local_0_start, ptrdiff_t* local_n1,
                             ptrdiff_t* local_1_start) {
    return fftwf_mpi_local_size_2d_transposed(n0, n1, comm, local_n0, local_0_start, local_n1,
                                              local_1_start);
  }
  // The n0 × n1 complex values, in slabs of rows across the processes, to n1 × n0.
  static Plan Transpose(ptrdiff_t n0, ptrdiff_t n1, float* in, float* out, MPI_Comm comm,
                        unsigned flags) {
    return fftwf_mpi_plan_many_transpose(n0, n1, 2, FFTW_MPI_DEFAULT_BLOCK, FFTW_MPI_DEFAULT_BLOCK,
                                         in, out, comm, flags);
  }
  static void ExecuteTranspose(Plan plan, float* in, float* out) {
    fftwf_mpi_execute_r2r(plan, in, out);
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
  int64_t field_row = 0;                      // the row of the field's column 0 (GridShare)
  RowSlab back;  // the rows here that hold targets: the only ones the inverse takes back to reals
};

// The overlap of [a, a + n) and [b, b + m).
int64_t Overlap(int64_t a, int64_t n, int64_t b, int64_t m) {
  return std::max<int64_t>(0, std::min(a + n, b + m) - std::max(a, b));
}

// Where the field lies in the grid: the row of its column 0 at which the most of its columns lie
// in the slab of the process that holds them (among the rows that line up one process's columns
// with its slab), 0 at a tie. The heights then reach their slabs and the targets their columns
// mostly without leaving the process, and every process has as many targets to take back as it
// has columns: with the field at row 0 of a grid about twice its width, the first of two
// processes held every target.
int64_t FieldRowFor(const Slabs& s, int64_t width) {
  const int64_t most = s.layout.px - width;
  std::vector<int64_t> candidates{0};
  for (int r = 0; r < s.ranks; ++r) {
    candidates.push_back(std::clamp<int64_t>(s.row_first[r] - s.columns[r].first, 0, most));
  }
  int64_t best = 0, best_overlap = -1;
  for (int64_t row : candidates) {
    int64_t overlap = 0;
    for (int r = 0; r < s.ranks; ++r) {
      const ColumnSpan& span = s.columns[static_cast<size_t>(r)];
      overlap += Overlap(span.first + row, span.count, s.row_first[r], s.row_count[r]);
    }
    if (overlap > best_overlap) {
      best = row;
      best_overlap = overlap;
    }
  }
  return best;
}

// This process's rows that hold a target −1 … W − 1, read straight or reflected: the span from
// the first to the last of them.
RowSlab TargetRowsHere(const Slabs& s, int64_t width) {
  int64_t first = s.rows.first + s.rows.rows, last = s.rows.first - 1;
  for (int64_t t = -1; t < width; ++t) {
    for (bool reflected : {false, true}) {
      const int64_t row = TargetIndex(t + s.field_row, s.layout.px, reflected);
      if (row < s.rows.first || row >= s.rows.first + s.rows.rows) continue;
      first = std::min(first, row);
      last = std::max(last, row);
    }
  }
  if (last < first) return {s.rows.first, 0};
  return {first, last - first + 1};
}

template <typename Real>
Slabs SlabsFor(const DistributedField& field, const TransformShape& shape) {
  Slabs s;
  s.shape = shape;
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
  s.field_row = FieldRowFor(s, field.size.width);
  s.back = TargetRowsHere(s, field.size.width);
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

// The most values a round sends (or receives) on one process: target columns, the longest.
size_t MoveBufferValues(int64_t height, int ranks) {
  const int64_t length = height + 1;
  return static_cast<size_t>(ColumnsPerRound(length, ranks) * length) * static_cast<size_t>(ranks);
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

// A transform of the grid in its slabs, as FFTW's MPI transforms take one apart: the rows held
// here along y (real to complex, in place), the global transpose to the slabs of the spectrum's
// columns, then those along x (in place); the inverse backwards. The transposes are FFTW's, by
// estimate, so that every process makes the same ones without timing anything together. The
// transforms along one axis are this process's own and are planned as the one-process grids' are
// (PlanAsThisProcessPlans): measured within a budget and kept as wisdom, or estimated. FFTW's
// estimate of them cost about half as much again as measured ones.
template <typename Real>
struct MpiPlans {
  using Plan = typename FftwOf<Real>::Plan;
  Plan rows = nullptr, columns = nullptr, columns_back = nullptr, rows_back = nullptr;
  typename MpiFftwOf<Real>::Plan transpose = nullptr, transpose_back = nullptr;
};

// Made once per shape, precision, thread count, communicator, form and planning in a run, by
// every process alike, and kept. In place the transposes need no second buffer, but FFTW's
// in-place transposes are slower and take scratch of their own while they run; out of place
// they run at the speed of the copies, into a buffer of their own.
template <typename Real>
const MpiPlans<Real>& MpiPlansFor(const DistributedField& field, const Slabs& s, Real* real,
                                  Real* spectrum) {
  using F = FftwOf<Real>;
  using Complex = typename F::Complex;
  static auto* cache =
      new std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, int, MPI_Comm, bool, Planning>,
                   MpiPlans<Real>>;
  StartDistributedTransforms();
  std::lock_guard<std::mutex> lock(PlannerMutex());
  const bool in_place = real == spectrum;
  const Layout& l = s.layout;
  const auto key = std::make_tuple(l.px, l.py, s.back.first, s.back.rows, field.threads, field.comm,
                                   in_place, TransformPlanning());
  auto found = cache->find(key);
  if (found != cache->end()) return found->second;
  F::Threads(field.threads);
  MpiPlans<Real> plans;
  bool made = true;
  // A process may hold no rows, or no columns of the spectrum, of a small grid: it has nothing
  // to transform along them, but takes part in every transpose.
  const int rows = static_cast<int>(s.rows.rows), columns = static_cast<int>(s.spectrum.rows);
  auto along = [&](int count, const std::function<typename F::Plan(unsigned)>& make) {
    if (count == 0) return typename F::Plan{nullptr};
    typename F::Plan plan = PlanAsThisProcessPlans<Real>(make);
    made = made && plan;
    return plan;
  };
  Complex* const real_complex = reinterpret_cast<Complex*>(real);
  Complex* const spectrum_complex = reinterpret_cast<Complex*>(spectrum);
  const int py = static_cast<int>(l.py), px = static_cast<int>(l.px);
  const int row = static_cast<int>(l.row), half = static_cast<int>(l.half);
  plans.rows = along(rows, [&](unsigned flags) {
    return F::Rows(py, rows, real, row, real_complex, half, flags);
  });
  plans.columns = along(columns, [&](unsigned flags) {
    return F::Lines(px, columns, spectrum_complex, FFTW_FORWARD, flags);
  });
  plans.columns_back = along(columns, [&](unsigned flags) {
    return F::Lines(px, columns, spectrum_complex, FFTW_BACKWARD, flags);
  });
  // Back to reals only the rows that hold targets: no other row of the inverse is ever read.
  const int back = static_cast<int>(s.back.rows);
  Real* const back_real = real + (s.back.first - s.rows.first) * l.row;
  plans.rows_back = along(back, [&](unsigned flags) {
    return F::RowsBack(py, back, reinterpret_cast<Complex*>(back_real), half, back_real, row,
                       flags);
  });
  const unsigned flags = FFTW_ESTIMATE | (in_place ? 0u : unsigned{FFTW_DESTROY_INPUT});
  plans.transpose = MpiFftwOf<Real>::Transpose(l.px, l.half, real, spectrum, field.comm, flags);
  plans.transpose_back =
      MpiFftwOf<Real>::Transpose(l.half, l.px, spectrum, real, field.comm, flags);
  AgreeOnMemory(field.comm, field.rank, made && plans.transpose && plans.transpose_back);
  return cache->emplace(key, plans).first->second;
}

// ---- Every grid in slabs -----------------------------------------------------------------------

// The field's grids in slabs across the processes: the table of what a layout provides for the
// passes (transform_passes.h). The work buffer (two out of place: the real grid and its
// spectrum) and the exchanges' buffers are made with it, so that no process runs out of memory
// inside an exchange the others have entered.
template <typename Real>
class SlabsOf : public GridShare {
 public:
  bool in_place = true;

  // On `grid` (TransformShapeFor of the field and the passes it serves).
  SlabsOf(DistributedField& field, const TransformShape& grid)
      : field_(field), s_(SlabsFor<Real>(field, grid)) {
    shape = s_.shape;
    layout = s_.layout;
    rows = s_.rows;
    spectrum_slab = s_.spectrum;
    reals = s_.reals;
    columns = field.columns;
    field_row = s_.field_row;
    threads = field.threads;
    in_place = field.in_place;
    bool had = true;
    try {
      work_.push_back(AllocateBuffer<Real>(reals));
      if (!in_place) work_.push_back(AllocateBuffer<Real>(reals));
      const size_t most = MoveBufferValues(field.size.height, s_.ranks);
      moves_.sent.reserve(most);
      moves_.received.reserve(most);
    } catch (const std::bad_alloc&) {
      had = false;
      work_.clear();
    }
    AgreeOnMemory(had);
    plans_ = &MpiPlansFor(field, s_, RealBuffer(), SpectrumBuffer());
  }

  Real* RealBuffer() { return work_[0].get(); }
  Real* SpectrumBuffer() { return in_place ? work_[0].get() : work_[1].get(); }
  // The spectrum of `real` (which it takes apart) into `spectrum`, the same buffer in place.
  void Forward(Real* real, Real* spectrum) {
    using F = FftwOf<Real>;
    using Complex = typename F::Complex;
    if (plans_->rows) F::ExecuteForward(plans_->rows, real, reinterpret_cast<Complex*>(real));
    MpiFftwOf<Real>::ExecuteTranspose(plans_->transpose, real, spectrum);
    if (plans_->columns) F::ExecuteLines(plans_->columns, reinterpret_cast<Complex*>(spectrum));
  }
  // The field of `spectrum` (which it takes apart) into `real`.
  void Inverse(Real* spectrum, Real* real) {
    using F = FftwOf<Real>;
    using Complex = typename F::Complex;
    if (plans_->columns_back) {
      F::ExecuteLines(plans_->columns_back, reinterpret_cast<Complex*>(spectrum));
    }
    MpiFftwOf<Real>::ExecuteTranspose(plans_->transpose_back, spectrum, real);
    if (plans_->rows_back) {
      Real* const back = real + (s_.back.first - rows.first) * layout.row;
      F::ExecuteInverse(plans_->rows_back, reinterpret_cast<Complex*>(back), back);
    }
  }
  void AgreeOnMemory(bool had) const { ::AgreeOnMemory(field_.comm, field_.rank, had); }
  double Sum(double value) const { return Reduced(field_.comm, value, MPI_SUM); }
  void SumEach(std::vector<double>& values) const {
    MPI_Allreduce(MPI_IN_PLACE, values.data(), static_cast<int>(values.size()), MPI_DOUBLE, MPI_SUM,
                  field_.comm);
  }
  double Max(double value) const { return Reduced(field_.comm, value, MPI_MAX); }
  bool Any(bool value) const { return AnyProcess(field_.comm, value); }

  // Every column of heights goes from the process that holds it to the one whose slab holds its
  // row of the real grid.
  template <typename Pack>
  void CarryHeights(const Grid& heights, Real* grid, const Pack& pack) {
    const int64_t height = field_.size.height;
    std::vector<std::vector<int64_t>> needs(static_cast<size_t>(s_.ranks));
    for (int d = 0; d < s_.ranks; ++d) {
      const int64_t begin = std::max<int64_t>(0, s_.row_first[d] - field_row);
      const int64_t end =
          std::min(field_.size.width, s_.row_first[d] + s_.row_count[d] - field_row);
      for (int64_t x = begin; x < end; ++x) needs[static_cast<size_t>(d)].push_back(x);
    }
    MoveColumns<Real>(
        field_.comm, s_, needs, [&](int64_t x) { return ColumnOwner(s_, x); }, height,
        [&](int64_t x, Real* values) {
          pack(x, &heights.cells[static_cast<size_t>((x - columns.first) * height)], values);
        },
        [&](int64_t x, const Real* values) {
          std::copy(values, values + height, grid + (x + field_row - rows.first) * layout.row);
        },
        moves_);
  }

  // Process d takes the targets of its columns in order, column −1 ahead of 0 where it folds: a
  // target column is its H values, and the folded row −1 after them.
  template <typename Take>
  bool CarryTargets(const Real* grid, bool fold, bool reflected, const Take& take) {
    const int64_t height = field_.size.height;
    std::vector<std::vector<int64_t>> needs(static_cast<size_t>(s_.ranks));
    for (int d = 0; d < s_.ranks; ++d) {
      const ColumnSpan& span = s_.columns[static_cast<size_t>(d)];
      auto& list = needs[static_cast<size_t>(d)];
      if (fold && span.first == 0 && span.count > 0) list.push_back(-1);
      for (int64_t x = span.first; x < span.first + span.count; ++x) list.push_back(x);
    }
    auto row_of = [&](int64_t tx) { return TargetIndex(tx + field_row, layout.px, reflected); };
    bool changed = false;
    MoveColumns<Real>(
        field_.comm, s_, needs, [&](int64_t tx) { return RowOwner(s_, row_of(tx)); }, height + 1,
        [&](int64_t tx, Real* values) {
          const Real* row = grid + (row_of(tx) - rows.first) * layout.row;
          for (int64_t ty = 0; ty < height; ++ty) {
            values[ty] = row[TargetIndex(ty, layout.py, reflected)];
          }
          values[height] = fold ? row[TargetIndex(-1, layout.py, reflected)] : Real(0);
        },
        [&](int64_t tx, const Real* values) {
          changed |= take(std::max<int64_t>(tx, 0), TargetColumn<Real>{values, 1, values[height]});
        },
        moves_);
    return Any(changed);
  }

  // The accumulator is made when it is first added to: until then its memory serves the steps
  // before.
  Grid& Accumulator() {
    bool had = true;
    try {
      if (field_.accumulator.cells.empty()) {
        field_.accumulator = MakeGrid(field_.columns.count, field_.size.height);
      }
    } catch (const std::bad_alloc&) {
      had = false;
    }
    AgreeOnMemory(had);
    return field_.accumulator;
  }
  Grid& AccumulatorAsIs() { return field_.accumulator; }

 private:
  DistributedField& field_;
  Slabs s_;
  std::vector<Buffer<Real>> work_;
  MoveBuffers<Real> moves_;
  const MpiPlans<Real>* plans_ = nullptr;
};

// ---- One field's passes ----------------------------------------------------------------------

class Progress {
 public:
  Progress(const DistributedField& field, const PassObserver& observer, double total)
      : field_(field), observer_(observer), total_(total) {}

  void Step() {
    done_ += 1.0;
    Ask();
  }

  // Between the steps, and between the transforms within one at the share it began with: every
  // process asks its observer, and all stop when any of them is asked to.
  void Ask() {
    const bool go_on =
        !observer_.step || observer_.step(std::min(1.0, done_ / std::max(1.0, total_)));
    if (AnyProcess(field_.comm, !go_on)) throw RunStopped();
  }

 private:
  const DistributedField& field_;
  const PassObserver& observer_;
  double total_ = 1.0, done_ = 0.0;
};

// Every pass by itself, each into the accumulator with pass_done after it. The heights' spectra
// stay; a pass is its kernel's forward transform, the product and the inverse.
template <typename Real>
void EachOnItsOwn(DistributedField& field, const std::vector<KernelState>& states,
                  const PassObserver& observer, Progress& progress) {
  SlabsOf<Real> where(field, TransformShapeFor(field.size, states, DirectionsOf(field.wind)));
  PassSpectra<Real> spectra = TakeHeightSpectra<Real>(where, field.heights);
  field.heights = Grid{};  // the spectra hold all a pass needs of them
  // Every pass's picture is taken from it, also one of a pass that added nothing.
  where.Accumulator();
  for (size_t i = 0; i < states.size(); ++i) {
    const bool changed = AddPass(where, spectra, states[i], field.edges, field.wind);
    if (observer.pass_done) observer.pass_done(static_cast<int64_t>(i), changed);
    progress.Step();
  }
}

// Every pass summed into one kernel transform, by groups; the heights' memory goes once they
// are read for the last time, before the largest step.
template <typename Real>
void Summed(DistributedField& field, const std::vector<KernelState>& states, Progress& progress) {
  SlabsOf<Real> where(field, TransformShapeFor(field.size, states, DirectionsOf(field.wind)));
  RunSummedGroups<Real>(
      where, states, field.heights, field.edges, field.wind,
      [&](const std::vector<KernelState>& group, const Wind& part) {
        return std::make_unique<SummedKernels<Real>>(SumKernels<Real>(where, group, part));
      },
      {}, [&] { progress.Step(); }, [&] { field.heights = Grid{}; });
  where.Accumulator();
}

}  // namespace

void StartDistributedTransforms() {
  static std::once_flag started;
  std::lock_guard<std::mutex> lock(PlannerMutex());
  std::call_once(started, [] {
    StartFftwThreads();
    MpiFftwOf<double>::Init();
    MpiFftwOf<float>::Init();
  });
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

int64_t RunDistributedPasses(DistributedField& field, int64_t count, bool each,
                             const PassObserver& observer) {
  const std::vector<KernelState> states = PassStates(field.size, count, field.wind);
  const double total = each ? static_cast<double>(states.size()) : 4.0;
  if (observer.step && AnyProcess(field.comm, !observer.step(0.0))) throw RunStopped();
  if (states.empty()) {
    if (field.accumulator.cells.empty()) {
      field.accumulator = MakeGrid(field.columns.count, field.size.height);
    }
    return 0;
  }
  Progress progress(field, observer, total);
  const PassCheckScope check([&] { progress.Ask(); });
  if (field.precision == Precision::kSingle) {
    each ? EachOnItsOwn<float>(field, states, observer, progress)
         : Summed<float>(field, states, progress);
  } else {
    each ? EachOnItsOwn<double>(field, states, observer, progress)
         : Summed<double>(field, states, progress);
  }
  return static_cast<int64_t>(states.size());
}
