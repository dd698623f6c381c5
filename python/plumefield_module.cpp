// plumefield._plumefield: the field library for Python. Arrays come and go as numpy holds rasters,
// (H, W) with row 0 at the top. The grids inside are x-major: an array is read straight from
// where it lies into a grid, whatever its type and strides, and a grid leaves as it is, an (H, W)
// array in Fortran order. The passes run exactly as the renderer runs them, with the figures the
// build measured.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/heights.h"
#include "field/large_pages.h"
#include "field/plume_field.h"
#include "field/thread_pool.h"
#include "field/transform_splat.h"
#include "maps/field_pictures.h"
#include "maps/load_map.h"
#include "render/field_memory.h"
#include "render/map_outputs.h"
#include "render/plan_cache.h"
#include "render/render.h"
#include "render/render_options.h"
#include "render/render_record.h"

namespace py = pybind11;

namespace {

// ---- What the build leaves beside the module ------------------------------------------------

std::string ModuleFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The pass costs and FFT plans measured by the build, read once when the module is imported, as
// the renderer reads them at start, and GDAL's module beside them; and the summed passes'
// kernels, shared by every call.
RenderMachine& TheMachine() {
  static RenderMachine* machine = [] {
    return LoadRenderMachine(ModuleFolder())
        .release();  // kept to the end: a run may still use it at exit
  }();
  return *machine;
}

// ---- Arrays in --------------------------------------------------------------------------------

// A 2-D array of numbers as it lies in memory: strides in bytes, either sign.
struct CellLayout {
  const char* data = nullptr;
  int64_t rows = 0, columns = 0;  // H, W
  ptrdiff_t row_stride = 0, column_stride = 0;
};

template <typename T, bool kSwapped>
double ReadCell(const char* at) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, at, sizeof(T));
  if constexpr (kSwapped) std::reverse(bytes, bytes + sizeof(T));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return static_cast<double>(value);
}

// IEEE half precision, which C++20 has no type for.
template <bool kSwapped>
double ReadHalf(const char* at) {
  const auto bits = static_cast<uint16_t>(ReadCell<uint16_t, kSwapped>(at));
  const int exponent = (bits >> 10) & 0x1F, fraction = bits & 0x3FF;
  const double sign = bits & 0x8000 ? -1.0 : 1.0;
  if (exponent == 0x1F) return fraction ? std::nan("") : sign * HUGE_VAL;
  if (exponent == 0) return sign * std::ldexp(fraction, -24);
  return sign * std::ldexp(fraction + 1024, exponent - 25);
}

template <double (*kRead)(const char*)>
void FillGridFrom(const CellLayout& from, Grid& grid, int threads) {
  // Blocks of columns on the threads; in tiles, so that neither the array nor the x-major grid is
  // walked across.
  constexpr int64_t kTile = 32;
  const int64_t blocks = (grid.width + kTile - 1) / kTile;
  InParallel(0, blocks, std::max(1, threads), [&](int64_t begin, int64_t end) {
    for (int64_t x0 = begin * kTile; x0 < std::min(end * kTile, grid.width); x0 += kTile) {
      for (int64_t y0 = 0; y0 < grid.height; y0 += kTile) {
        for (int64_t x = x0; x < std::min(x0 + kTile, grid.width); ++x) {
          double* column = &grid.at(x, 0);
          const char* at = from.data + x * from.column_stride;
          for (int64_t y = y0; y < std::min(y0 + kTile, grid.height); ++y) {
            column[y] = kRead(at + y * from.row_stride);
          }
        }
      }
    }
  });
}

using GridFiller = void (*)(const CellLayout&, Grid&, int);

template <typename T>
GridFiller FillerFor(bool swapped) {
  return swapped ? FillGridFrom<ReadCell<T, true>> : FillGridFrom<ReadCell<T, false>>;
}

