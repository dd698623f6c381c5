// plumefield-render under mpirun, as a user runs it: 1, 2 and 3 processes (more than this
// machine's cores, as mpirun allows when told) on small odd fields against the one-process
// renderer at every depth, single precision against double, a map one process cannot read, and
// a process killed while the others run.
#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_run.h"

namespace {

namespace fs = std::filesystem;

using Outcome = ProgramOutcome;

// Runs argv as a user would; `while_running` gets the child's pid.
Outcome RunCommand(const std::vector<std::string>& args,
                   const std::function<void(pid_t)>& while_running = {}) {
  return RunProgramAsUser(ProgramRun{args, {}, while_running});
}

// mpirun with `processes` of the renderer: allowed to start more of them than there are cores,
// and, where the tests run as root, to run as root (Open MPI refuses it unless told).
std::vector<std::string> Mpirun(int processes) {
  std::vector<std::string> args{PLUMEFIELD_MPIRUN, "--oversubscribe", "-np",
                                std::to_string(processes)};
  if (geteuid() == 0) args.insert(args.begin() + 1, "--allow-run-as-root");
  return args;
}

Outcome Render(const std::vector<std::string>& options, int processes = 0,
               const std::function<void(pid_t)>& while_running = {}) {
  std::vector<std::string> args = processes > 0 ? Mpirun(processes) : std::vector<std::string>{};
  args.push_back(PLUMEFIELD_RENDER);
  args.insert(args.end(), options.begin(), options.end());
  return RunCommand(args, while_running);
}

class RenderMpiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GDALAllRegister();
    dir_ = fs::temp_directory_path() /
           ("plumefield-mpi-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A DEM of hills and sea, with a patch of no data, written as a GeoTIFF through GDAL.
void WriteDem(const fs::path& path, int width, int height, GDALDataType type, bool hole = true) {
  GDALDatasetH data =
      GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), width, height, 1, type, nullptr);
  ASSERT_NE(data, nullptr);
  double transform[6] = {500000, 30, 0, 5200000, 0, -30};
  GDALSetGeoTransform(data, transform);
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 32633);
  char* wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  GDALSetProjection(data, wkt);
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  GDALRasterBandH band = GDALGetRasterBand(data, 1);
  const double no_data = type == GDT_Float32 ? std::nan("") : -9999.0;
  GDALSetRasterNoDataValue(band, no_data);
  std::vector<double> values;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool in_hole = hole && x > width / 3 && x < width / 3 + 5 && y > 2 && y < 8;
      values.push_back(in_hole ? no_data
                               : std::round(600 * std::sin(x * 0.13) * std::cos(y * 0.09) + 50));
    }
  }
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, width, height, values.data(), width, height,
                         GDT_Float64, 0, 0),
            CE_None);
  GDALClose(data);
}

// Band 1 of a raster or picture, row-major, and its geotransform.
struct Samples {
  int width = 0, height = 0, bands = 0;
  std::vector<double> values;
  std::array<double, 6> transform{};
};

Samples Read(const fs::path& path) {
  Samples s;
  GDALDatasetH data = GDALOpen(path.c_str(), GA_ReadOnly);
  EXPECT_NE(data, nullptr) << path;
  if (!data) return s;
  s.width = GDALGetRasterXSize(data);
  s.height = GDALGetRasterYSize(data);
  s.bands = GDALGetRasterCount(data);
  GDALGetGeoTransform(data, s.transform.data());
  s.values.resize(static_cast<size_t>(s.width) * s.height);
  EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(data, 1), GF_Read, 0, 0, s.width, s.height,
                         s.values.data(), s.width, s.height, GDT_Float64, 0, 0),
            CE_None);
  GDALClose(data);
  return s;
}

double Largest(const std::vector<double>& values) {
  double largest = 0.0;
  for (double v : values) {
    if (!std::isnan(v)) largest = std::max(largest, v);
  }
  return largest;
}

