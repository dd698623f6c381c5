// plumefield-render as a user runs it: its pictures against the field library's passes, its
// outputs (every pass, raw values, many maps), and what it does with files that are not plain
// new outputs.
#include <fcntl.h>
#include <gdal.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "field/transform_splat.h"
#include "maps/field_pictures.h"
#include "maps/image.h"
#include "outputs/picture_file.h"
#include "tests/expected_field.h"
#include "tests/program_run.h"
#include "tests/reference_field.h"

namespace {

namespace fs = std::filesystem;

using Outcome = ProgramOutcome;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct RenderRun {
  std::vector<std::string> args;
  std::function<void()> in_child;  // runs in the child just before the renderer starts
  std::function<void(pid_t)> while_running;
  std::string program = PLUMEFIELD_RENDER;
};

// Starts the renderer as a user would.
Outcome Render(const RenderRun& run) {
  std::vector<std::string> args{run.program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  return RunProgramAsUser(ProgramRun{args, run.in_child, run.while_running});
}

Outcome Render(const std::vector<std::string>& args) {
  return Render(RenderRun{args, {}, {}});
}

// Grey levels of a made-up terrain: smooth land and sea with a black lake, so the mask rule, both
// signs and the borders all take part.
std::vector<uint16_t> Terrain(int width, int height, double phase = 0.0) {
  std::vector<uint16_t> grey(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double h = 0.5 + 0.45 * std::sin(x * 0.023 + phase) * std::cos(y * 0.031 + 0.4);
      const bool lake =
          (x - width / 2) * (x - width / 2) + (y - height / 3) * (y - height / 3) < 60;
      grey[static_cast<size_t>(y) * width + x] = lake ? 0 : static_cast<uint16_t>(h * 255);
    }
  }
  return grey;
}

// The accumulator after `passes` passes over the top-left size of `map`: by the direct sums where
// they are affordable, else one pass at a time by the transforms the field library's own tests
// hold to the direct sums.
Grid ReferenceAccumulator(const fs::path& map, FieldSize size, int passes) {
  ImageLoad loaded = LoadImageFile(map);
  EXPECT_TRUE(loaded.image) << loaded.error;
  Grid heights = MakeGrid(size.width, size.height);
  GridFromImage(*loaded.image, heights);
  ReshapeHeights(heights);
  return ExpectedAccumulator(heights, passes);
}

// A TIFF read through GDAL, as GIS tools read it.
struct FloatTiff {
  int width = 0, height = 0, bands = 0;
  GDALDataType type = GDT_Unknown;
  Grid values;  // band 1, x-major
};

FloatTiff ReadTiff(const fs::path& path) {
  FloatTiff tiff;
  GDALAllRegister();
  GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
  if (!dataset) {
    ADD_FAILURE() << "cannot read " << path;
    return tiff;
  }
  tiff.width = GDALGetRasterXSize(dataset);
  tiff.height = GDALGetRasterYSize(dataset);
  tiff.bands = GDALGetRasterCount(dataset);
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  tiff.type = GDALGetRasterDataType(band);
  tiff.values = MakeGrid(tiff.width, tiff.height);
  std::vector<float> row(static_cast<size_t>(tiff.width));
  for (int y = 0; y < tiff.height; ++y) {  // top row first
    if (GDALRasterIO(band, GF_Read, 0, y, tiff.width, 1, row.data(), tiff.width, 1, GDT_Float32, 0,
                     0) != CE_None) {
      ADD_FAILURE() << "row " << y;
    }
    for (int x = 0; x < tiff.width; ++x) tiff.values.at(x, y) = row[static_cast<size_t>(x)];
  }
  GDALClose(dataset);
  return tiff;
}

// The values of a single-channel 32-bit floating-point TIFF as an x-major grid.
Grid ReadFloatTiff(const fs::path& path) {
  return ReadTiff(path).values;
}

// Float pictures hold the accumulator rounded to single precision, with its exact zeros.
void ExpectFloatPictureOf(const Grid& accumulator, const Grid& picture) {
  ASSERT_EQ(picture.width, accumulator.width);
  ASSERT_EQ(picture.height, accumulator.height);
  double low = 0.0, high = 0.0;
  GridRange(accumulator, low, high);
  for (int64_t x = 0; x < picture.width; ++x) {
    for (int64_t y = 0; y < picture.height; ++y) {
      const double want = accumulator.at(x, y);
      ASSERT_NEAR(picture.at(x, y), want, std::fabs(want) * 1e-7 + high * 1e-12) << x << ", " << y;
      if (want == 0.0) {
        ASSERT_EQ(picture.at(x, y), 0.0) << x << ", " << y;
      }
    }
  }
}

struct GreyPicture {
  int width = 0, height = 0, depth = 0;
  std::vector<int> samples;  // row-major
};

// The samples of a grey PNG as written: read with libpng itself, since the program's loader would
// mask the black pixels and cut 16 bits to 8.
GreyPicture ReadGreyPng(const fs::path& path) {
  GreyPicture picture;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    ADD_FAILURE() << "no file " << path;
    return picture;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    picture.width = static_cast<int>(png_get_image_width(png, info));
    picture.height = static_cast<int>(png_get_image_height(png, info));
    picture.depth = png_get_bit_depth(png, info);
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_GRAY);
    row.resize(png_get_rowbytes(png, info));
    for (int y = 0; y < picture.height; ++y) {
      png_read_row(png, row.data(), nullptr);
      for (int x = 0; x < picture.width; ++x) {
        picture.samples.push_back(picture.depth == 16 ? row[2 * x] << 8 | row[2 * x + 1] : row[x]);
      }
    }
  } else {
    ADD_FAILURE() << "cannot read " << path;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
  return picture;
}

// The picture is the accumulator normalised onto 0…top: a level may be one off only where a value
// sits on a level's boundary.
// The picture of a field that agrees with `accumulator` (the direct sums) to 1e-12 of its largest
// cell, as every form of the passes does: each pixel is a level such a field gives, its range
// taken as the program takes it (RangeForLevels), every value and both ends of the range free to
// move by that much. Where no such move crosses the edge of a level the pixel is exact.
void ExpectPictureOf(const Grid& accumulator, const GreyPicture& picture, int top) {
  ASSERT_EQ(picture.width, accumulator.width);
  ASSERT_EQ(picture.height, accumulator.height);
  double low = 0.0, high = 0.0;
  GridRange(accumulator, low, high);
  const double bound = 1e-12 * std::max(std::fabs(low), std::fabs(high));
  // A level only falls as the range's ends rise, and only rises with the value.
  auto level = [&](double value, double move_value, double move_ends) {
    double l = low + move_ends, h = high + move_ends;
    RangeForLevels(l, h);
    return GreyLevel(value + move_value, l, h - l, true, top);
  };
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const double v = accumulator.at(x, y);
      int least = top, most = 0;
      for (const double ends : {-bound, bound}) {
        least = std::min(least, level(v, -bound, ends));
        most = std::max(most, level(v, bound, ends));
      }
      const int got = picture.samples[static_cast<size_t>(y) * picture.width + x];
      ASSERT_TRUE(least <= got && got <= most)
          << x << ", " << y << ": " << got << " where " << least << " to " << most;
    }
  }
}

// Every file under the folder and what it holds (a link as "-> target").
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = ReadFile(entry.path());
    } else if (entry.is_directory()) {
      files[name] = "<dir>";
    } else {
      files[name] = "<node>";
    }
  }
  return files;
}

bool IsPng(const std::string& bytes) {
  return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

bool IsTemporary(const fs::path& path) {
  return path.filename().string().rfind(".plumefield-", 0) == 0;
}

// Waits until the renderer has begun to write a picture into the folder; false if it never does.
bool WaitForATemporary(const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (IsTemporary(entry.path())) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// What a writer leaves in a folder besides whole pictures: the names of its temporaries.
std::vector<std::string> TemporariesIn(const fs::path& folder) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (IsTemporary(entry.path())) left.push_back(entry.path().filename());
  }
  return left;
}