// The filler for one of numpy's number types, or null for any other type.
GridFiller FillerForType(const py::dtype& type) {
  const char kind = type.kind();
  const size_t size = static_cast<size_t>(type.itemsize());
  const char order = type.byteorder();
  const bool swapped = size > 1 && (order == '>' || order == '!');
  if (kind == 'b' && size == 1) return FillerFor<uint8_t>(false);
  if (kind == 'i') {
    if (size == 1) return FillerFor<int8_t>(false);
    if (size == 2) return FillerFor<int16_t>(swapped);
    if (size == 4) return FillerFor<int32_t>(swapped);
    if (size == 8) return FillerFor<int64_t>(swapped);
  }
  if (kind == 'u') {
    if (size == 1) return FillerFor<uint8_t>(false);
    if (size == 2) return FillerFor<uint16_t>(swapped);
    if (size == 4) return FillerFor<uint32_t>(swapped);
    if (size == 8) return FillerFor<uint64_t>(swapped);
  }
  if (kind == 'f') {
    if (size == 2) return swapped ? FillGridFrom<ReadHalf<true>> : FillGridFrom<ReadHalf<false>>;
    if (size == 4) return FillerFor<float>(swapped);
    if (size == 8) return FillerFor<double>(swapped);
    if (size == sizeof(long double) && !swapped) return FillerFor<long double>(false);
  }
  return nullptr;
}

// Checks that `values` is a 2-D array of numbers; `what` names it in the messages.
py::array TwoDimensional(const py::handle& values, const char* what) {
  py::array array = py::array::ensure(values);
  if (!array) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an array of numbers");
  }
  if (array.ndim() != 2) {
    throw py::value_error(std::string(what) + " must be a 2-D array (H, W), not one of shape " +
                          py::str(py::object(array.attr("shape"))).cast<std::string>());
  }
  if (!FillerForType(array.dtype())) {
    throw py::type_error(std::string(what) + " must hold numbers (bool, integers or floats), not " +
                         py::str(py::object(array.dtype())).cast<std::string>());
  }
  return array;
}

CellLayout LayoutOf(const py::array& array) {
  return CellLayout{static_cast<const char*>(array.data()), array.shape(0), array.shape(1),
                    array.strides(0), array.strides(1)};
}

// A grid W × H from the array's cells. Throws std::bad_alloc. Runs without the GIL.
Grid GridFromArray(const py::array& array, int threads) {
  const CellLayout layout = LayoutOf(array);
  const GridFiller fill = FillerForType(array.dtype());
  Grid grid = MakeGrid(layout.columns, layout.rows);
  py::gil_scoped_release released;
  fill(layout, grid, threads);
  return grid;
}

// NaN where `mask` (a boolean array of the same shape, or None) is set.
void MaskCells(const py::object& mask, Grid& grid) {
  if (mask.is_none()) return;
  py::array_t<bool, py::array::forcecast> masked(mask);
  if (masked.ndim() != 2 || masked.shape(0) != grid.height || masked.shape(1) != grid.width) {
    throw py::value_error("the mask must have the shape of the array");
  }
  const auto cells = masked.unchecked<2>();
  for (int64_t y = 0; y < grid.height; ++y) {
    for (int64_t x = 0; x < grid.width; ++x) {
      if (cells(y, x)) grid.at(x, y) = std::nan("");
    }
  }
}

// ---- Arrays out -------------------------------------------------------------------------------

// Results are handed over without a copy: a grid's x-major cells are an (H, W) array in Fortran
// order, the array owning them from then on.
py::array_t<double> ArrayOwning(std::unique_ptr<std::vector<double>> cells,
                                std::vector<py::ssize_t> shape) {
  const auto height = shape[shape.size() - 2];
  std::vector<py::ssize_t> strides{py::ssize_t{8}, 8 * height};
  if (shape.size() == 3) strides.insert(strides.begin(), 8 * height * shape[2]);
  double* data = cells->data();
  py::capsule owner(cells.get(),
                    [](void* held) { delete static_cast<std::vector<double>*>(held); });
  cells.release();
  return py::array_t<double>(shape, strides, data, owner);
}

py::array_t<double> ArrayFromGrid(Grid grid) {
  const std::vector<py::ssize_t> shape{grid.height, grid.width};
  return ArrayOwning(std::make_unique<std::vector<double>>(std::move(grid.cells)), shape);
}

[[noreturn]] void ThrowMemoryError(const std::string& message) {
  PyErr_SetString(PyExc_MemoryError, message.c_str());
  throw py::error_already_set();
}

std::string NotEnoughMemory(FieldSize size) {
  return NotEnoughMemoryLine(size);
}

// Refuses an array whose grid and result (bytes a cell together) cannot fit here, before they
// are made: a view of one value may be far larger than the memory behind it.
void CheckCellsFit(FieldSize size, double bytes_a_cell) {
  const double need =
      static_cast<double>(size.width) * static_cast<double>(size.height) * bytes_a_cell;
  if (need > static_cast<double>(MemoryLimit())) ThrowMemoryError(NotEnoughMemory(size));
}