// Float outputs: the same 32-bit values but where a value lands on the edge between two (the
// fields agree to 1e-12 of their maximum), no data in the same cells. Grey levels: the same but
// for one level on at most 0.01% of the pixels.
void ExpectSamePicture(const fs::path& one, const fs::path& many, bool floats) {
  SCOPED_TRACE(many.filename().string());
  const Samples a = Read(one), b = Read(many);
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  ASSERT_EQ(a.bands, b.bands);
  EXPECT_EQ(a.transform, b.transform);
  size_t differing = 0;
  for (size_t i = 0; i < a.values.size(); ++i) {
    ASSERT_EQ(std::isnan(a.values[i]), std::isnan(b.values[i])) << "cell " << i;
    if (std::isnan(a.values[i]) || a.values[i] == b.values[i]) continue;
    if (floats) {
      const float av = static_cast<float>(a.values[i]);
      ASSERT_LE(std::fabs(a.values[i] - b.values[i]),
                std::nextafter(av, HUGE_VALF) - av + 1e-12 * Largest(a.values))
          << "cell " << i;
    } else {
      ASSERT_LE(std::fabs(a.values[i] - b.values[i]), 1.0) << "pixel " << i;
      ++differing;
    }
  }
  EXPECT_LE(static_cast<double>(differing), 1e-4 * static_cast<double>(a.values.size()));
}

bool NothingHalfWritten(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".plumefield-", 0) == 0) return false;
  }
  return true;
}

TEST_F(RenderMpiTest, ProcessesGiveTheOneProcessPictures) {
  WriteDem(dir_ / "dem37.tif", 37, 23, GDT_Int16);
  WriteDem(dir_ / "dem97.tif", 97, 131, GDT_Float32);
  WriteDem(dir_ / "strip.tif", 1, 50, GDT_Int16, false);
  WriteDem(dir_ / "two.tif", 2, 40, GDT_Int16, false);
  struct Case {
    std::string map;
    std::vector<std::string> options;
    std::string output;
    bool floats;
  };
  const std::vector<Case> cases = {
      {"dem37.tif", {"--passes", "12", "--depth", "float"}, "f.tif", true},
      {"dem97.tif", {"--passes", "85", "--depth", "float", "--edges", "drop"}, "f.tif", true},
      {"dem97.tif", {"--passes", "9", "--sea-level", "100"}, "g.png", false},
      {"dem37.tif", {"--passes", "9", "--depth", "16"}, "g.tif", false},
      {"strip.tif", {"--passes", "30", "--depth", "float"}, "f.tif", true},
      {"two.tif", {"--passes", "30", "--depth", "float"}, "f.tif", true},
      {"dem97.tif",
       {"--passes", "9", "--co", "COMPRESS=ZSTD", "--dst-nodata", "0"},
       "g.tif",
       false},
      {"dem37.tif", {"--passes", "12", "--depth", "float", "--of", "COG"}, "f.tif", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map + " with " + c.options[1] + " passes " + c.output);
    std::vector<std::string> options = c.options;
    options.push_back((dir_ / c.map).string());
    options.push_back((dir_ / ("one-" + c.output)).string());
    ASSERT_EQ(Render(options).exit_code(), 0);
    for (int processes : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(processes) + " processes");
      options.back() = (dir_ / (std::to_string(processes) + "-" + c.output)).string();
      const Outcome run = Render(options, processes);
      ASSERT_EQ(run.exit_code(), 0) << run.err;
      ExpectSamePicture(dir_ / ("one-" + c.output), options.back(), c.floats);
    }
  }
}

TEST_F(RenderMpiTest, EveryPassIsTheOneProcessPicture) {
  WriteDem(dir_ / "dem.tif", 41, 29, GDT_Int16);
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "three");
  const std::vector<std::string> options = {"--passes", "45", "--each", "--depth", "float"};
  std::vector<std::string> one = options, three = options;
  for (auto* args : {&one, &three}) args->push_back((dir_ / "dem.tif").string());
  one.push_back((dir_ / "one" / "f.tif").string());
  three.push_back((dir_ / "three" / "f.tif").string());
  const Outcome alone = Render(one), together = Render(three, 3);
  ASSERT_EQ(alone.exit_code(), 0);
  ASSERT_EQ(together.exit_code(), 0) << together.err;
  // Both stop writing after the same last changing pass, and say so.
  EXPECT_NE(together.err.find("is the last that changes the field"), std::string::npos);
  size_t pictures = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "one")) {
    ++pictures;
    ExpectSamePicture(entry.path(), dir_ / "three" / entry.path().filename(), true);
  }
  EXPECT_EQ(pictures, static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "three"),
                                                        fs::directory_iterator())));
}