// A copy of the renderer that another user can start: the build may lie where only its owner can
// reach (a checkout in root's home is mode 0700).
std::string ProgramForAnyUser(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path copy = dir / "plumefield-render";
  fs::copy_file(PLUMEFIELD_RENDER, copy, fs::copy_options::overwrite_existing);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

// Drops to the unprivileged user (root may write anywhere).
void BecomeNobody() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    _exit(126);
  }
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/plumefield-render-XXXXXX";
    dir_ = mkdtemp(name);
    chmod(dir_.c_str(), 0755);
    map_ = dir_ / "terrain.png";
    ASSERT_EQ(SaveGreyPng(map_, 520, 515, 8, Terrain(520, 515)), "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, map_;
};

TEST_F(RenderTest, WritesTheLevelsTheWindowShows) {
  for (int passes : {1, 4, 9}) {
    SCOPED_TRACE(passes);
    const fs::path output = dir_ / ("field" + std::to_string(passes) + ".png");
    const Outcome run = Render({"--passes", std::to_string(passes), "--size", "512", map_, output});
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(run.err, "");  // no progress bar when stderr is not a terminal
    ExpectPictureOf(ReferenceAccumulator(map_, {}, passes), ReadGreyPng(output), 255);
  }
  // The whole map is the default field, never its top-left corner alone.
  const Outcome whole = Render({"--passes=9", map_, dir_ / "whole.png"});
  ASSERT_EQ(whole.exit_code(), 0) << whole.err;
  const Outcome full = Render({"--passes=9", "--size=full", map_, dir_ / "full.png"});
  ASSERT_EQ(full.exit_code(), 0) << full.err;
  EXPECT_EQ(ReadGreyPng(dir_ / "whole.png").width, 520);
  EXPECT_EQ(ReadFile(dir_ / "whole.png"), ReadFile(dir_ / "full.png"));
}

TEST_F(RenderTest, FieldsOfAnySizeFollowTheSameRules) {
  const fs::path odd = dir_ / "odd.png";
  ASSERT_EQ(SaveGreyPng(odd, 203, 141, 8, Terrain(203, 141, 1.0)), "");
  struct Case {
    std::vector<std::string> size_args;
    fs::path map;
    FieldSize size;
  };
  const std::vector<Case> cases = {
      {{"--size", "full"}, odd, {203, 141}},
      {{"--size", "full"}, map_, {520, 515}},
      {{"--size", "100"}, map_, {100, 100}},
      {{"--size", "1"}, map_, {1, 1}},
  };
  for (const Case& c : cases) {
    for (int passes : {1, 6, 12}) {
      SCOPED_TRACE(c.map.filename().string() + " " + c.size_args[1] + ", passes " +
                   std::to_string(passes));
      const fs::path output = dir_ / "sized.png";
      std::vector<std::string> args = c.size_args;
      args.insert(args.end(), {"--passes", std::to_string(passes), "--depth", "16", c.map, output});
      const Outcome run = Render(args);
      ASSERT_EQ(run.exit_code(), 0) << run.err;
      ExpectPictureOf(ReferenceAccumulator(c.map, c.size, passes), ReadGreyPng(output), 65535);
    }
  }
}

TEST_F(RenderTest, EachPassGivesItsOwnNumberedPicture) {
  const fs::path small = dir_ / "small.png";
  ASSERT_EQ(SaveGreyPng(small, 61, 47, 8, Terrain(61, 47)), "");
  const Outcome run =
      Render({"--each", "--passes", "12", "--size", "full", small, dir_ / "steps.png"});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  for (int pass = 0; pass < 12; ++pass) {
    SCOPED_TRACE(pass);
    char name[32];
    std::snprintf(name, sizeof name, "steps-%02d.png", pass);
    ExpectPictureOf(ReferenceAccumulator(small, {61, 47}, pass + 1), ReadGreyPng(dir_ / name), 255);
  }
  EXPECT_FALSE(fs::exists(dir_ / "steps.png"));
  EXPECT_FALSE(fs::exists(dir_ / "steps-12.png"));
  // Fewer than ten passes: one digit. A name without an extension takes the number at its end.
  ASSERT_EQ(Render({"--each", "--passes", "3", map_, dir_ / "plain"}).exit_code(), 0);
  for (const char* name : {"plain-0", "plain-1", "plain-2"}) {
    EXPECT_TRUE(IsPng(ReadFile(dir_ / name))) << name;
  }
}

TEST_F(RenderTest, FloatDepthWritesTheAccumulatorItself) {
  const fs::path small = dir_ / "small.png";
  ASSERT_EQ(SaveGreyPng(small, 77, 39, 8, Terrain(77, 39)), "");
  const fs::path output = dir_ / "raw.tiff";
  const Outcome run =
      Render({"--depth", "float", "--passes", "7", "--size", "full", small, output});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  const Grid accumulator = ReferenceAccumulator(small, {77, 39}, 7);
  const FloatTiff tiff = ReadTiff(output);
  EXPECT_EQ(tiff.width, 77);
  EXPECT_EQ(tiff.height, 39);
  EXPECT_EQ(tiff.bands, 1);
  EXPECT_EQ(tiff.type, GDT_Float32);
  ExpectFloatPictureOf(accumulator, tiff.values);
}

TEST_F(RenderTest, EachStopsAfterTheLastPassThatChangesTheField) {
  const fs::path small = dir_ / "small.png";
  ASSERT_EQ(SaveGreyPng(small, 61, 47, 8, Terrain(61, 47)), "");
  fs::create_directories(dir_ / "out");
  const Outcome run = Render(
      {"--each", "--passes", "1000000", "--depth", "float", small, dir_ / "out" / "steps.tif"});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  // One line says which pass was the last to change the field, and nothing is written after it.
  const std::string said = " is the last that changes the field; the pictures of passes ";
  const size_t at = run.err.find(said);
  ASSERT_NE(at, std::string::npos) << run.err;
  const size_t number = run.err.rfind("pass ", at) + 5;
  const int last = std::stoi(run.err.substr(number, at - number));
  EXPECT_NE(run.err.find(std::to_string(last + 1) + " to 999999 would be the same"),
            std::string::npos)
      << run.err;
  EXPECT_GT(last, 20);
  EXPECT_LT(last, 80);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()),
            last + 1);
  char name[32];
  std::snprintf(name, sizeof name, "steps-%06d.tif", last);
  ExpectFloatPictureOf(ReferenceAccumulator(small, {61, 47}, 200),
                       ReadFloatTiff(dir_ / "out" / name));
}

TEST_F(RenderTest, DroppedEdgesAreTheDirectSumsWithFloorForTruncation) {
  const fs::path small = dir_ / "small.png";
  ASSERT_EQ(SaveGreyPng(small, 37, 29, 8, Terrain(37, 29, 2.0)), "");
  ImageLoad loaded = LoadImageFile(small);
  ASSERT_TRUE(loaded.image) << loaded.error;
  Grid heights = MakeGrid(37, 29);
  GridFromImage(*loaded.image, heights);
  ReshapeHeights(heights);
  Grid dropped = MakeGrid(37, 29);
  KernelState state;
  for (int passes = 1; passes <= 8; ++passes) {
    Grid kernel = MakeGrid(KernelColumns(state), KernelRows(state));
    BuildPlumeKernel(state, kernel);
    SplatField(heights, kernel, state, dropped, EdgeRule::kDrop);
    GrowKernelState(state);
    if (passes != 1 && passes != 4 && passes != 8) continue;
    SCOPED_TRACE(passes);
    const fs::path output = dir_ / "dropped.tif";
    const Outcome run = Render(
        {"--edges", "drop", "--depth", "float", "--passes", std::to_string(passes), small, output});
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    ExpectFloatPictureOf(dropped, ReadFloatTiff(output));
  }
  // The default keeps the window's rule: the top row and left column take what falls between.
  ASSERT_EQ(Render({"--depth", "float", "--passes", "8", small, dir_ / "kept.tif"}).exit_code(), 0);
  EXPECT_GT(ReadFloatTiff(dir_ / "kept.tif").at(0, 0),
            ReadFloatTiff(dir_ / "dropped.tif").at(0, 0));
  EXPECT_EQ(Render({"--edges", "wrap", small, dir_ / "o.png"}).exit_code(), 2);
}