// ---- The functions ----------------------------------------------------------------------------

constexpr int kMostThreads = 1024;

py::array_t<double> Field(const py::handle& values, const py::object& mask, int64_t passes,
                          bool each, const std::string& precision, int threads,
                          const std::string& plan, const std::vector<double>& bearings,
                          const std::vector<double>& weights) {
  // The package checks the directions; a wind of no direction would be no field at all.
  Wind wind = WindOf(bearings, weights);
  if (wind.directions.empty()) throw py::value_error("weights must not all be 0");
  const py::array heights = TwoDimensional(values, "heights");
  Planning planning = Planning::kEstimate;
  const std::string plan_error = PlanningNamed(plan, planning);
  if (!plan_error.empty()) throw py::value_error(plan.empty() ? plan_error : "plan " + plan_error);
  if (passes < 0) throw py::value_error("passes must be 0 or more, not " + std::to_string(passes));
  if (precision != "double" && precision != "single") {
    throw py::value_error("precision is \"double\" or \"single\", not \"" + precision + "\"");
  }
  if (threads < 1 || threads > kMostThreads) {
    throw py::value_error("threads must be from 1 to " + std::to_string(kMostThreads) + ", not " +
                          std::to_string(threads));
  }
  const FieldSize size{heights.shape(1), heights.shape(0)};
  const double cells = static_cast<double>(size.width) * static_cast<double>(size.height);
  const double slices = each ? static_cast<double>(passes) : 1.0;
  if (cells > 0) {
    // The result is held beside the field; a field too large for the machine is refused before
    // any work, as the renderer refuses it.
    const std::string error = CheckFieldFits(
        size, passes, each, 8.0 * cells * slices,
        precision == "single" ? Precision::kSingle : Precision::kDouble, threads, wind);
    if (!error.empty()) ThrowMemoryError(error);
  }
  std::vector<py::ssize_t> shape{size.height, size.width};
  if (each) shape.insert(shape.begin(), static_cast<py::ssize_t>(passes));
  const int64_t plane = size.width * size.height;
  if (plane == 0 || passes == 0) {
    py::array_t<double> zeros(shape);
    std::fill(zeros.mutable_data(), zeros.mutable_data() + zeros.size(), 0.0);
    return zeros;
  }
  RenderMachine& machine = TheMachine();
  try {
    Grid grid = GridFromArray(heights, threads);
    MaskCells(mask, grid);
    // An infinite weight would spread NaN over the whole field through the transforms.
    if (std::any_of(grid.cells.begin(), grid.cells.end(), [](double h) { return std::isinf(h); })) {
      throw py::value_error("heights must be finite numbers (NaN for a cell that adds nothing)");
    }
    auto result = std::make_unique<std::vector<double>>();
    {
      py::gil_scoped_release released;
      StartPlanning(planning);
      PlumeField field = MakePlumeField(std::move(grid), machine.costs, threads, std::move(wind));
      field.precision = precision == "single" ? Precision::kSingle : Precision::kDouble;
      PassObserver observer;
      // Ctrl-C is heard between the steps of the run; what the run held goes with the field.
      observer.step = [](double) {
        py::gil_scoped_acquire held;
        return PyErr_CheckSignals() == 0;
      };
      if (!each) {
        RunFieldPasses(field, passes, false, machine.sums.get(), observer);
        *result = std::move(field.accumulator.cells);
      } else {
        // Every pass's accumulator as it is, one after the other.
        AssignLarge(*result, static_cast<size_t>(passes * plane), 0.0);
        auto keep = [&](int64_t pass) {
          std::copy(field.accumulator.cells.begin(), field.accumulator.cells.end(),
                    result->begin() + pass * plane);
        };
        observer.pass_done = [&](int64_t pass, bool) { keep(pass); };
        const int64_t ran = RunFieldPasses(field, passes, true, nullptr, observer);
        // Passes whose kernel no longer reaches the field leave it as it was.
        for (int64_t pass = ran; pass < passes; ++pass) keep(pass);
      }
      KeepMeasuredPlans();
    }
    return ArrayOwning(std::move(result), shape);
  } catch (const RunStopped&) {
    throw py::error_already_set();  // the KeyboardInterrupt PyErr_CheckSignals raised
  } catch (const FieldOutOfRange& error) {
    throw py::value_error(error.what());
  } catch (const std::bad_alloc&) {
    ThrowMemoryError(NotEnoughMemory(size));
  }
}

