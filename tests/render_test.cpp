// plumefield-render as a user runs it: its pictures against the field library, and its errors.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "field/grid.h"
#include "field/plume.h"
#include "platform/image.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Outcome Render(const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv{const_cast<char*>(PLUMEFIELD_RENDER)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/plumefield-render-XXXXXX";
    dir_ = mkdtemp(name);
    // A 520 × 515 grey map: smooth terrain across the sea level, with a black lake.
    std::vector<uint16_t> grey(520 * 515);
    for (int y = 0; y < 515; ++y) {
      for (int x = 0; x < 520; ++x) {
        const double h = 0.5 + 0.45 * std::sin(x * 0.023) * std::cos(y * 0.031 + 0.4);
        const bool lake = (x - 300) * (x - 300) + (y - 200) * (y - 200) < 100;
        grey[size_t(y) * 520 + x] = lake ? 0 : static_cast<uint16_t>(h * 255);
      }
    }
    map_ = dir_ / "terrain.png";
    ASSERT_EQ(SaveGreyPng(map_, 520, 515, 8, grey), "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The accumulator after `passes` passes of the direct form, as the program computes it.
  Grid DirectAccumulator(int passes) {
    ImageLoad map = LoadImageFile(map_);
    Grid heights = MakeGrid(kFieldSide, kFieldSide), accumulator = MakeGrid(kFieldSide, kFieldSide);
    GridFromImage(*map.image, heights);
    ReshapeHeights(heights);
    KernelState state;
    for (int pass = 0; pass < passes; ++pass) {
      Grid kernel = MakeGrid(KernelColumns(state), KernelRows(state));
      BuildPlumeKernel(state, kernel);
      SplatField(heights, kernel, state, accumulator, {[] { return 0; }, [](std::string_view) {}});
      GrowKernelState(state);
    }
    return accumulator;
  }

  fs::path dir_, map_;
};

// The samples of a grey PNG as written: read with libpng itself, since the program's loader would
// mask the black pixels and cut 16 bits to 8.
std::vector<int> GreySamples(const fs::path& path, int expected_depth) {
  std::vector<int> samples;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    ADD_FAILURE() << "no file " << path;
    return samples;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    const int width = static_cast<int>(png_get_image_width(png, info));
    const int height = static_cast<int>(png_get_image_height(png, info));
    const int depth = png_get_bit_depth(png, info);
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(depth, expected_depth);
    EXPECT_EQ(width, kFieldSide);
    EXPECT_EQ(height, kFieldSide);
    row.resize(png_get_rowbytes(png, info));
    for (int y = 0; y < height; ++y) {
      png_read_row(png, row.data(), nullptr);
      for (int x = 0; x < width; ++x) {
        samples.push_back(depth == 16 ? row[2 * x] << 8 | row[2 * x + 1] : row[x]);
      }
    }
  } else {
    ADD_FAILURE() << "cannot read " << path;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
  return samples;
}

TEST_F(RenderTest, WritesTheLevelsTheWindowShows) {
  for (int passes : {1, 4, 6}) {
    SCOPED_TRACE(passes);
    const fs::path output = dir_ / ("field" + std::to_string(passes) + ".png");
    const Outcome run = Render({"--passes", std::to_string(passes), map_, output}, dir_);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no progress bar when stderr is not a terminal
    const Grid accumulator = DirectAccumulator(passes);
    auto expected = CreateBlankImage(kFieldSide, kFieldSide);
    GridToImage(accumulator, *expected, true);
    const std::vector<int> levels = GreySamples(output, 8);
    ASSERT_EQ(levels.size(), expected->frame.pixels.size());
    int off = 0;
    for (size_t i = 0; i < levels.size(); ++i) {
      const int want = static_cast<int>(expected->frame.pixels[i] & 0xFF);
      ASSERT_LE(std::abs(levels[i] - want), 1) << "pixel " << i;
      off += levels[i] != want;
    }
    EXPECT_LE(off, 2) << "levels off by one, allowed only where a value sits on a boundary";
  }
}

TEST_F(RenderTest, SixteenBitOutputIsNormalisedOntoTheFullRange) {
  const fs::path output = dir_ / "deep.png";
  const Outcome run = Render({"--depth=16", "--passes=3", map_, output}, dir_);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Grid accumulator = DirectAccumulator(3);
  double low = 0.0, high = 0.0;
  GridRange(accumulator, low, high);
  const std::vector<int> samples = GreySamples(output, 16);
  ASSERT_EQ(samples.size(), size_t{kFieldSide} * kFieldSide);
  int off = 0;
  for (int y = 0; y < kFieldSide; ++y) {
    for (int x = 0; x < kFieldSide; ++x) {
      const int exact = GreyLevel(accumulator.at(x, y), low, high - low, true, 65535);
      const int written = samples[size_t(y) * kFieldSide + x];
      ASSERT_LE(std::abs(written - exact), 1) << x << ", " << y;
      off += written != exact;
    }
  }
  EXPECT_LE(off, 2);
  EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 65535);
}

TEST_F(RenderTest, RefusesBadInputOutputAndUsageWithAClearReason) {
  const std::string original = ReadFile(map_);
  fs::create_directory(dir_ / "a directory");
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
      {"output is the input", {map_, map_}, 1, "it is the input map"},
      {"output through a link to the input", {map_, dir_ / "link.png"}, 1, "it is the input map"},
      {"output in a missing folder",
       {map_, dir_ / "no/such/o.png"},
       1,
       (dir_ / "no/such/o.png").string()},
      {"output is a directory", {map_, dir_ / "a directory"}, 1, "cannot write"},
      {"no output", {map_}, 2, "usage:"},
      {"unknown option", {"--fast", map_, dir_ / "o.png"}, 2, "unknown option --fast"},
      {"passes not a number", {"--passes", "many", map_, dir_ / "o.png"}, 2, "--passes"},
      {"zero passes", {"--passes", "0", map_, dir_ / "o.png"}, 2, "--passes"},
      {"depth other than 8 or 16", {"--depth", "12", map_, dir_ / "o.png"}, 2, "--depth"},
  };
  fs::create_symlink(map_, dir_ / "link.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Render(c.args, dir_);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(map_), original);
    EXPECT_FALSE(fs::exists(dir_ / "o.png"));
  }
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string().find(".partial-"), std::string::npos) << entry.path();
  }
  const Outcome help = Render({"--help"}, dir_);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--passes N"), std::string::npos);
}

}  // namespace