TEST_F(RenderTest, ABatchWritesEveryMapThatCanBeUsedAndReportsTheRest) {
  fs::create_directories(dir_ / "maps");
  fs::create_directories(dir_ / "out");
  std::vector<std::string> maps;
  for (int i = 0; i < 5; ++i) {
    const fs::path map = dir_ / "maps" / ("tile" + std::to_string(i) + ".png");
    ASSERT_EQ(SaveGreyPng(map, 90 + i, 70, 8, Terrain(90 + i, 70, i)), "");
    maps.push_back(map);
  }
  std::ofstream(dir_ / "maps" / "broken.png") << "\x89PNG\r\n\x1a\n not really";
  maps.insert(maps.begin() + 2, (dir_ / "maps" / "broken.png").string());
  maps.insert(maps.begin() + 4, (dir_ / "maps" / "missing.png").string());
  std::vector<std::string> args = {"--out-dir", dir_ / "out", "--size", "full", "--passes", "8"};
  args.insert(args.end(), maps.begin(), maps.end());
  const Outcome run = Render(args);
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_NE(run.err.find((dir_ / "maps" / "broken.png").string() + ": the PNG data is damaged"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find((dir_ / "maps" / "missing.png").string() + ": the file does not exist"),
            std::string::npos)
      << run.err;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const fs::path map = dir_ / "maps" / ("tile" + std::to_string(i) + ".png");
    ExpectPictureOf(ReferenceAccumulator(map, {90 + i, 70}, 8),
                    ReadGreyPng(dir_ / "out" / ("tile" + std::to_string(i) + ".png")), 255);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 5);

  // Float pictures are TIFFs; every pass of every map is numbered.
  const Outcome each = Render({"--out-dir", dir_ / "out", "--size", "full", "--each", "--passes",
                               "2", "--depth", "float", maps[0], maps[1]});
  ASSERT_EQ(each.exit_code(), 0) << each.err;
  for (const char* name : {"tile0-0.tif", "tile0-1.tif", "tile1-0.tif", "tile1-1.tif"}) {
    EXPECT_TRUE(fs::exists(dir_ / "out" / name)) << name;
  }
}