py::array_t<double> HeightsFromPicture(const std::string& path) {
  ImageLoad picture;
  {
    py::gil_scoped_release released;
    picture = LoadMapFile(path, 1, 1);
  }
  if (!picture.image) {
    const std::string message = "cannot use " + AbsolutePath(path) + ": " + picture.error;
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
  }
  const PixelBuffer& frame = picture.image->frame;
  const FieldSize size{frame.width, frame.height};
  try {
    Grid grid = MakeGrid(size.width, size.height);
    {
      py::gil_scoped_release released;
      GridFromImage(*picture.image, grid);
      ReshapeHeights(grid);
      picture.image.reset();
    }
    return ArrayFromGrid(std::move(grid));
  } catch (const std::bad_alloc&) {
    ThrowMemoryError(NotEnoughMemory(size));
  }
}

py::array_t<double> HeightsFromElevation(const py::handle& values, const py::object& mask,
                                         const std::optional<double>& sea_level,
                                         const std::optional<std::pair<double, double>>& range,
                                         const std::optional<double>& nodata) {
  const py::array elevations = TwoDimensional(values, "z");
  ElevationRule rule;
  if (range) {
    rule.has_range = true;
    rule.low = range->first;
    rule.high = range->second;
    if (!std::isfinite(rule.low) || !std::isfinite(rule.high) || !(rule.low < rule.high)) {
      throw py::value_error("range is (low, high), two finite elevations with low below high");
    }
  }
  if (sea_level) {
    if (!std::isfinite(*sea_level)) throw py::value_error("sea_level must be a finite elevation");
    rule.has_sea_level = true;
    rule.sea_level = *sea_level;
  }
  const FieldSize size{elevations.shape(1), elevations.shape(0)};
  CheckCellsFit(size, 16.0);
  try {
    const int threads = DefaultTransformThreads();
    Grid grid = GridFromArray(elevations, threads);
    MaskCells(mask, grid);
    bool any = false;
    {
      py::gil_scoped_release released;
      // No data: the value given, NaN, and (as a raster's) an infinite elevation.
      for (double& z : grid.cells) {
        if (!std::isfinite(z) || (nodata && z == *nodata)) z = std::nan("");
      }
      any = ElevationsToHeights(grid, rule);
    }
    if (!any && !grid.cells.empty()) {
      throw py::value_error("no cell holds a value: every one is no data");
    }
    return ArrayFromGrid(std::move(grid));
  } catch (const std::bad_alloc&) {
    ThrowMemoryError(NotEnoughMemory(size));
  }
}

// The grid's NaN cells, which a field given back holds where there is no data (as the
// renderer's outputs do); empty when there are none.
std::vector<bool> NaNCells(const Grid& grid) {
  std::vector<bool> cells;
  if (std::any_of(grid.cells.begin(), grid.cells.end(), [](double v) { return std::isnan(v); })) {
    cells.resize(grid.cells.size());
    for (size_t i = 0; i < grid.cells.size(); ++i) cells[i] = std::isnan(grid.cells[i]);
  }
  return cells;
}

template <typename Level>
py::array_t<Level> Grey(const Grid& grid, const std::vector<bool>& no_data, int top) {
  const FieldRange range = LevelRangeOf(grid, no_data);
  const double low = range.low, span = range.high - range.low;
  // In Fortran order, as every result: the grid's order.
  const auto size = static_cast<py::ssize_t>(sizeof(Level));
  py::array_t<Level> out({grid.height, grid.width}, {size, size * grid.height});
  Level* levels = out.mutable_data();
  py::gil_scoped_release released;
  for (size_t i = 0; i < grid.cells.size(); ++i) {
    const bool valid = no_data.empty() || !no_data[i];
    levels[i] = static_cast<Level>(valid ? GreyLevel(grid.cells[i], low, span, true, top) : 0);
  }
  return out;
}

py::array ToGrey(const py::handle& values, int depth) {
  const py::array field = TwoDimensional(values, "field");
  if (depth != 8 && depth != 16) {
    throw py::value_error("depth is 8 or 16, not " + std::to_string(depth));
  }
  const FieldSize size{field.shape(1), field.shape(0)};
  CheckCellsFit(size, 11.0);
  try {
    const Grid grid = GridFromArray(field, DefaultTransformThreads());
    // NaN cells are no data, as in the renderer's pictures: outside the range, and level 0.
    const std::vector<bool> no_data = NaNCells(grid);
    if (depth == 16) return Grey<uint16_t>(grid, no_data, 65535);
    return Grey<uint8_t>(grid, no_data, 255);
  } catch (const std::bad_alloc&) {
    ThrowMemoryError(NotEnoughMemory(size));
  }
}