TEST_F(RenderMpiTest, SinglePrecisionKeepsWithinItsBound) {
  WriteDem(dir_ / "dem.tif", 203, 141, GDT_Int16);
  const std::string map = (dir_ / "dem.tif").string();
  ASSERT_EQ(
      Render({"--passes", "12", "--depth", "float", map, (dir_ / "d.tif").string()}).exit_code(),
      0);
  for (int processes : {0, 2}) {
    SCOPED_TRACE(processes ? "2 processes" : "one process");
    const fs::path single = dir_ / (processes ? "single-processes.tif" : "single-one.tif");
    ASSERT_EQ(Render({"--passes", "12", "--depth", "float", "--precision", "single", map,
                      single.string()},
                     processes)
                  .exit_code(),
              0);
    const Samples d = Read(dir_ / "d.tif"), s = Read(single);
    const double largest = Largest(d.values);
    for (size_t i = 0; i < d.values.size(); ++i) {
      if (std::isnan(d.values[i])) continue;
      ASSERT_LE(std::fabs(d.values[i] - s.values[i]), 1e-5 * largest) << "cell " << i;
    }
  }
}

TEST_F(RenderMpiTest, AMapOneProcessCannotReadEndsThemAll) {
  // Each process reads the map where it runs: here the third sees a broken copy of it, as a node
  // whose copy of a tile was cut short would.
  for (const char* folder : {"good", "broken"}) fs::create_directories(dir_ / folder);
  WriteDem(dir_ / "good" / "map.tif", 61, 47, GDT_Int16);
  {
    std::ifstream in(dir_ / "good" / "map.tif", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(dir_ / "broken" / "map.tif", std::ios::binary) << bytes.substr(0, 1200);
  }
  const std::string out = (dir_ / "out.tif").string();
  std::vector<std::string> args = Mpirun(2);
  args.insert(args.end(), {"--wdir", (dir_ / "good").string(), PLUMEFIELD_RENDER, "--passes", "9",
                           "map.tif", out, ":", "-np", "1", "--wdir", (dir_ / "broken").string(),
                           PLUMEFIELD_RENDER, "--passes", "9", "map.tif", out});
  const Outcome run = RunCommand(args);
  EXPECT_NE(run.exit_code(), 0);
  EXPECT_NE(run.err.find("plumefield-render: process 2 of 3: cannot use " +
                         (dir_ / "broken" / "map.tif").string() + ": "),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(NothingHalfWritten(dir_));
}

// Processes of one run that are not alike are refused before any work, with a line that says how
// they differ: started with other arguments (which would leave them out of step with one
// another), or seeing other maps by one name.
TEST_F(RenderMpiTest, ProcessesThatDifferAreRefusedWithWhatEachHas) {
  for (const char* folder : {"a", "b"}) fs::create_directories(dir_ / folder);
  WriteDem(dir_ / "a" / "map.tif", 61, 47, GDT_Int16);
  WriteDem(dir_ / "b" / "map.tif", 40, 30, GDT_Int16);
  const std::string out = (dir_ / "out.tif").string();
  std::vector<std::string> args = Mpirun(1);
  args.insert(args.end(), {"--wdir", (dir_ / "a").string(), PLUMEFIELD_RENDER, "--passes", "9",
                           "map.tif", out, ":", "-np", "1", "--wdir", (dir_ / "a").string(),
                           PLUMEFIELD_RENDER, "--passes", "8", "map.tif", out});
  Outcome run = RunCommand(args);
  EXPECT_EQ(run.exit_code(), 2) << run.err;
  EXPECT_NE(run.err.find("plumefield-render: the processes of one run must be started with the "
                         "same options: process 0 of 2 has '--passes 9 map.tif " +
                         out + "', process 1 of 2 has '--passes 8 map.tif " + out + "'"),
            std::string::npos)
      << run.err;

  args = Mpirun(2);
  args.insert(args.end(),
              {"--wdir", (dir_ / "a").string(), PLUMEFIELD_RENDER, "map.tif", out, ":", "-np", "1",
               "--wdir", (dir_ / "b").string(), PLUMEFIELD_RENDER, "map.tif", out});
  run = RunCommand(args);
  EXPECT_EQ(run.exit_code(), 1) << run.err;
  EXPECT_NE(run.err.find("its processes do not all see the same map: process 0 of 3 sees it "
                         "61\u00d747, process 2 of 3 sees it 40\u00d730"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(out));
}

// The first process speaks for all: one plain progress, one refusal of a creation option.
TEST_F(RenderMpiTest, TheFirstProcessAloneReportsProgressAndRefusals) {
  WriteDem(dir_ / "dem.tif", 61, 47, GDT_Int16);
  const Outcome plain = Render({"--progress", dir_ / "dem.tif", dir_ / "out.tif"}, 3);
  EXPECT_EQ(plain.exit_code(), 0) << plain.err;
  EXPECT_EQ(plain.err, "0...10...20...30...40...50...60...70...80...90...100 - done.\n");
  const Outcome refused = Render({"--co", "FOO=1", dir_ / "dem.tif", dir_ / "bad.tif"}, 3);
  EXPECT_EQ(refused.exit_code(), 2) << refused.err;
  const std::string line =
      "plumefield-render: --co FOO=1: GDAL's GTiff driver has no creation option FOO\n";
  const size_t at = refused.err.find(line);
  ASSERT_NE(at, std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(line, at + 1), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "bad.tif"));
}

TEST_F(RenderMpiTest, AProcessKilledEndsTheRunAndLeavesNothingHalfWritten) {
  // A field large enough that its passes and pictures take a few seconds.
  WriteDem(dir_ / "dem.tif", 1500, 1500, GDT_Int16);
  fs::create_directories(dir_ / "out");
  const Outcome run = Render({"--passes", "40", "--each", "--depth", "float",
                              (dir_ / "dem.tif").string(), (dir_ / "out" / "f.tif").string()},
                             3, [&](pid_t mpirun) {
                               // The first picture out: the processes are all in their passes.
                               const auto deadline =
                                   std::chrono::steady_clock::now() + std::chrono::seconds(60);
                               while (!fs::exists(dir_ / "out" / "f-00.tif") &&
                                      std::chrono::steady_clock::now() < deadline) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               }
                               // The last of mpirun's children is one of the renderer's processes.
                               std::ifstream children("/proc/" + std::to_string(mpirun) + "/task/" +
                                                      std::to_string(mpirun) + "/children");
                               std::vector<pid_t> pids;
                               for (pid_t pid; children >> pid;) pids.push_back(pid);
                               if (!pids.empty()) kill(pids.back(), SIGKILL);
                             });
  EXPECT_NE(run.exit_code(), 0);
  EXPECT_NE(run.err.find("signal 9"), std::string::npos) << run.err;
  EXPECT_TRUE(NothingHalfWritten(dir_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "f-39.tif"));
}

}  // namespace