TEST_F(RenderTest, RefusesBadInputOutputAndUsageWithAClearReason) {
  const std::string original = ReadFile(map_);
  fs::create_directory(dir_ / "a directory");
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "two");
  fs::copy_file(map_, dir_ / "one" / "same.png");
  fs::copy_file(map_, dir_ / "two" / "same.jpg");
  fs::create_symlink(map_, dir_ / "link.png");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // a part of the one line on stderr
  };
  const std::vector<Case> cases = {
      {"missing map",
       {dir_ / "nothing.png", dir_ / "o.png"},
       1,
       (dir_ / "nothing.png").string() + ": the file does not exist"},
      {"map is a directory", {dir_ / "a directory", dir_ / "o.png"}, 1, "a directory"},
      {"map smaller than the field",
       {"--size", "600", map_, dir_ / "o.png"},
       1,
       "the picture is 520\u00d7515, it must be at least 600\u00d7600"},
      {"output is the input", {map_, map_}, 1, "it is the input map"},
      {"output through a link to the input", {map_, dir_ / "link.png"}, 1, "it is the input map"},
      {"a batch output is an input", {"--out-dir", dir_, map_}, 1, "it is the input map"},
      {"two maps of one name",
       {"--out-dir", dir_, dir_ / "one" / "same.png", dir_ / "two" / "same.jpg"},
       2,
       "would both be written to " + (dir_ / "same.png").string()},
      {"output in a missing folder", {map_, dir_ / "no/such/o.png"}, 1, "does not exist"},
      {"output is a directory", {map_, dir_ / "a directory"}, 1, "it is a directory"},
      {"batch into a file", {"--out-dir", dir_ / "link.png", map_}, 1, "not a folder"},
      {"no output", {map_}, 2, "usage:"},
      {"an empty output", {map_, ""}, 2, "OUTPUT is an empty name"},
      {"an empty map", {"", dir_ / "o.png"}, 2, "MAP is an empty name"},
      {"an empty map in a batch", {"--out-dir", dir_, map_, ""}, 2, "MAP is an empty name"},
      {"an option with no value", {map_, dir_ / "o.png", "--passes"}, 2, "--passes needs a value"},
      {"a flag with a value", {"--each=no", map_, dir_ / "o.png"}, 2, "--each takes no value"},
      {"in place without mpirun", {"--in-place", map_, dir_ / "o.png"}, 2, "under mpirun"},
      {"unknown option", {"--fast", map_, dir_ / "o.png"}, 2, "unknown option --fast"},
      {"passes not a number", {"--passes", "many", map_, dir_ / "o.png"}, 2, "--passes"},
      {"zero passes", {"--passes", "0", map_, dir_ / "o.png"}, 2, "--passes"},
      {"size too large", {"--size", "2147483648", map_, dir_ / "o.png"}, 2, "--size"},
      {"depth other than 8, 16 or float", {"--depth", "12", map_, dir_ / "o.png"}, 2, "--depth"},
      {"float into a PNG name", {"--depth", "float", map_, dir_ / "o.png"}, 2, ".tif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot(dir_);
    const Outcome run = Render(c.args);
    EXPECT_EQ(run.exit_code(), c.exit_code);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(Snapshot(dir_), before);  // nothing written, nothing left behind
  }
  EXPECT_EQ(ReadFile(map_), original);
  const Outcome help = Render({"--help"});
  EXPECT_EQ(help.exit_code(), 0);
  // The help is the table's: every option, and what the README says of them.
  for (const char* line : {"--size full", "--sea-level Z", "--out-dir DIR", "--in-place",
                           "about 40% less memory", "at most 8"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
  const Outcome version = Render({"--version"});
  EXPECT_EQ(version.exit_code(), 0);
  EXPECT_EQ(version.out.rfind("plumefield-render ", 0), 0u) << version.out;
}

// What each kind of existing output becomes, and that nothing else in the folder changes.
TEST_F(RenderTest, OutputsThatAreNotPlainFilesAreWrittenThroughNeverReplaced) {
  const fs::path work = dir_ / "work";
  fs::create_directories(work / "target");
  fs::create_directories(work / "elsewhere");
  const std::string picture = [&] {
    EXPECT_EQ(Render({map_, dir_ / "reference.png"}).exit_code(), 0);
    return ReadFile(dir_ / "reference.png");
  }();
  ASSERT_TRUE(IsPng(picture));

  struct Case {
    std::string name;
    std::function<void()> arrange;     // makes the files of the case inside `work`
    std::string output;                // relative to `work`
    std::function<void()> check;       // what must hold afterwards, besides nothing else changing
    std::vector<std::string> changed;  // the files the run may change
    int exit_code = 0;
    std::string message = {};  // a part of the line on stderr when it fails
    bool as_nobody = false;
  };
  const bool root = geteuid() == 0;
  const std::vector<Case> cases = {
      {"a link to a file is written through",
       [&] {
         std::ofstream(work / "target" / "latest.png") << "old";
         fs::create_symlink("target/latest.png", work / "out.png");
       },
       "out.png",
       [&] {
         EXPECT_TRUE(fs::is_symlink(work / "out.png"));
         EXPECT_EQ(ReadFile(work / "target" / "latest.png"), picture);
       },
       {"target/latest.png"}},
      {"a link into another folder, through a linked folder",
       [&] { fs::create_directory_symlink("elsewhere", work / "linked"); },
       "linked/new.png",
       [&] { EXPECT_EQ(ReadFile(work / "elsewhere" / "new.png"), picture); },
       {"elsewhere/new.png"}},
      {"a dangling link gets its target made",
       [&] { fs::create_symlink("target/future.png", work / "dangling.png"); },
       "dangling.png",
       [&] { EXPECT_EQ(ReadFile(work / "target" / "future.png"), picture); },
       {"target/future.png"}},
      {"a file's permission bits are kept",
       [&] {
         std::ofstream(work / "private.png") << "old";
         fs::permissions(work / "private.png", fs::perms::owner_read | fs::perms::owner_write);
       },
       "private.png",
       [&] {
         EXPECT_EQ(ReadFile(work / "private.png"), picture);
         EXPECT_EQ(fs::status(work / "private.png").permissions(),
                   fs::perms::owner_read | fs::perms::owner_write);
       },
       {"private.png"}},
      {"a name as long as the system allows",
       [] {},
       std::string(250, 'n') + ".png",
       [&] { EXPECT_EQ(ReadFile(work / (std::string(250, 'n') + ".png")), picture); },
       {std::string(250, 'n') + ".png"}},
      {"a read-only folder refuses the output",
       [&] {
         fs::create_directory(work / "locked");
         fs::permissions(work / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                              fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
       },
       "locked/out.png",
       [] {},
       {},
       1,
       "cannot take a new file",
       true},
  };
  std::vector<Case> all = cases;
  if (root) {
    // Device nodes of its own, never the machine's: the null device takes the bytes, the full
    // one says why it cannot.
    all.push_back(
        {"a null device takes the bytes",
         [&] { ASSERT_EQ(mknod((work / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
         "null",
         [&] { EXPECT_FALSE(fs::is_regular_file(work / "null")); },
         {}});
    all.push_back(
        {"a full device fails with its reason",
         [&] { ASSERT_EQ(mknod((work / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0); },
         "full",
         [&] { EXPECT_FALSE(fs::is_regular_file(work / "full")); },
         {},
         1,
         "No space left on device"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work / "target");
    fs::create_directories(work / "elsewhere");
    chmod(dir_.c_str(), 0755);
    c.arrange();
    auto before = Snapshot(work);
    RenderRun how{{map_, (work / c.output).string()}, {}, {}};
    if (c.as_nobody) {
      how.in_child = BecomeNobody;
      how.program = ProgramForAnyUser(dir_ / "program");
    }
    const Outcome run = Render(how);
    EXPECT_EQ(run.exit_code(), c.exit_code) << run.err;
    if (c.exit_code != 0) {
      EXPECT_NE(run.err.find((work / c.output).string() + ": "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    c.check();
    auto after = Snapshot(work);
    for (const std::string& name : c.changed) {
      before.erase(name);
      after.erase(name);
    }
    EXPECT_EQ(after, before);
  }
}

TEST_F(RenderTest, StandardOutputTakesThePictureWhateverItIs) {
  const Outcome reference = Render({map_, dir_ / "reference.png"});
  ASSERT_EQ(reference.exit_code(), 0);
  // A pipe.
  // Through the process's own descriptor link, the one /dev/stdout points to: a fault here can
  // never replace the machine's /dev node, and a rename over /proc would fail loudly.
  const Outcome piped = Render({map_, "/proc/self/fd/1"});
  EXPECT_EQ(piped.exit_code(), 0) << piped.err;
  EXPECT_EQ(piped.out, ReadFile(dir_ / "reference.png"));
  // A file the shell opened: the file gets the picture.
  const fs::path redirected = dir_ / "redirected.png";
  const Outcome to_file =
      Render(RenderRun{{map_, "/proc/self/fd/1"},
                       [&] {
                         const int fd =
                             open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                         dup2(fd, STDOUT_FILENO);
                         close(fd);
                       },
                       {}});
  EXPECT_EQ(to_file.exit_code(), 0) << to_file.err;
  EXPECT_EQ(ReadFile(redirected), ReadFile(dir_ / "reference.png"));
  // Float pictures into a named pipe, which cannot seek back to the TIFF's directory.
  const fs::path fifo = dir_ / "pipe.tif";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = ReadFile(fifo); });
  const Outcome tiff = Render({"--depth", "float", map_, fifo});
  reader.join();
  EXPECT_EQ(tiff.exit_code(), 0) << tiff.err;
  ASSERT_GT(received.size(), 512u * 512u * 4u);
  EXPECT_EQ(received.compare(0, 4, "II*\0", 4), 0);
  EXPECT_FALSE(fs::is_regular_file(fifo));
}

// `{ echo header; plumefield-render map.png /proc/self/fd/1; echo trailer; } >> log`: an output
// that names a descriptor the renderer was given goes into that descriptor where it stands (at its
// offset, or appended), never over the file behind it. A TIFF, whose offsets count from the start
// of its file, is made whole first and written as a stream.
TEST_F(RenderTest, ADescriptorOnAFileIsWrittenWhereItStands) {
  fs::create_symlink("/proc/self/fd/1", dir_ / "field.tif");  // a TIFF's name for the descriptor
  fs::create_symlink("/dev/stdout", dir_ / "grey.tif");
  struct Case {
    std::string name;
    std::vector<std::string> options;
    fs::path output;
    int mode;  // how the shell opened the file
  };
  const std::vector<Case> cases = {
      {"a PNG appended", {}, "/proc/self/fd/1", O_APPEND},
      {"a PNG after a header", {}, "/dev/fd/1", O_TRUNC},
      {"a float TIFF after a header", {"--depth", "float"}, dir_ / "field.tif", O_TRUNC},
      {"a GeoTIFF appended", {"--depth", "16"}, dir_ / "grey.tif", O_APPEND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {map_, dir_ / ("reference" + c.output.extension().string())});
    ASSERT_EQ(Render(args).exit_code(), 0);
    const std::string picture = ReadFile(args.back());
    const fs::path log = dir_ / "log.bin";
    std::ofstream(log) << "earlier line\n";
    const int fd = open(log.c_str(), O_WRONLY | c.mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "header\n", 7), 7);
    args.back() = c.output;
    const Outcome run = Render(RenderRun{args, [fd] { dup2(fd, STDOUT_FILENO); }, {}});
    EXPECT_EQ(write(fd, "trailer\n", 8), 8);
    close(fd);
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    const std::string want =
        (c.mode == O_APPEND ? "earlier line\n" : "") + ("header\n" + picture) + "trailer\n";
    const std::string got = ReadFile(log);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the log is not its lines around the picture";
  }
}

// Two outputs of a batch that are one pipe or one descriptor would be written at once into one
// stream: refused before any work, as two outputs that are one file are.
TEST_F(RenderTest, TwoOutputsThatAreOneStreamAreRefusedLikeOneFile) {
  const fs::path out = dir_ / "out", fifo = dir_ / "pipe";
  for (const char* name : {"m0.png", "m1.png"}) fs::copy_file(map_, dir_ / name);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string name;
    std::string link0, link1;  // where out/m0.png and out/m1.png point
    std::string where;         // the one destination, as the refusal names it
  };
  const std::vector<Case> cases = {
      {"two links to one named pipe", "../pipe", fifo.string(), fifo.string()},
      {"two names of standard output", "/dev/stdout", "/proc/self/fd/1", "standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    fs::create_symlink(c.link0, out / "m0.png");
    fs::create_symlink(c.link1, out / "m1.png");
    std::string received;
    std::thread reader([&] { received = ReadFile(fifo); });
    const Outcome run = Render({"--out-dir", out, dir_ / "m0.png", dir_ / "m1.png"});
    // Lets the reader go when nothing opened the pipe.
    const int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) close(release);
    reader.join();
    EXPECT_EQ(run.exit_code(), 2) << run.err;
    EXPECT_NE(run.err.find(" would both be written to " + c.where), std::string::npos) << run.err;
    EXPECT_EQ(received.size() + run.out.size(), 0u);
  }
}

// As `nohup plumefield-render ... &` starts it: hangups ignored by nohup, Ctrl-C and quit by the
// shell for a job in the background. A signal ignored when the renderer starts stays ignored.
TEST_F(RenderTest, SignalsTheCallerIgnoresStayIgnoredThroughABatch) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  std::vector<std::string> args = {"--out-dir", out, "--depth", "16"};
  for (int i = 0; i < 3; ++i) {
    const fs::path map = dir_ / ("m" + std::to_string(i) + ".png");
    ASSERT_EQ(SaveGreyPng(map, 2048, 1024, 8, Terrain(2048, 1024, i)), "");
    args.push_back(map);
  }
  const int ignored[] = {SIGHUP, SIGINT, SIGQUIT};
  bool while_writing = false;
  const Outcome run = Render(RenderRun{args,
                                       [&] {
                                         for (int signal_number : ignored) {
                                           signal(signal_number, SIG_IGN);
                                         }
                                       },
                                       [&](pid_t child) {
                                         while_writing = WaitForATemporary(out);
                                         for (int signal_number : ignored) {
                                           kill(child, signal_number);
                                         }
                                       }});
  EXPECT_TRUE(while_writing);
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadGreyPng(out / ("m" + std::to_string(i) + ".png")).height, 1024) << i;
  }
  EXPECT_EQ(TemporariesIn(out), std::vector<std::string>{});
}

// `ulimit -f 16`: a write past the limit fails with its reason, the temporary is removed and the
// batch goes on; the process is not ended by SIGXFSZ.
TEST_F(RenderTest, AFileSizeLimitFailsTheWriteAndLeavesNothing) {
  const fs::path out = dir_ / "out";
  fs::copy_file(map_, dir_ / "second.png");
  struct Case {
    std::vector<std::string> args;
    std::vector<fs::path> outputs;
  };
  const std::vector<Case> cases = {
      {{"--depth", "16", "--out-dir", out, map_, dir_ / "second.png"},
       {out / "terrain.png", out / "second.png"}},
      {{"--depth", "float", map_, out / "raw.tif"}, {out / "raw.tif"}},
      {{"--depth", "16", map_, out / "grey.tif"}, {out / "grey.tif"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputs.front().filename().string());
    fs::remove_all(out);
    fs::create_directories(out);
    const Outcome run = Render(RenderRun{c.args,
                                         [] {
                                           const rlimit limit{16 << 10, 16 << 10};
                                           setrlimit(RLIMIT_FSIZE, &limit);
                                         },
                                         {}});
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(run.exit_code(), 1) << run.err;
    for (const fs::path& output : c.outputs) {
      EXPECT_NE(run.err.find("cannot write " + output.string() + ": "), std::string::npos)
          << run.err;
    }
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(out)) << Snapshot(out).begin()->first;
  }
}

TEST_F(RenderTest, APlantedTemporaryIsNeverFollowed) {
  // The attack on a temporary named after the output and the process: a link planted at that name
  // by someone who knows the process number must not be written through.
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "precious";
  const fs::path output = dir_ / "out.png";
  const Outcome run = Render(RenderRun{{map_, output},
                                       [&] {
                                         const std::string pid = std::to_string(getpid());
                                         for (const std::string& name :
                                              {output.string() + ".partial-" + pid,
                                               output.string() + ".tmp", output.string() + "~"}) {
                                           symlink(victim.c_str(), name.c_str());
                                         }
                                       },
                                       {}});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(output));
  EXPECT_TRUE(IsPng(ReadFile(output)));
}

TEST_F(RenderTest, ASignalDuringAWriteLeavesNoPartialFile) {
  // Large 16-bit pictures take a while to compress: the signal comes while they are written, two
  // at a time in a batch. Pictures already in place stay; no temporary does.
  const fs::path out = dir_ / "out";
  std::vector<std::string> args = {"--depth", "16", "--out-dir", out};
  for (int i = 0; i < 2; ++i) {
    const fs::path map = dir_ / ("large" + std::to_string(i) + ".png");
    ASSERT_EQ(SaveGreyPng(map, 2048, 2048, 8, Terrain(2048, 2048, i)), "");
    args.push_back(map);
  }
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    fs::create_directories(out);
    const Outcome run = Render(RenderRun{args,
                                         [] {
                                           const rlimit no_core{0, 0};  // SIGQUIT's default
                                           setrlimit(RLIMIT_CORE, &no_core);
                                         },
                                         [&](pid_t child) {
                                           WaitForATemporary(out);
                                           kill(child, signal_number);
                                         }});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
    EXPECT_EQ(WTERMSIG(run.status), signal_number);
    EXPECT_EQ(TemporariesIn(out), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(out)) {
      EXPECT_TRUE(IsPng(ReadFile(entry.path()))) << entry.path();
    }
    fs::remove_all(out);
  }
}

// The renderer with its standard error on a terminal of its own, as a user at a shell has it:
// what the terminal showed, and how the renderer ended.
struct OnATerminal {
  std::string shown;
  int status = -1;
};

OnATerminal RenderOnATerminal(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(PLUMEFIELD_RENDER)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  OnATerminal run;
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    execv(PLUMEFIELD_RENDER, argv.data());
    _exit(127);
  }
  char buffer[4096];
  for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) {
    run.shown.append(buffer, static_cast<size_t>(got));
  }
  waitpid(child, &run.status, 0);
  close(terminal);
  return run;
}

TEST_F(RenderTest, TheProgressBarMovesThroughALongMap) {
  const fs::path large = dir_ / "large.png";
  ASSERT_EQ(SaveGreyPng(large, 4096, 2048, 8, Terrain(4096, 2048)), "");
  const OnATerminal run =
      RenderOnATerminal({"--passes", "12", "--depth", "16", large, dir_ / "field.png"});
  const std::string& shown = run.shown;
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << shown;
  for (const std::string& stage : {std::string("reading ["), std::string("12 passes ["),
                                   std::string("writing ["), "[" + std::string(30, '#') + "]"}) {
    EXPECT_NE(shown.find(stage), std::string::npos) << stage << " in " << shown;
  }
  // Drawn again at least once a second: every whole second of the bar's time shows on it, up to
  // the last it shows as it ends. (The process's own time is longer by its start and its end,
  // which on a busy machine take seconds.)
  int last = 0;
  for (size_t at = shown.find("] "); at != std::string::npos; at = shown.find("] ", at + 2)) {
    last = std::max(last, std::atoi(shown.c_str() + at + 2));
  }
  for (int second = 1; second < last; ++second) {
    EXPECT_NE(shown.find("] " + std::to_string(second) + " s"), std::string::npos)
        << second << " s of " << last << " in " << shown;
  }
  EXPECT_EQ(shown.back(), '\n');
}

TEST_F(RenderTest, ScriptsFollowThePlainProgressAndQuietSaysOnlyErrors) {
  const fs::path small = dir_ / "small.png";
  ASSERT_EQ(SaveGreyPng(small, 61, 47, 8, Terrain(61, 47)), "");
  const std::string done = "0...10...20...30...40...50...60...70...80...90...100 - done.\n";
  const std::string missing = (dir_ / "missing.png").string();
  const std::string failure =
      "plumefield-render: cannot use " + missing + ": the file does not exist\n";
  fs::create_directories(dir_ / "out");
  const fs::path out = dir_ / "out" / "field.png";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // exactly
  };
  // Deep passes of --each make a note; a batch with a missing map a failure.
  const std::vector<Case> cases = {
      {{"--progress", small, out}, 0, done},
      {{small, out}, 0, ""},
      {{"--progress", "-q", small, out}, 0, ""},
      {{"--quiet", "--each", "--passes", "100", small, out}, 0, ""},
      {{"-q", "--out-dir", dir_ / "out", small, missing}, 1, failure},
      {{"--progress=yes", small, out}, 2, "plumefield-render: --progress takes no value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome run = Render(c.args);
    EXPECT_EQ(run.exit_code(), c.exit_code) << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find("usage: ")), c.err);
  }
  // A batch that fails breaks the progress's line for the failure's and goes on in the line
  // after it, in step, to its end; it is not done. The other map may already be under way when
  // the missing one is told, so some of its dots may come before the failure.
  const Outcome batch = Render({"--progress", "--out-dir", dir_ / "out", missing, small});
  EXPECT_EQ(batch.exit_code(), 1);
  const size_t at = batch.err.find(failure);
  ASSERT_NE(at, std::string::npos) << batch.err;
  const std::string before = batch.err.substr(0, at);
  const std::string after = batch.err.substr(at + failure.size());
  ASSERT_TRUE(before.size() > 1 && before.back() == '\n') << batch.err;
  ASSERT_TRUE(after.size() > 1 && after.back() == '\n') << batch.err;
  const std::string ticks = before.substr(0, before.size() - 1) + after.substr(0, after.size() - 1);
  EXPECT_EQ(done.rfind(ticks, 0), 0u) << batch.err;
  EXPECT_EQ(ticks.find("100"), std::string::npos) << batch.err;

  // On a terminal the bar stays the bar, --progress or not; quiet draws nothing.
  const OnATerminal bar = RenderOnATerminal({"--progress", small, out});
  EXPECT_NE(bar.shown.find("[" + std::string(30, '#') + "]"), std::string::npos) << bar.shown;
  EXPECT_EQ(bar.shown.find("..."), std::string::npos) << bar.shown;
  EXPECT_EQ(RenderOnATerminal({"-q", small, out}).shown, "");
}