// ---- A run of the renderer --------------------------------------------------------------------

// How the package takes each kind of option (python/plumefield/_render.py), in OptionKind's order.
const char* KindName(OptionKind kind) {
  static constexpr const char* kNames[] = {"flag",    "count",    "number",        "choice",
                                           "range",   "text",     "count_or_word", "name_values",
                                           "bearing", "bearings", "numbers"};
  return kNames[static_cast<int>(kind)];
}

// The renderer's options as keywords: (keyword, kind) for every option a run on one process takes,
// in the table's order.
py::list RenderKeywords() {
  py::list keywords;
  for (const RenderOptionRow& row : RenderOptionTable()) {
    if (row.mpi_only) continue;
    keywords.append(
        py::make_tuple(SpelledOption(row.name, OptionSpelling::kPython), KindName(row.kind)));
  }
  return keywords;
}

// What a run keeps for Python while the GIL is released: its progress callable, the first
// exception raised in a callback (or by Ctrl-C), and what the run told.
struct PythonRun {
  py::object progress;
  std::optional<py::error_already_set> error;  // set and dropped holding the GIL
  std::vector<RenderedOutput> written;
  std::vector<std::string> notes;
};

// The exception the package raises for each kind of failure, in FailureKind's order.
const char* FailureName(FailureKind kind) {
  static constexpr const char* kNames[] = {"usage", "unusable", "memory"};
  return kNames[static_cast<int>(kind)];
}

// Runs the renderer's options on the maps, as plumefield-render runs them. `texts` are the
// options' values as the command line writes them, by keyword. Returns (outputs, notes, failures,
// stopped): each output as (path, record), the notes' lines, each failure as (kind, line).
py::tuple Render(const std::vector<std::string>& maps, const std::optional<std::string>& output,
                 const std::vector<std::pair<std::string, std::string>>& texts,
                 const py::object& progress) {
  RenderOptions options;
  for (const auto& [keyword, text] : texts) {
    const RenderOptionRow* row = FindRenderKeyword(keyword);
    if (!row || row->mpi_only) throw py::type_error("render() takes no keyword " + keyword);
    const std::string error = row->set(options, text);
    if (!error.empty()) throw py::value_error(keyword + " " + error);
  }
  options.maps = maps;
  if (output) options.output = *output;
  std::string usage = CheckRenderOptions(options, OptionSpelling::kPython);
  if (usage.empty()) {
    py::gil_scoped_release released;
    usage = CheckOutputCreation(options, OptionSpelling::kPython);
  }
  if (!usage.empty()) throw py::value_error(usage);

  RenderMachine& machine = TheMachine();
  PythonRun run;
  run.progress = progress;
  RenderObserver observer;
  // Called from the run's threads: each takes the GIL for its call.
  auto keep = [&run](py::error_already_set& error) {
    if (!run.error) run.error.emplace(std::move(error));
  };
  if (!progress.is_none()) {
    observer.progress = [&run, keep](double share, const RenderStep& step) {
      py::gil_scoped_acquire held;
      if (run.error) return false;
      try {
        const py::object answer = run.progress(share, StepText(step));
        return answer.is_none() || answer.cast<bool>();
      } catch (py::error_already_set& error) {
        keep(error);
        return false;
      }
    };
  }
  // Ctrl-C: Python's signal handlers run on its main thread, which polls them here.
  observer.cancelled = [&run, keep]() {
    py::gil_scoped_acquire held;
    if (run.error) return true;
    if (PyErr_CheckSignals() == 0) return false;
    py::error_already_set error;
    keep(error);
    return true;
  };
  observer.note = [&run](const std::string& line) { run.notes.push_back(line); };
  observer.written = [&run](const RenderedOutput& output) { run.written.push_back(output); };
  RenderResult result;
  {
    py::gil_scoped_release released;
    result = RenderMaps(options, machine, observer);
  }
  if (run.error) {
    py::error_already_set error = std::move(*run.error);
    run.error.reset();
    throw error;
  }
  // In the order of the maps (a batch writes them side by side), each map's in pass order.
  std::stable_sort(run.written.begin(), run.written.end(),
                   [](const RenderedOutput& a, const RenderedOutput& b) { return a.map < b.map; });
  py::list outputs, failures, notes;
  for (const RenderedOutput& written : run.written) {
    py::dict record;
    for (const auto& [name, value] : written.record) record[py::str(name)] = value;
    outputs.append(py::make_tuple(written.path, record));
  }
  for (const RenderFailure& failure : result.failures) {
    failures.append(py::make_tuple(FailureName(failure.kind), failure.line));
  }
  for (const std::string& note : run.notes) notes.append(note);
  return py::make_tuple(outputs, notes, failures, result.stopped);
}