namespace {

// A DEM of one elevation everywhere: every cell a source of the same weight, so that the whole
// top row holds the field's largest value.
void WriteFlatDem(const fs::path& path, int width, int height) {
  GDALDatasetH dem =
      GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), width, height, 1, GDT_Int16, nullptr);
  ASSERT_NE(dem, nullptr);
  std::vector<int16_t> z(static_cast<size_t>(width) * height, 812);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dem, 1), GF_Write, 0, 0, width, height, z.data(), width,
                         height, GDT_Int16, 0, 0),
            CE_None);
  GDALClose(dem);
}

std::string HighOf(const fs::path& path) {
  GDALDatasetH data = GDALOpen(path.c_str(), GA_ReadOnly);
  EXPECT_NE(data, nullptr) << path;
  if (!data) return {};
  const char* high = GDALGetMetadataItem(data, "plumefield_high", nullptr);
  std::string text = high ? high : "";
  GDALClose(data);
  return text;
}

TEST_F(RenderMpiTest, AFlatDemGivesTheOneProcessPicturesLevelForLevel) {
  WriteFlatDem(dir_ / "flat.tif", 400, 300);
  const std::vector<std::string> options = {"--passes", "1", (dir_ / "flat.tif").string()};
  std::vector<std::string> one = options;
  one.push_back((dir_ / "one.png").string());
  ASSERT_EQ(Render(one).exit_code(), 0);
  const Samples alone = Read(dir_ / "one.png");
  for (int processes : {2, 3}) {
    SCOPED_TRACE(std::to_string(processes) + " processes");
    std::vector<std::string> many = options;
    many.push_back((dir_ / (std::to_string(processes) + ".png")).string());
    const Outcome run = Render(many, processes);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(Read(many.back()).values, alone.values);
    EXPECT_EQ(HighOf(many.back()), HighOf(dir_ / "one.png"));
  }
}

}  // namespace