TEST_F(RenderTest, NotEnoughMemoryIsARefusalNotACrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs the address space a limit would take away";
#endif
  // A large map that compresses to little: its decoded frame alone passes the limit. A smaller
  // one decodes, and its whole field cannot be had.
  const fs::path huge = dir_ / "huge.png", large = dir_ / "large.png";
  ASSERT_EQ(SaveGreyPng(huge, 8192, 8192, 8, std::vector<uint16_t>(8192 * 8192, 200)), "");
  ASSERT_EQ(SaveGreyPng(large, 4096, 4096, 8, std::vector<uint16_t>(4096 * 4096, 90)), "");
  struct Case {
    fs::path map;
    std::string message;
  };
  for (const Case& c : {Case{huge, "not enough memory to decode a 8192\u00d78192 picture"},
                        Case{large, "not enough memory for the 4096\u00d74096 field"}}) {
    SCOPED_TRACE(c.map.filename().string());
    const Outcome run = Render(RenderRun{{"--size", "full", "--passes", "9", c.map, dir_ / "o.png"},
                                         [] {
                                           const rlimit limit{200 << 20, 200 << 20};
                                           setrlimit(RLIMIT_AS, &limit);
                                         },
                                         {}});
    EXPECT_EQ(run.exit_code(), 1) << run.err;
    EXPECT_NE(run.err.find(c.map.string() + ": there is " + c.message), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "o.png"));
  }
}

