// Replays the fuzzers' files in the ordinary test run, so an input that once broke the loader or
// the raster path keeps being tried on every build, sanitized or not. Each must give either a
// picture (heights) or a reason; the seeds, all valid files, must give a picture (heights), and a
// kept input named refused_* (one that used to give a wrong picture) must be refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "maps/image.h"
#include "rasters/raster.h"
#include "tests/raster_fuzz_input.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::is_directory(folder)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A picture with a consistent frame and no error, or no picture and a reason.
::testing::AssertionResult IsPictureOrReason(const ImageLoad& load) {
  if (!load.image) {
    if (load.error.empty()) return ::testing::AssertionFailure() << "refused without a reason";
    return ::testing::AssertionSuccess();
  }
  const PixelBuffer& frame = load.image->frame;
  if (!load.error.empty()) return ::testing::AssertionFailure() << "a picture and an error";
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.pixels.size() != static_cast<size_t>(frame.width) * frame.height) {
    return ::testing::AssertionFailure() << "a " << frame.width << "x" << frame.height
                                         << " frame holding " << frame.pixels.size() << " pixels";
  }
  return ::testing::AssertionSuccess();
}

TEST(FuzzReplay, EverySeedDecodesToAPicture) {
  const std::vector<fs::path> seeds = FilesIn(PLUMEFIELD_FUZZ_CORPUS);
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << PLUMEFIELD_FUZZ_CORPUS;
  for (const fs::path& seed : seeds) {
    const ImageLoad load = DecodeImage(ReadBytes(seed));
    EXPECT_TRUE(IsPictureOrReason(load)) << seed;
    EXPECT_TRUE(load.image) << seed << ": " << load.error;
  }
}

TEST(FuzzReplay, EveryInputThatOnceBrokeTheLoaderGivesAPictureOrAReason) {
  const std::vector<fs::path> inputs = FilesIn(PLUMEFIELD_FUZZ_REGRESSIONS);
  if (inputs.empty()) GTEST_SKIP() << "no regression inputs in " << PLUMEFIELD_FUZZ_REGRESSIONS;
  for (const fs::path& input : inputs) {
    const ImageLoad load = DecodeImage(ReadBytes(input));
    EXPECT_TRUE(IsPictureOrReason(load)) << input;
    if (input.filename().string().starts_with("refused_")) {
      EXPECT_FALSE(load.image) << input << " gives a " << load.image->frame.width << "x"
                               << load.image->frame.height << " picture";
    }
  }
}

TEST(FuzzReplay, EveryRasterSeedGivesHeightsAndEveryKeptInputHeightsOrAReason) {
  SetRasterModulePath(PLUMEFIELD_GDAL_MODULE);
  const std::vector<fs::path> seeds = FilesIn(PLUMEFIELD_RASTER_CORPUS);
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << PLUMEFIELD_RASTER_CORPUS;
  std::vector<fs::path> inputs = FilesIn(PLUMEFIELD_RASTER_REGRESSIONS);
  inputs.insert(inputs.end(), seeds.begin(), seeds.end());
  for (const fs::path& input : inputs) {
    const std::string refusal = ReadFuzzedRaster(ReadBytes(input));  // aborts on a fault
    const bool refused = input.filename().string().starts_with("refused_");
    const bool seed = input.parent_path() == fs::path(PLUMEFIELD_RASTER_CORPUS);
    if (refused) {
      EXPECT_NE(refusal, "") << input;
    } else if (seed) {
      EXPECT_EQ(refusal, "") << input;
    }
  }
}

}  // namespace