namespace {

// Under a limit of the address space each process needs room for what is not its data as well
// (MPI's shared segments, GDAL, its threads): at every limit the processes write the output or
// are refused before any work with what each needs, never an assertion of a library, an abort's
// backtraces or a wait for ever.
TEST_F(RenderMpiTest, UnderEveryAddressSpaceLimitTheProcessesEndOrAreRefusedWithTheirFigures) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs the address space a limit would take away";
#endif
  WriteDem(dir_ / "dem.tif", 1200, 900, GDT_Int16);
  int written = 0, refused = 0;
  for (int mib : {250, 400, 500, 700}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB a process");
    const fs::path output = dir_ / "f.tif";
    fs::remove(output);
    std::vector<std::string> args = Mpirun(2);
    for (const std::string& arg :
         {std::string(PLUMEFIELD_RENDER), std::string("--threads"), std::string("3"),
          std::string("--passes"), std::string("9"), std::string("--depth"), std::string("float"),
          (dir_ / "dem.tif").string(), output.string()}) {
      args.push_back(arg);
    }
    bool hung = false;
    const Outcome run =
        RunProgramAsUser(ProgramRun{args, LimitAddressSpace(mib), EndAfter(120, hung)});
    ASSERT_FALSE(hung);
    for (const char* fault : {"assertion", "Signal:", "backtrace", "Segmentation"}) {
      EXPECT_EQ(run.err.find(fault), std::string::npos) << run.err;
    }
    if (run.exit_code() == 0) {
      EXPECT_TRUE(fs::exists(output));
      ++written;
      continue;
    }
    EXPECT_NE(run.err.find("there is not enough memory for the 1200\u00d7900 field: each of the 2 "
                           "processes needs "),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(output));
    ++refused;
  }
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace

namespace {

// A direction off the diagonals and a rose, summed and pass by pass, across processes as on one.
TEST_F(RenderMpiTest, DirectionsAndRosesAreTheOneProcessPictures) {
  WriteDem(dir_ / "dem.tif", 43, 29, GDT_Int16);
  const std::vector<std::vector<std::string>> winds = {
      {"--direction", "37.5", "--edges", "drop"},
      {"--directions", "0:360:45"},
  };
  for (const auto& wind : winds) {
    for (const bool each : {false, true}) {
      SCOPED_TRACE(wind[1] + (each ? " each" : ""));
      std::vector<std::string> options = wind;
      for (const std::string a : {"--passes", "11", "--depth", "float"}) options.push_back(a);
      if (each) options.push_back("--each");
      options.push_back((dir_ / "dem.tif").string());
      options.push_back((dir_ / "one.tif").string());
      const Outcome alone = Render(options);
      ASSERT_EQ(alone.exit_code(), 0) << alone.err;
      options.back() = (dir_ / "three.tif").string();
      const Outcome run = Render(options, 3);
      ASSERT_EQ(run.exit_code(), 0) << run.err;
      const std::string last = each ? "-10.tif" : ".tif";
      ExpectSamePicture(dir_ / ("one" + last), dir_ / ("three" + last), true);
    }
  }
}

}  // namespace

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each process measures the plans of its transforms along one axis the first time a size is met
// and keeps them in the cache, as one process does; the next run reads them, measures nothing
// and so leaves the file and the field as they were. Estimated plans keep nothing.
TEST_F(RenderMpiTest, ProcessesKeepTheirMeasuredPlansForTheNextRun) {
  WriteDem(dir_ / "dem.tif", 97, 131, GDT_Float32);
  auto run = [&](const fs::path& cache, const std::string& output,
                 std::vector<std::string> options) {
    std::vector<std::string> args = Mpirun(2);
    args.push_back(PLUMEFIELD_RENDER);
    options.insert(options.end(), {"--passes", "12", "--depth", "float",
                                   (dir_ / "dem.tif").string(), (dir_ / output).string()});
    args.insert(args.end(), options.begin(), options.end());
    const std::string folder = cache.string();
    return RunProgramAsUser(
        ProgramRun{args, [folder] { setenv("XDG_CACHE_HOME", folder.c_str(), 1); }, {}});
  };
  // Files of their own: FFTW reads no wisdom written where its solvers differ, and a process
  // under MPI has more of them than one without.
  const fs::path cache = dir_ / "cache", wisdom = cache / "plumefield" / "fftw-double-mpi.wisdom";
  const Outcome first = run(cache, "first.tif", {});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  ASSERT_TRUE(fs::exists(wisdom));
  const std::string kept = ReadFile(wisdom);
  EXPECT_EQ(kept.rfind("(fftw-3", 0), 0u) << kept.substr(0, 80);
  struct stat before {};
  ASSERT_EQ(stat(wisdom.c_str(), &before), 0);

  const Outcome second = run(cache, "second.tif", {});
  ASSERT_EQ(second.exit_code(), 0) << second.err;
  struct stat after {};
  ASSERT_EQ(stat(wisdom.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(wisdom), kept);
  EXPECT_EQ(ReadFile(dir_ / "second.tif"), ReadFile(dir_ / "first.tif"));

  const Outcome estimated = run(dir_ / "none", "estimated.tif", {"--plan", "estimate"});
  ASSERT_EQ(estimated.exit_code(), 0) << estimated.err;
  EXPECT_FALSE(fs::exists(dir_ / "none"));
  ASSERT_EQ(Render({"--passes", "12", "--depth", "float", (dir_ / "dem.tif").string(),
                    (dir_ / "one.tif").string()})
                .exit_code(),
            0);
  ExpectSamePicture(dir_ / "one.tif", dir_ / "first.tif", true);
  ExpectSamePicture(dir_ / "one.tif", dir_ / "estimated.tif", true);

  const Outcome bad = run(cache, "bad.tif", {"--plan", "sometimes"});
  EXPECT_EQ(bad.exit_code(), 2);
  EXPECT_NE(bad.err.find("measure or estimate"), std::string::npos) << bad.err;
}

// In place, the transposes share the one buffer of each process: the same pictures, summed and
// pass by pass.
TEST_F(RenderMpiTest, TransformsInPlaceGiveTheOneProcessPictures) {
  WriteDem(dir_ / "dem.tif", 53, 38, GDT_Int16);
  for (const bool each : {false, true}) {
    SCOPED_TRACE(each ? "each" : "summed");
    std::vector<std::string> options = {"--passes", "9", "--depth", "float"};
    if (each) options.push_back("--each");
    options.push_back((dir_ / "dem.tif").string());
    const std::string name = each ? "each" : "summed";
    options.push_back((dir_ / (name + "-one.tif")).string());
    ASSERT_EQ(Render(options).exit_code(), 0);
    options.insert(options.begin(), "--in-place");
    for (int processes : {2, 3}) {
      SCOPED_TRACE(std::to_string(processes) + " processes");
      const std::string many = name + "-" + std::to_string(processes) + ".tif";
      options.back() = (dir_ / many).string();
      const Outcome run = Render(options, processes);
      ASSERT_EQ(run.exit_code(), 0) << run.err;
      const std::string last = each ? "-8.tif" : ".tif";
      ExpectSamePicture(dir_ / (name + "-one" + last),
                        dir_ / (name + "-" + std::to_string(processes) + last), true);
    }
  }
}

}  // namespace