TEST_F(RenderTest, PassesPastTheFieldsReachCostNothing) {
  const Outcome deep = Render({"--passes", "1000000", map_, dir_ / "deep.png"});
  ASSERT_EQ(deep.exit_code(), 0) << deep.err;
  ASSERT_EQ(Render({"--passes", "200", map_, dir_ / "shallow.png"}).exit_code(), 0);
  EXPECT_EQ(ReadFile(dir_ / "deep.png"), ReadFile(dir_ / "shallow.png"));
}

// ---- Plans kept between runs -------------------------------------------------------------------

// A run whose cache folder is `cache` ($XDG_CACHE_HOME), with PLUMEFIELD_PLAN set where `plan`
// names a value.
Outcome RenderWithCache(const std::vector<std::string>& args, const fs::path& cache,
                        const std::string& plan = {}) {
  const std::string folder = cache;
  return Render(RenderRun{args,
                          [folder, plan] {
                            setenv("XDG_CACHE_HOME", folder.c_str(), 1);
                            if (!plan.empty()) setenv("PLUMEFIELD_PLAN", plan.c_str(), 1);
                          },
                          {}});
}

// The file, or 0 where there is none: a file replaced is a new one.
ino_t InodeOf(const fs::path& path) {
  struct stat about {};
  return lstat(path.c_str(), &about) == 0 ? about.st_ino : 0;
}

class PlanCacheTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    odd_ = dir_ / "odd.png";
    ASSERT_EQ(SaveGreyPng(odd_, 203, 141, 8, Terrain(203, 141, 1.0)), "");
    reference_ = ReferenceAccumulator(odd_, {203, 141}, kPasses);
  }
  // The odd map's field by a run with these arguments before the map and its output.
  Outcome RunOdd(const fs::path& cache, const fs::path& output, std::vector<std::string> args = {},
                 const std::string& plan = {}) {
    args.insert(args.end(),
                {"--passes", std::to_string(kPasses), "--depth", "float", odd_, output});
    return RenderWithCache(args, cache, plan);
  }
  static constexpr int kPasses = 12;
  fs::path odd_;
  Grid reference_;
};