// What the renderer writes into an output of a field (render/render_record.h), for results that
// carry it beside their values: the field's values (NaN where it holds no data, as in the
// renderer's outputs), the passes asked (counted as the renderer counts them: those whose kernel
// reaches a field of this size), the precision, and the heights' facts where they are known:
// None, or (band or None, zmin, zmax, sea level or None). Unknown facts are left out.
TextItems Record(const py::handle& values, int64_t passes, const std::string& precision,
                 const py::object& heights, const std::vector<double>& bearings,
                 const std::vector<double>& weights) {
  const py::array field = TwoDimensional(values, "field");
  const FieldSize size{field.shape(1), field.shape(0)};
  CheckCellsFit(size, 9.0);
  RenderOptions options;
  options.depth = "float";
  options.bearings = bearings;
  options.weights = weights;
  options.precision = precision == "single" ? Precision::kSingle : Precision::kDouble;
  HeightsFacts facts;
  bool band_known = false;
  if (!heights.is_none()) {
    const auto known =
        heights.cast<std::tuple<std::optional<int>, double, double, std::optional<double>>>();
    facts.elevation = true;
    band_known = std::get<0>(known).has_value();
    facts.band = std::get<0>(known).value_or(0);
    facts.zmin = std::get<1>(known);
    facts.zmax = std::get<2>(known);
    facts.has_sea_level = std::get<3>(known).has_value();
    facts.sea_level = std::get<3>(known).value_or(0.0);
  }
  try {
    const Grid grid = GridFromArray(field, DefaultTransformThreads());
    const std::vector<bool> no_data = NaNCells(grid);
    const auto counted =
        static_cast<int64_t>(PassStates(size, passes, WindOf(bearings, weights)).size());
    TextItems record = OutputRecord(options, facts, counted, size, LevelRangeOf(grid, no_data));
    std::erase_if(record, [&](const auto& item) {
      return (!facts.elevation && item.first == "plumefield_heights") ||
             (!band_known && item.first == "plumefield_band");
    });
    return record;
  } catch (const std::bad_alloc&) {
    ThrowMemoryError(NotEnoughMemory(size));
  }
}

}  // namespace

PYBIND11_MODULE(_plumefield, module) {
  module.doc() = "The field library: see the plumefield package.";
  module.attr("__version__") = PLUMEFIELD_VERSION;
  module.attr("default_threads") = DefaultTransformThreads();
  TheMachine();
  module.def("field", &Field, py::arg("heights"), py::arg("mask"), py::arg("passes"),
             py::arg("each"), py::arg("precision"), py::arg("threads"), py::arg("plan"),
             py::arg("bearings") = std::vector<double>{135.0},
             py::arg("weights") = std::vector<double>{1.0});
  module.def("heights_from_picture", &HeightsFromPicture, py::arg("path"));
  module.def("heights_from_elevation", &HeightsFromElevation, py::arg("z"), py::arg("mask"),
             py::arg("sea_level"), py::arg("range"), py::arg("nodata"));
  module.def("to_grey", &ToGrey, py::arg("field"), py::arg("depth"));
  module.def("render_keywords", &RenderKeywords);
  module.def("render", &Render, py::arg("maps"), py::arg("output"), py::arg("options"),
             py::arg("progress"));
  module.def("record", &Record, py::arg("field"), py::arg("passes"), py::arg("precision"),
             py::arg("heights"), py::arg("bearings") = std::vector<double>{135.0},
             py::arg("weights") = std::vector<double>{1.0});
  module.def("parse_bearing", [](const std::string& text) -> std::optional<double> {
    double bearing = 0.0;
    if (!ParseBearing(text, bearing)) return std::nullopt;
    return bearing;
  });
  module.attr("most_directions") = static_cast<int64_t>(kMostDirections);
}