TEST_F(PlanCacheTest, MeasuredPlansAreKeptOnceAndReadByTheNextRun) {
  const fs::path cache = dir_ / "cache", wisdom = cache / "plumefield" / "fftw-double.wisdom";
  const Outcome first = RunOdd(cache, dir_ / "first.tif");
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  ExpectFloatPictureOf(reference_, ReadFloatTiff(dir_ / "first.tif"));
  const std::string kept = ReadFile(wisdom);
  EXPECT_EQ(kept.rfind("(fftw-3", 0), 0u) << kept.substr(0, 80);
  EXPECT_EQ(fs::status(cache / "plumefield").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(wisdom).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The next run finds every plan it needs there, measures none and so leaves the file as it
  // was; its plans being the first run's, so is its field, to the bit.
  const ino_t inode = InodeOf(wisdom);
  const Outcome second = RunOdd(cache, dir_ / "second.tif");
  ASSERT_EQ(second.exit_code(), 0) << second.err;
  EXPECT_EQ(InodeOf(wisdom), inode);
  EXPECT_EQ(ReadFile(wisdom), kept);
  EXPECT_EQ(ReadFile(dir_ / "second.tif"), ReadFile(dir_ / "first.tif"));

  // Estimated plans, by the option or the environment, read and keep nothing.
  const Outcome by_option = RunOdd(dir_ / "none", dir_ / "option.tif", {"--plan", "estimate"});
  ASSERT_EQ(by_option.exit_code(), 0) << by_option.err;
  ExpectFloatPictureOf(reference_, ReadFloatTiff(dir_ / "option.tif"));
  const Outcome by_variable = RunOdd(dir_ / "none", dir_ / "variable.tif", {}, "estimate");
  ASSERT_EQ(by_variable.exit_code(), 0) << by_variable.err;
  EXPECT_EQ(ReadFile(dir_ / "variable.tif"), ReadFile(dir_ / "option.tif"));
  EXPECT_FALSE(fs::exists(dir_ / "none"));
  // The option wins over the variable.
  const Outcome over = RunOdd(dir_ / "over", dir_ / "over.tif", {"--plan", "measure"}, "estimate");
  ASSERT_EQ(over.exit_code(), 0) << over.err;
  EXPECT_TRUE(fs::exists(dir_ / "over" / "plumefield" / "fftw-double.wisdom"));

  const Outcome bad_option = RunOdd(cache, dir_ / "bad.tif", {"--plan", "sometimes"});
  EXPECT_EQ(bad_option.exit_code(), 2);
  EXPECT_NE(bad_option.err.find("measure or estimate"), std::string::npos) << bad_option.err;
  const Outcome bad_variable = RunOdd(cache, dir_ / "bad.tif", {}, "sometimes");
  EXPECT_EQ(bad_variable.exit_code(), 2);
  EXPECT_NE(bad_variable.err.find("PLUMEFIELD_PLAN is measure or estimate, not 'sometimes'"),
            std::string::npos)
      << bad_variable.err;
  EXPECT_FALSE(fs::exists(dir_ / "bad.tif"));
}

// Lengths with a factor 7² take FFTW longer to measure on several threads than a run's budget
// (980² on 8 threads: 1.7 s here). What its search found in time is kept all the same, so the
// next run plans the size at once, with the same plans, rather than searching again.
TEST_F(PlanCacheTest, ASizeWhoseSearchRunsOutOfTimeIsKeptToo) {
  // Six passes: enough that a pass by transforms is far cheaper than by direct sums, whatever the
  // build measured of this machine.
  constexpr int kSlowPasses = 6;
  int side = 900;
  while (TransformShapeForPasses({side, side}, kSlowPasses).period_x % 49 != 0) ++side;
  const fs::path map = dir_ / "slow.png", cache = dir_ / "cache";
  const fs::path wisdom = cache / "plumefield" / "fftw-double.wisdom";
  ASSERT_EQ(SaveGreyPng(map, side, side, 8, Terrain(side, side, 0.5)), "");
  const auto run = [&](const fs::path& output) {
    return RenderWithCache({"--passes", std::to_string(kSlowPasses), "--threads", "8", "--depth",
                            "float", map, output},
                           cache);
  };
  const Outcome first = run(dir_ / "first.tif");
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  const std::string kept = ReadFile(wisdom);
  EXPECT_EQ(kept.rfind("(fftw-3", 0), 0u) << kept.substr(0, 80);
  const ino_t inode = InodeOf(wisdom);
  const Outcome second = run(dir_ / "second.tif");
  ASSERT_EQ(second.exit_code(), 0) << second.err;
  EXPECT_EQ(InodeOf(wisdom), inode);
  EXPECT_EQ(ReadFile(dir_ / "second.tif"), ReadFile(dir_ / "first.tif"));
}

TEST_F(PlanCacheTest, ADamagedForeignOrLinkedFileIsIgnoredAndReplacedWhole) {
  const fs::path good_cache = dir_ / "good";
  ASSERT_EQ(RunOdd(good_cache, dir_ / "good.tif").exit_code(), 0);
  const std::string good = ReadFile(good_cache / "plumefield" / "fftw-double.wisdom");
  const std::string single = ReadFile(good_cache / "plumefield" / "fftw-single.wisdom");
  ASSERT_FALSE(good.empty());
  const fs::path elsewhere = dir_ / "elsewhere.wisdom";
  { std::ofstream(elsewhere, std::ios::binary) << good; }
  struct Case {
    const char* what;
    std::string bytes;  // the file's, or empty for a link to `elsewhere`
  };
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"a digit changed",
       [&] {
         std::string changed = good;
         changed[changed.find("#x") + 2] = 'z';
         return changed;
       }()},
      {"not wisdom", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11)},
      {"the other precision's", single},
      {"a link", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path cache = dir_ / "damaged";
    const fs::path wisdom = cache / "plumefield" / "fftw-double.wisdom";
    fs::remove_all(cache);
    fs::create_directories(wisdom.parent_path());
    if (c.bytes.empty()) {
      fs::create_symlink(elsewhere, wisdom);
    } else {
      std::ofstream(wisdom, std::ios::binary) << c.bytes;
    }
    const Outcome run = RunOdd(cache, dir_ / "damaged.tif");
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectFloatPictureOf(reference_, ReadFloatTiff(dir_ / "damaged.tif"));
    // Its plans measured again, the file is whole wisdom in place of what was there, which the
    // next run reads without measuring anything.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(wisdom)));
    EXPECT_EQ(ReadFile(wisdom).rfind("(fftw-3", 0), 0u);
    const ino_t inode = InodeOf(wisdom);
    ASSERT_EQ(RunOdd(cache, dir_ / "again.tif").exit_code(), 0);
    EXPECT_EQ(InodeOf(wisdom), inode);
  }
  EXPECT_EQ(ReadFile(elsewhere), good);  // a link's file is never written through
}

TEST_F(PlanCacheTest, TwoRunsAtOnceKeepTheirPlansBoth) {
  const fs::path other = dir_ / "other.png";
  ASSERT_EQ(SaveGreyPng(other, 157, 190, 8, Terrain(157, 190, 2.0)), "");
  const fs::path cache = dir_ / "cache", wisdom = cache / "plumefield" / "fftw-double.wisdom";
  auto run_other = [&](const fs::path& output) {
    return RenderWithCache({"--passes", std::to_string(kPasses), "--depth", "float", other, output},
                           cache);
  };
  Outcome odd_run, other_run;
  std::thread beside([&] { other_run = run_other(dir_ / "other.tif"); });
  odd_run = RunOdd(cache, dir_ / "odd.tif");
  beside.join();
  ASSERT_EQ(odd_run.exit_code(), 0) << odd_run.err;
  ASSERT_EQ(other_run.exit_code(), 0) << other_run.err;
  ExpectFloatPictureOf(reference_, ReadFloatTiff(dir_ / "odd.tif"));
  ExpectFloatPictureOf(ReferenceAccumulator(other, {157, 190}, kPasses),
                       ReadFloatTiff(dir_ / "other.tif"));
  // Whichever wrote last took in what the other had written: both sizes run again measure
  // nothing.
  const ino_t inode = InodeOf(wisdom);
  ASSERT_NE(inode, 0u);
  ASSERT_EQ(RunOdd(cache, dir_ / "odd-again.tif").exit_code(), 0);
  ASSERT_EQ(run_other(dir_ / "other-again.tif").exit_code(), 0);
  EXPECT_EQ(InodeOf(wisdom), inode);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(cache / "plumefield")) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"fftw-double.wisdom", "fftw-single.wisdom", "wisdom.lock"}));
}

}  // namespace

namespace {

// Directions and roses as the renderer takes them, against the rule's own sums on a small map;
// the records they leave; and the bad inputs, each refused as bad usage on one line.
TEST_F(RenderTest, DirectionsAndRosesGiveTheRulesFieldAndRecordIt) {
  const fs::path small = dir_ / "small.png";
  ASSERT_EQ(SaveGreyPng(small, 31, 23, 8, Terrain(31, 23, 1.0)), "");
  ImageLoad loaded = LoadImageFile(small);
  ASSERT_TRUE(loaded.image) << loaded.error;
  Grid heights = MakeGrid(31, 23);
  GridFromImage(*loaded.image, heights);
  ReshapeHeights(heights);
  std::ofstream(dir_ / "rose.csv") << "bearing,weight\n# a station's week\n10,3\n200,1.5\n290,0\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<double> bearings, weights;
    EdgeRule edges;
    std::string record;  // the record's lines of the directions
  };
  const std::vector<Case> cases = {
      {{"--direction", "WSW"}, {247.5}, {1}, EdgeRule::kTruncate, "plumefield_direction=247.5"},
      {{"--direction", "-45", "--edges", "drop"},
       {-45},
       {1},
       EdgeRule::kDrop,
       "plumefield_direction=-45"},
      {{"--directions", "0:360:90"},
       {0, 90, 180, 270},
       {1, 1, 1, 1},
       EdgeRule::kTruncate,
       "plumefield_directions=0 90 180 270"},
      {{"--directions", "30,100", "--weights", "1,2"},
       {30, 100},
       {1, 2},
       EdgeRule::kTruncate,
       "plumefield_weights=1 2"},
      {{"--rose", (dir_ / "rose.csv").string(), "--edges", "drop"},
       {10, 200, 290},
       {3, 1.5, 0},
       EdgeRule::kDrop,
       "plumefield_directions=10 200 290"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Grid model = DirectedPasses(heights, 7, c.bearings, c.weights, c.edges);
    for (const bool each : {false, true}) {
      std::vector<std::string> args = c.args;
      const fs::path output = dir_ / "turned.tif";
      for (const std::string a : {"--depth", "float", "--passes", "7"}) args.push_back(a);
      if (each) args.push_back("--each");
      args.push_back(small);
      args.push_back(output);
      const Outcome run = Render(args);
      ASSERT_EQ(run.exit_code(), 0) << run.err;
      const fs::path last = each ? dir_ / "turned-6.tif" : output;
      ExpectFloatPictureOf(model, ReadFloatTiff(last));
      const std::string gdalinfo = ReadFile(last);
      EXPECT_NE(gdalinfo.find(c.record.substr(c.record.find('=') + 1)), std::string::npos);
    }
  }
  // 135 is the field without the option, bit for bit.
  ASSERT_EQ(Render({"--passes", "9", "--depth", "float", small, dir_ / "plain.tif"}).exit_code(),
            0);
  ASSERT_EQ(
      Render({"--passes", "9", "--depth", "float", "--direction", "SE", small, dir_ / "se.tif"})
          .exit_code(),
      0);
  EXPECT_EQ(ReadFloatTiff(dir_ / "plain.tif").cells, ReadFloatTiff(dir_ / "se.tif").cells);

  std::ofstream(dir_ / "empty.txt") << "# nothing here\n\n";
  std::ofstream(dir_ / "words.txt") << "0 1\nnorth 2\n";
  std::ofstream(dir_ / "negative.txt") << "0 1\n90 -2\n";
  std::ofstream(dir_ / "zeros.txt") << "0 0\n90 0\n";
  std::ofstream(dir_ / "three.txt") << "0 1 2\n";
  {
    std::ofstream many(dir_ / "many.txt");
    for (int i = 0; i < 3601; ++i) many << i * 0.1 << " 1\n";
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--direction", "NNNE"}, "--direction takes a bearing"},
      {{"--direction", "inf"}, "--direction takes a bearing"},
      {{"--directions", "0:90:0"}, "--directions takes a STEP above 0"},
      {{"--directions", "90:0:15"}, "--directions takes a TO no lower than FROM"},
      {{"--directions", "0:361:0.1"}, ""},  // 3600 directions once those equal modulo 360 go
      {{"--directions", "0:400:0.05"}, "--directions gives more than 3600 directions"},
      {{"--rose", (dir_ / "missing.txt").string()}, "missing.txt: no such file"},
      {{"--rose", (dir_ / "empty.txt").string()}, "empty.txt: holds no bearing and weight"},
      {{"--rose", (dir_ / "words.txt").string()}, "words.txt line 2: the bearing 'north'"},
      {{"--rose", (dir_ / "negative.txt").string()},
       "negative.txt line 2: the weight -2 is negative"},
      {{"--rose", (dir_ / "zeros.txt").string()}, "zeros.txt: every weight is 0"},
      {{"--rose", (dir_ / "three.txt").string()}, "three.txt line 1: takes a bearing and a weight"},
      {{"--rose", (dir_ / "many.txt").string()}, "many.txt line 3601: more than 3600 directions"},
      {{"--direction", "10", "--directions", "0:90:45"}, "give one of --direction"},
      {{"--weights", "1,2"}, "--weights gives the weights of a list of --directions"},
      {{"--directions", "0,90", "--weights", "1"}, "--weights gives 1 weights for 2"},
  };
  for (const auto& [args, line] : refused) {
    SCOPED_TRACE(line);
    std::vector<std::string> all = args;
    all.push_back(small);
    all.push_back((dir_ / "no.png").string());
    if (line.empty()) {
      all.insert(all.begin(), {"--passes", "2"});
      EXPECT_EQ(Render(all).exit_code(), 0);
      fs::remove(dir_ / "no.png");
      continue;
    }
    const Outcome run = Render(all);
    EXPECT_EQ(run.exit_code(), 2);
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "no.png"));
  }
}

}  // namespace

namespace {

// A DEM of hills stored north-up, or bottom-up (a positive pixel height, its last row north).
void WriteHills(const fs::path& path, int width, int height, bool bottom_up) {
  GDALAllRegister();
  GDALDatasetH data = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), width, height, 1,
                                 GDT_Float32, nullptr);
  ASSERT_NE(data, nullptr);
  double north_up[6] = {500000, 30, 0, 5200000, 0, -30};
  double flipped[6] = {500000, 30, 0, 5200000 - 30.0 * height, 0, 30};
  GDALSetGeoTransform(data, bottom_up ? flipped : north_up);
  std::vector<float> values;
  for (int row = 0; row < height; ++row) {
    const int y = bottom_up ? height - 1 - row : row;  // rows counted from the north
    for (int x = 0; x < width; ++x) {
      values.push_back(static_cast<float>(600 * std::sin(x * 0.11) * std::cos(y * 0.07) + 40));
    }
  }
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(data, 1), GF_Write, 0, 0, width, height, values.data(),
                         width, height, GDT_Float32, 0, 0),
            CE_None);
  GDALClose(data);
}

// A bearing is on the ground: a bottom-up copy of a DEM gives the north-up field turned upside
// down, within what the grid's own rounding of the offsets moves (a cell, which shows on the
// narrow plumes of the first passes), where taking the bearing in the grid's axes would point
// its plumes the other way.
TEST_F(RenderTest, ABottomUpRasterTakesItsBearingOnTheGround) {
  WriteHills(dir_ / "north.tif", 61, 47, false);
  WriteHills(dir_ / "south.tif", 61, 47, true);
  auto field = [&](const std::string& map, const std::string& bearing) {
    const fs::path output = dir_ / (map + "-" + bearing + ".tif");
    const Outcome run = Render({"--direction", bearing, "--passes", "9", "--depth", "float",
                                "--edges", "drop", dir_ / (map + ".tif"), output});
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    return ReadFloatTiff(output);
  };
  const Grid north = field("north", "60"), south = field("south", "60");
  const Grid other_way = field("north", "120");  // what the grid's axes would give, turned back
  double high = 0.0, off = 0.0, off_other = 0.0;
  // Three cells in from the borders, where the grids' rounding moves the plumes' ends apart.
  for (int64_t x = 3; x < north.width - 3; ++x) {
    for (int64_t y = 3; y < north.height - 3; ++y) {
      const double turned = south.at(x, north.height - 1 - y);
      high = std::max(high, north.at(x, y));
      off = std::max(off, std::fabs(turned - north.at(x, y)));
      off_other = std::max(off_other, std::fabs(other_way.at(x, y) - north.at(x, y)));
    }
  }
  EXPECT_LT(off, 0.15 * high);
  EXPECT_GT(off_other, 3.0 * off);
}

}  // namespace
