// plumefield-render on elevation rasters, as a user runs it: DEMs of every kind made here with
// GDAL, their fields against the field library's direct sums of the heights the elevation rules
// give, the outputs' georeferencing, no-data and record read back through GDAL, and rasters
// that are broken or hostile.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <fcntl.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "field/grid.h"
#include "field/heights.h"
#include "field/plume.h"
#include "field/transform_splat.h"
#include "outputs/colour_ramp.h"
#include "outputs/picture_file.h"
#include "tests/expected_field.h"
#include "tests/program_run.h"

namespace {

namespace fs = std::filesystem;

using Outcome = ProgramOutcome;

// The renderer started as a user starts it.
Outcome Render(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PLUMEFIELD_RENDER};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgramAsUser(ProgramRun{argv, {}, {}});
}

std::string Wkt(int epsg) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, epsg);
  char* wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  std::string text = wkt;
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return text;
}

// A DEM: raw band values, row-major, NaN for the cells written as no data.
struct Dem {
  int width = 0, height = 0;
  std::vector<double> raw;
  std::array<double, 6> transform{500000, 30, 0, 5200000, 0, -30};
  int epsg = 32632;
};

// Hills and a sea below 0 m, with a patch of no data.
Dem Terrain(int width, int height, bool with_hole = true) {
  Dem dem{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double z = std::round(700 * std::sin(x * 0.11) * std::cos(y * 0.07) +
                                  180 * std::sin((x + y) * 0.05) + 90);
      const bool hole = with_hole && x > width / 3 && x < width / 3 + 6 && y > 4 && y < 11;
      dem.raw.push_back(hole ? std::nan("") : z);
    }
  }
  return dem;
}

struct RasterForm {
  const char* driver = "GTiff";
  GDALDataType type = GDT_Int16;
  std::optional<double> no_data;  // written where the DEM has NaN; NaN itself where not given
  double scale = 1.0, offset = 0.0;
  int bands = 1;      // the DEM goes into the last band, the others hold noise
  bool mask = false;  // no data as a mask, not a value
  std::vector<std::string> options;
};

RasterForm Form(const char* driver, GDALDataType type, std::optional<double> no_data,
                double scale = 1, double offset = 0, int bands = 1, bool mask = false,
                std::vector<std::string> options = {}) {
  return {driver, type, no_data, scale, offset, bands, mask, std::move(options)};
}

// Writes the DEM through GDAL; drivers that only copy (HGT, ASCII grids) copy from memory.
void WriteDem(const fs::path& path, const Dem& dem, const RasterForm& form) {
  GDALDriverH mem = GDALGetDriverByName("MEM");
  GDALDatasetH data = GDALCreate(mem, "", dem.width, dem.height, form.bands, form.type, nullptr);
  ASSERT_NE(data, nullptr);
  double transform[6];
  std::copy(dem.transform.begin(), dem.transform.end(), transform);
  GDALSetGeoTransform(data, transform);
  GDALSetProjection(data, Wkt(dem.epsg).c_str());
  for (int b = 1; b <= form.bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(data, b);
    std::vector<double> values(dem.raw.size(), b * 3.0);
    if (b == form.bands) {
      for (size_t i = 0; i < values.size(); ++i) {
        values[i] = std::isnan(dem.raw[i]) && form.no_data ? *form.no_data : dem.raw[i];
      }
      if (form.no_data) GDALSetRasterNoDataValue(band, *form.no_data);
      if (form.scale != 1.0) GDALSetRasterScale(band, form.scale);
      if (form.offset != 0.0) GDALSetRasterOffset(band, form.offset);
    }
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, dem.width, dem.height, values.data(), dem.width,
                           dem.height, GDT_Float64, 0, 0),
              CE_None);
  }
  if (form.mask) {
    ASSERT_EQ(GDALCreateDatasetMaskBand(data, GMF_PER_DATASET), CE_None);
    std::vector<uint8_t> valid(dem.raw.size());
    for (size_t i = 0; i < valid.size(); ++i) valid[i] = std::isnan(dem.raw[i]) ? 0 : 255;
    ASSERT_EQ(GDALRasterIO(GDALGetMaskBand(GDALGetRasterBand(data, 1)), GF_Write, 0, 0, dem.width,
                           dem.height, valid.data(), dem.width, dem.height, GDT_Byte, 0, 0),
              CE_None);
  }
  CPLStringList options;
  for (const std::string& option : form.options) options.AddString(option.c_str());
  GDALDatasetH file = GDALCreateCopy(GDALGetDriverByName(form.driver), path.c_str(), data, FALSE,
                                     options.List(), nullptr, nullptr);
  ASSERT_NE(file, nullptr) << CPLGetLastErrorMsg();
  GDALClose(file);
  GDALClose(data);
}

// The accumulator the renderer should reach: the elevations z = raw · scale + offset of the
// field's cells, made heights by the rule, and the passes by the direct sums where they are
// affordable, else by the transforms the field library's own tests hold to them.
Grid ReferenceField(const Dem& dem, int field_width, int field_height, double scale, double offset,
                    const ElevationRule& rule, int passes) {
  Grid z = MakeGrid(field_width, field_height);
  for (int y = 0; y < field_height; ++y) {
    for (int x = 0; x < field_width; ++x) z.at(x, y) = dem.raw[y * dem.width + x] * scale + offset;
  }
  double zmin = 0, zmax = 0;
  EXPECT_TRUE(ValidRange(z, zmin, zmax));
  if (rule.has_range) zmin = rule.low, zmax = rule.high;
  Grid heights = MakeGrid(field_width, field_height);
  for (size_t i = 0; i < z.cells.size(); ++i) {
    heights.cells[i] = HeightOfElevation(z.cells[i], zmin, zmax, rule);
  }
  return ExpectedAccumulator(heights, passes);
}

struct Read {
  int width = 0, height = 0, bands = 0;
  std::vector<double> values;  // band 1 (or `band`), row-major
  std::vector<uint8_t> mask;   // band 1's mask
  std::array<double, 6> transform{};
  bool has_transform = false;
  std::string wkt;
  std::optional<double> no_data;
  std::map<std::string, std::string> metadata, structure;
  int block_width = 0, block_height = 0;
  std::string driver;
  int overviews = 0, mask_flags = 0;
};

Read ReadRaster(const fs::path& path, int band_number = 1) {
  Read read;
  GDALDatasetH data =
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (!data) {
    ADD_FAILURE() << "GDAL cannot open " << path << ": " << CPLGetLastErrorMsg();
    return read;
  }
  read.driver = GDALGetDriverShortName(GDALGetDatasetDriver(data));
  read.width = GDALGetRasterXSize(data);
  read.height = GDALGetRasterYSize(data);
  read.bands = GDALGetRasterCount(data);
  read.has_transform = GDALGetGeoTransform(data, read.transform.data()) == CE_None;
  if (const char* wkt = GDALGetProjectionRef(data)) read.wkt = wkt;
  for (const char* domain : {"", "IMAGE_STRUCTURE"}) {
    char** items = GDALGetMetadata(data, domain);
    for (int i = 0; items && items[i]; ++i) {
      char* key = nullptr;
      const char* value = CPLParseNameValue(items[i], &key);
      (std::string(domain).empty() ? read.metadata : read.structure)[key] = value;
      CPLFree(key);
    }
  }
  GDALRasterBandH band = GDALGetRasterBand(data, band_number);
  int has = 0;
  const double no_data = GDALGetRasterNoDataValue(band, &has);
  if (has) read.no_data = no_data;
  GDALGetBlockSize(band, &read.block_width, &read.block_height);
  read.overviews = GDALGetOverviewCount(band);
  read.mask_flags = GDALGetMaskFlags(band);
  const size_t cells = static_cast<size_t>(read.width) * read.height;
  read.values.resize(cells);
  read.mask.resize(cells);
  EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, read.width, read.height, read.values.data(),
                         read.width, read.height, GDT_Float64, 0, 0),
            CE_None);
  EXPECT_EQ(GDALRasterIO(GDALGetMaskBand(band), GF_Read, 0, 0, read.width, read.height,
                         read.mask.data(), read.width, read.height, GDT_Byte, 0, 0),
            CE_None);
  GDALClose(data);
  return read;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool SameCrs(const std::string& a, const std::string& b) {
  OGRSpatialReferenceH one = OSRNewSpatialReference(a.c_str());
  OGRSpatialReferenceH two = OSRNewSpatialReference(b.c_str());
  const bool same = one && two && OSRIsSame(one, two);
  OSRDestroySpatialReference(one);
  OSRDestroySpatialReference(two);
  return same;
}

// The output lies exactly where the DEM does: its geotransform and its CRS.
void ExpectPlacedLike(const Read& output, const Dem& dem) {
  ASSERT_TRUE(output.has_transform);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(output.transform[i], dem.transform[i]) << i;
  EXPECT_TRUE(SameCrs(output.wkt, Wkt(dem.epsg))) << output.wkt;
}

// A float output holds the reference field, to 1e-6 of its maximum, and NaN (declared as the
// no-data value) exactly where the DEM has no data.
void ExpectField(const Read& output, const Grid& reference, const Dem& dem) {
  ASSERT_EQ(output.width, reference.width);
  ASSERT_EQ(output.height, reference.height);
  double high = 0;
  for (double v : reference.cells) high = std::max(high, std::fabs(v));
  ASSERT_GT(high, 0.0);
  bool any_missing = false;
  for (int y = 0; y < output.height; ++y) {
    for (int x = 0; x < output.width; ++x) {
      const double got = output.values[static_cast<size_t>(y) * output.width + x];
      if (std::isnan(dem.raw[static_cast<size_t>(y) * dem.width + x])) {
        ASSERT_TRUE(std::isnan(got)) << x << ", " << y;
        any_missing = true;
        continue;
      }
      ASSERT_NEAR(got, reference.at(x, y), 1e-6 * high) << x << ", " << y;
    }
  }
  if (any_missing) {
    ASSERT_TRUE(output.no_data.has_value());
    EXPECT_TRUE(std::isnan(*output.no_data));
  }
}

// The DEM's lowest and highest elevation, as the record writes them.
std::string ElevationRange(const Dem& dem) {
  double low = INFINITY, high = -INFINITY;
  for (double z : dem.raw) {
    if (!std::isnan(z)) low = std::min(low, z), high = std::max(high, z);
  }
  std::ostringstream text;
  text << low << ":" << high;
  return text.str();
}

class RasterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GDALAllRegister(); }
  void SetUp() override {
    char name[] = "/tmp/plumefield-raster-XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RasterTest, EveryKindOfDemGivesTheFieldOfItsElevations) {
  const Dem odd = Terrain(61, 47);
  Dem geographic = Terrain(53, 41);
  geographic.transform = {11.0, 1.0 / 3600, 0, 47.5, 0, -1.0 / 3600};
  geographic.epsg = 4326;
  Dem hgt = Terrain(1201, 1201, false);
  hgt.raw[5 * 1201 + 7] = std::nan("");
  hgt.transform = {11 - 0.5 / 1200, 1.0 / 1200, 0, 48 + 0.5 / 1200, 0, -1.0 / 1200};
  hgt.epsg = 4326;
  Dem positive = Terrain(45, 38);
  for (double& z : positive.raw) z = std::isnan(z) ? z : z + 1000;
  struct Case {
    std::string name, file;
    const Dem& dem;
    RasterForm form;
    std::vector<std::string> args;
    ElevationRule rule;
    int field_width, field_height;
  };
  const std::vector<Case> cases = {
      {"int16, a no-data value, scale and offset, tiled and compressed",
       "int16.tif",
       odd,
       Form("GTiff", GDT_Int16, -32768, 0.5, 100, 1, false, {"TILED=YES", "COMPRESS=DEFLATE"}),
       {},
       {},
       61,
       47},
      {"float32 with NaN cells and no declared no-data value",
       "float32.tif",
       geographic,
       Form("GTiff", GDT_Float32, std::nullopt),
       {},
       {},
       53,
       41},
      {"uint16, its no data as a mask, band 2 of 2",
       "uint16.tif",
       positive,
       Form("GTiff", GDT_UInt16, std::nullopt, 1, 0, 2, true),
       {"--band", "2"},
       {},
       45,
       38},
      {"an SRTM .hgt tile, its top-left 100x100",
       "N47E011.hgt",
       hgt,
       Form("SRTMHGT", GDT_Int16, -32768),
       {"--size", "100"},
       {},
       100,
       100},
      {"an ESRI ASCII grid", "grid.asc", odd, Form("AAIGrid", GDT_Float32, -9999), {}, {}, 61, 47},
      {"a given range, clamped",
       "range.tif",
       odd,
       Form("GTiff", GDT_Int16, -32768),
       {"--range", "-200:500"},
       {true, -200, 500},
       61,
       47},
      {"a sea level",
       "sea.tif",
       odd,
       Form("GTiff", GDT_Int16, -32768),
       {"--sea-level=0"},
       {false, 0, 0, true, 0},
       61,
       47},
      {"a sea level within a range",
       "sea-range.tif",
       odd,
       Form("GTiff", GDT_Int16, -32768),
       {"--range", "-1000:1000", "--sea-level", "-20.5"},
       {true, -1000, 1000, true, -20.5},
       61,
       47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dem = dir_ / c.file, output = dir_ / ("field-" + c.file + ".tif");
    WriteDem(dem, c.dem, c.form);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--passes", "7", "--depth", "float", dem, output});
    const Outcome run = Render(args);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Read read = ReadRaster(output);
    ExpectPlacedLike(read, c.dem);
    ExpectField(read,
                ReferenceField(c.dem, c.field_width, c.field_height, c.form.scale, c.form.offset,
                               c.rule, 7),
                c.dem);
    EXPECT_EQ(read.metadata.at("plumefield_heights"), "elevation");
  }
}

TEST_F(RasterTest, AMosaicOfTilesIsTheFieldOfTheWholeTerrain) {
  const Dem whole = Terrain(90, 70);
  WriteDem(dir_ / "whole.tif", whole, Form("GTiff", GDT_Int16, -32768));
  // Four tiles of unequal sizes, each placed by its own geotransform.
  std::vector<std::string> tiles;
  for (const auto& [x0, y0, w, h] :
       {std::array<int, 4>{0, 0, 41, 33}, {41, 0, 49, 33}, {0, 33, 41, 37}, {41, 33, 49, 37}}) {
    Dem tile{w, h, {}, whole.transform, whole.epsg};
    tile.transform[0] += x0 * whole.transform[1];
    tile.transform[3] += y0 * whole.transform[5];
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) tile.raw.push_back(whole.raw[(y0 + y) * whole.width + x0 + x]);
    }
    tiles.push_back(dir_ / ("tile" + std::to_string(tiles.size()) + ".tif"));
    WriteDem(tiles.back(), tile, Form("GTiff", GDT_Int16, -32768));
  }
  std::vector<const char*> names;
  for (const std::string& tile : tiles) names.push_back(tile.c_str());
  GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(nullptr, nullptr);
  int usage_error = 0;
  GDALDatasetH vrt = GDALBuildVRT((dir_ / "mosaic.vrt").c_str(), static_cast<int>(names.size()),
                                  nullptr, names.data(), options, &usage_error);
  GDALBuildVRTOptionsFree(options);
  ASSERT_NE(vrt, nullptr);
  GDALClose(vrt);

  for (const char* depth : {"float", "16"}) {
    SCOPED_TRACE(depth);
    ASSERT_EQ(
        Render({"--passes", "9", "--depth", depth, dir_ / "whole.tif", dir_ / "whole-out.tif"})
            .exit_code(),
        0);
    const Outcome run =
        Render({"--passes", "9", "--depth", depth, dir_ / "mosaic.vrt", dir_ / "mosaic-out.tif"});
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const Read one = ReadRaster(dir_ / "whole-out.tif"),
               mosaic = ReadRaster(dir_ / "mosaic-out.tif");
    ExpectPlacedLike(mosaic, whole);
    ASSERT_EQ(mosaic.values.size(), one.values.size());
    for (size_t i = 0; i < one.values.size(); ++i) {
      ASSERT_TRUE(mosaic.values[i] == one.values[i] ||
                  (std::isnan(mosaic.values[i]) && std::isnan(one.values[i])))
          << "cell " << i % 90 << ", " << i / 90;
    }
    EXPECT_EQ(mosaic.mask, one.mask);
    if (std::string(depth) == "float") {
      ExpectField(mosaic, ReferenceField(whole, 90, 70, 1, 0, {}, 9), whole);
    }
  }
}

TEST_F(RasterTest, EveryOutputIsPlacedWhereTheMapLiesWithItsNoDataAndItsRecord) {
  Dem dem = Terrain(77, 52);
  dem.epsg = 32633;
  dem.transform = {400020, 10, 0, 6000040, 0, -10};
  WriteDem(dir_ / "dem.tif", dem, Form("GTiff", GDT_Int16, -32768));
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int bands;
    int top;  // the largest level; 0 for float values
  };
  const std::vector<Case> cases = {
      {{"--depth", "float"}, "float.tif", 1, 0},
      {{}, "grey8.tif", 1, 255},
      {{"--depth", "16"}, "grey16.tif", 1, 65535},
      {{"--colour"}, "colour.tif", 4, 255},
      {{}, "grey8.png", 2, 255},
      {{"--depth", "16"}, "grey16.png", 2, 65535},
      {{"--colour"}, "colour.png", 4, 255},
  };
  const Grid reference = ReferenceField(dem, 77, 52, 1, 0, {}, 8);
  double high = 0;
  for (int y = 0; y < 52; ++y) {
    for (int x = 0; x < 77; ++x) {
      if (!std::isnan(dem.raw[y * 77 + x])) high = std::max(high, reference.at(x, y));
    }
  }
  std::vector<double> grey8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--passes", "8", dir_ / "dem.tif", dir_ / c.output});
    const Outcome run = Render(args);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const Read read = ReadRaster(dir_ / c.output);
    EXPECT_EQ(read.bands, c.bands);
    ExpectPlacedLike(read, dem);
    if (c.output.ends_with(".tif")) {
      EXPECT_EQ(read.structure.at("COMPRESSION"), "DEFLATE");
      EXPECT_EQ(read.structure.at("PREDICTOR"), c.top ? "2" : "3");
      EXPECT_EQ(read.block_width, 256);
      EXPECT_EQ(read.block_height, 256);
    } else {
      EXPECT_TRUE(fs::exists(dir_ / (fs::path(c.output).stem().string() + ".pgw")));
      EXPECT_TRUE(fs::exists(dir_ / (c.output + ".aux.xml")));
      // Other readers of PNG text take the record as notes, not as settings of their own.
      const std::string convert = "convert '" + (dir_ / c.output).string() + "' null: 2>&1";
      EXPECT_EQ(std::system(convert.c_str()), 0) << convert;
    }
    // The record: how it was made, and the range its levels stand for.
    const auto& record = read.metadata;
    EXPECT_EQ(record.at("software").rfind("plumefield-render ", 0), 0u);
    EXPECT_EQ(record.at("plumefield_passes"), "8");
    EXPECT_EQ(record.at("plumefield_field_size"), "77x52");
    EXPECT_EQ(record.at("plumefield_heights"), "elevation");
    EXPECT_EQ(record.at("plumefield_band"), "1");
    EXPECT_EQ(record.at("plumefield_elevation_range"), ElevationRange(dem));
    EXPECT_EQ(record.at("plumefield_low"), "0");
    EXPECT_NEAR(std::stod(record.at("plumefield_high")), high, 1e-12 * high);
    // No data exactly where the DEM has none; elsewhere the field, or its levels.
    for (int y = 0; y < 52; ++y) {
      for (int x = 0; x < 77; ++x) {
        const size_t i = static_cast<size_t>(y) * 77 + x;
        const bool missing = std::isnan(dem.raw[i]);
        ASSERT_EQ(read.mask[i] == 0, missing) << x << ", " << y;
        if (missing) continue;
        const double value = reference.at(x, y);
        if (!c.top) {
          ASSERT_NEAR(read.values[i], value, 1e-6 * high);
        } else if (c.bands == 4) {
          // Colour: the ramp's colour of the 8-bit grey level.
          ASSERT_EQ(read.values[i], kFieldRamp[static_cast<int>(grey8[i])][0]);
        } else {
          // A level turns back into the field's value to within one level.
          const double low = std::stod(record.at("plumefield_low")),
                       top = std::stod(record.at("plumefield_high"));
          const double back = low + read.values[i] / c.top * (top - low);
          ASSERT_NEAR(back, value, high / c.top) << x << ", " << y;
        }
      }
    }
    if (c.output == "grey8.tif") grey8 = read.values;
  }
}

TEST_F(RasterTest, ASixteenBitPictureGivesElevationsAtItsFullDepth) {
  // Levels spread over the 16 bits: an 8-bit cut would make most neighbours equal.
  const int width = 70, height = 50;
  std::vector<uint16_t> samples;
  Dem dem{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto level = static_cast<uint16_t>(30000 + 25000 * std::sin(x * 0.09 + y * 0.04) + x);
      samples.push_back(level);
      dem.raw.push_back(level);
    }
  }
  const fs::path picture = dir_ / "heights16.png";
  ASSERT_EQ(SaveGreyPng(picture, width, height, 16, samples), "");
  const Outcome run = Render({"--heights", "elevation", "--passes", "6", "--depth", "float",
                              picture, dir_ / "elevation.tif"});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  const Read read = ReadRaster(dir_ / "elevation.tif");
  ExpectField(read, ReferenceField(dem, width, height, 1, 0, {}, 6), dem);
  EXPECT_FALSE(read.has_transform);
  // By its blue channel the same picture is cut to 8 bits, as the window reads it; a world file
  // beside it places it, and so its field.
  std::ofstream(dir_ / "heights16.pgw") << "2\n0\n0\n-2\n1001\n4999\n";
  ASSERT_EQ(Render({"--passes", "6", "--depth", "float", picture, dir_ / "blue.tif"}).exit_code(),
            0);
  const Read blue = ReadRaster(dir_ / "blue.tif");
  EXPECT_EQ(blue.metadata.at("plumefield_heights"), "blue");
  EXPECT_NE(blue.values, read.values);
  EXPECT_EQ(blue.transform, (std::array<double, 6>{1000, 2, 0, 5000, 0, -2}));
}

TEST_F(RasterTest, BrokenAndHostileRastersAreRefusedOneLineEachAndTheOthersStillWritten) {
  const Dem dem = Terrain(40, 30);
  WriteDem(dir_ / "good.tif", dem, Form("GTiff", GDT_Int16, -32768));
  WriteDem(dir_ / "one-band.tif", dem, Form("GTiff", GDT_Int16, -32768));
  Dem empty = dem;
  for (double& z : empty.raw) z = std::nan("");
  WriteDem(dir_ / "empty.tif", empty, Form("GTiff", GDT_Int16, -32768));
  {
    std::ifstream in(dir_ / "good.tif", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir_ / "truncated.tif", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  std::ofstream(dir_ / "text.tif") << "ncols are not here\n";
  auto vrt = [&](const std::string& name, const std::string& band) {
    std::ofstream(dir_ / name) << "<VRTDataset rasterXSize=\"40\" rasterYSize=\"30\">" << band
                               << "</VRTDataset>\n";
  };
  vrt("network.vrt",
      "<VRTRasterBand dataType=\"Int16\" band=\"1\"><SimpleSource><SourceFilename>"
      "/vsicurl/http://127.0.0.1:9/dem.tif</SourceFilename></SimpleSource></VRTRasterBand>");
  const fs::path ran = dir_ / "the-code-ran";
  vrt("code.vrt",
      "<VRTRasterBand dataType=\"Float64\" band=\"1\" subClass=\"VRTDerivedRasterBand\">"
      "<PixelFunctionType>f</PixelFunctionType><PixelFunctionLanguage>Python"
      "</PixelFunctionLanguage><PixelFunctionCode><![CDATA[\ndef f(in_ar, out_ar, *args, "
      "**kwargs):\n    open('" +
          ran.string() +
          "', 'w')\n    out_ar[:] = 1\n]]></PixelFunctionCode><SimpleSource><SourceFilename "
          "relativeToVRT=\"1\">good.tif</SourceFilename></SimpleSource></VRTRasterBand>");
  vrt("memory.vrt",
      "<VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename>MEM:::"
      "DATAPOINTER=0x10,PIXELS=40,LINES=30,BANDS=1,DATATYPE=Byte</SourceFilename></SimpleSource>"
      "</VRTRasterBand>");
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  // GDAL reads a raster's .aux.xml as it opens it: a pipe there would never end.
  WriteDem(dir_ / "beside.tif", dem, Form("GTiff", GDT_Int16, -32768));
  ASSERT_EQ(mkfifo((dir_ / "beside.tif.aux.xml").c_str(), 0644), 0);
  vrt("pipe.vrt",
      "<VRTRasterBand dataType=\"Byte\" band=\"1\" subClass=\"VRTRawRasterBand\"><SourceFilename "
      "relativetoVRT=\"1\">pipe</SourceFilename><ImageOffset>0</ImageOffset><PixelOffset>1"
      "</PixelOffset><LineOffset>40</LineOffset></VRTRasterBand>");
  // Declares 200000 × 200000 cells in a few hundred bytes.
  {
    const char* options[] = {"TILED=YES", "SPARSE_OK=TRUE", "BIGTIFF=YES", nullptr};
    GDALDatasetH huge = GDALCreate(GDALGetDriverByName("GTiff"), (dir_ / "huge.tif").c_str(),
                                   200000, 200000, 1, GDT_Int16, const_cast<char**>(options));
    ASSERT_NE(huge, nullptr);
    GDALClose(huge);
  }
  struct Case {
    std::string map;
    std::string reason;  // a part of its line
  };
  const std::vector<Case> cases = {
      {"truncated.tif", "TIFF"},
      {"text.tif", "neither a picture this program reads (PNG, JPEG, BMP or TGA) nor a raster"},
      {"network.vrt", "/vsicurl/http://127.0.0.1:9/dem.tif: only local files are read"},
      {"code.vrt", "Python code"},
      {"pipe.vrt", "pipe is not a regular file"},
      {"memory.vrt", "a source in the process's memory, not a file"},
      {"beside.tif", "beside.tif.aux.xml beside it is not a regular file"},
      {"empty.tif", "no cell holds a value"},
      {"huge.tif", "there is not enough memory for the 200000\u00d7200000 field: it needs"},
  };
  std::vector<std::string> args = {"--out-dir", dir_ / "out"};
  for (const Case& c : cases) args.push_back(dir_ / c.map);
  args.push_back(dir_ / "good.tif");
  args.push_back("/vsicurl/http://127.0.0.1:9/dem.tif");
  std::thread unblock([&] {
    // Should the pipe ever be opened, a writer ends the wait so that the test fails instead of
    // hanging.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    for (const char* pipe : {"pipe", "beside.tif.aux.xml"}) {
      const int fd = open((dir_ / pipe).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
  });
  const Outcome run = Render(args);
  unblock.detach();
  EXPECT_EQ(run.exit_code(), 1);
  std::vector<std::string> lines;
  std::istringstream err(run.err);
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), cases.size() + 1) << run.err;  // one line each, no GDAL chatter
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    const std::string start = "plumefield-render: cannot use " + (dir_ / c.map).string() + ": ";
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    ASSERT_NE(line, lines.end()) << run.err;
    EXPECT_NE(line->find(c.reason), std::string::npos) << *line;
    EXPECT_FALSE(fs::exists(dir_ / "out" / (fs::path(c.map).stem().string() + ".png")));
  }
  EXPECT_NE(run.err.find("/vsicurl/http://127.0.0.1:9/dem.tif: it names one of GDAL's virtual"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "good.png"));
  EXPECT_FALSE(fs::exists(ran));

  struct Refusal {
    std::vector<std::string> args;
    std::string reason;
  };
  const fs::path picture = dir_ / "picture.png";
  ASSERT_EQ(SaveGreyPng(picture, 30, 30, 8, std::vector<uint16_t>(900, 100)), "");
  for (const Refusal& r : std::vector<Refusal>{
           {{"--band", "3", dir_ / "one-band.tif"}, "it has 1 band, so there is no band 3"},
           {{"--heights", "blue", dir_ / "good.tif"}, "it is a raster (GTiff), not a picture"},
           {{"--sea-level", "0", picture}, "--heights elevation"},
           {{"--size", "41", dir_ / "good.tif"}, "the raster is 40\u00d730, it must be at least"},
       }) {
    SCOPED_TRACE(r.reason);
    std::vector<std::string> refused = r.args;
    refused.push_back(dir_ / "refused.tif");
    const Outcome one = Render(refused);
    EXPECT_EQ(one.exit_code(), 1);
    EXPECT_NE(one.err.find(r.reason), std::string::npos) << one.err;
    EXPECT_FALSE(fs::exists(dir_ / "refused.tif"));
  }
}

TEST_F(RasterTest, OutputsNamedForAnotherKindAreRefusedAndAMissingFolderIsMade) {
  const fs::path map = dir_ / "map.png";
  ASSERT_EQ(SaveGreyPng(map, 40, 40, 8, std::vector<uint16_t>(1600, 200)), "");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> usage = {
      {{map, dir_ / "out.jpg"}, "names a .jpg file; the outputs are PNG (.png"},
      {{"--depth", "float", map, dir_ / "out.png"}, "name OUTPUT .tif or .tiff"},
      {{"--colour", "--depth", "16", map, dir_ / "out.png"}, "--colour writes 8-bit RGB"},
      {{"--range", "5:1", map, dir_ / "out.png"}, "--range takes LOW:HIGH"},
      {{"--heights", "blue", "--sea-level", "0", map, dir_ / "out.png"}, "--heights blue"},
  };
  for (const Case& c : usage) {
    SCOPED_TRACE(c.message);
    const Outcome run = Render(c.args);
    EXPECT_EQ(run.exit_code(), 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // An output folder that is not there yet is made, parents and all; one that is a file is not.
  const Outcome made = Render({"--out-dir", dir_ / "new" / "nested", map});
  ASSERT_EQ(made.exit_code(), 0) << made.err;
  EXPECT_TRUE(fs::exists(dir_ / "new" / "nested" / "map.png"));
  std::ofstream(dir_ / "a-file") << "x";
  const Outcome file = Render({"--out-dir", dir_ / "a-file", map});
  EXPECT_EQ(file.exit_code(), 1);
  EXPECT_NE(file.err.find("a-file: it is not a folder"), std::string::npos) << file.err;
}

// The first line of what the renderer said, and whether the rest is the usage alone.
std::string RefusalLine(const Outcome& run) {
  const std::string line = run.err.substr(0, run.err.find('\n'));
  const std::string rest = run.err.substr(std::min(run.err.size(), line.size() + 1));
  EXPECT_TRUE(rest.empty() || rest.rfind("usage: ", 0) == 0) << run.err;
  return line;
}

TEST_F(RasterTest, CreationOptionsGoToGdalEachOverTheDefaultOfItsName) {
  const Dem dem = Terrain(300, 200);
  WriteDem(dir_ / "dem.tif", dem, Form("GTiff", GDT_Int16, -32768));
  struct Case {
    std::vector<std::string> options;
    std::string depth;
    std::map<std::string, std::string> structure;  // as GDAL reads it back; "" for none
    int block_width, block_height;                 // 0: not looked at
  };
  // A default left out where the compression given takes none (PackBits: no predictor), and
  // a name in lower case that still takes the default's place.
  const std::vector<Case> cases = {
      {{"COMPRESS=ZSTD", "ZSTD_LEVEL=9"},
       "float",
       {{"COMPRESSION", "ZSTD"}, {"PREDICTOR", "3"}},
       256,
       256},
      {{"compress=lzw", "BLOCKXSIZE=128", "BLOCKYSIZE=64"},
       "8",
       {{"COMPRESSION", "LZW"}, {"PREDICTOR", "2"}},
       128,
       64},
      {{"COMPRESS=NONE"}, "16", {{"COMPRESSION", ""}, {"PREDICTOR", ""}}, 256, 256},
      {{"COMPRESS=PACKBITS"}, "8", {{"COMPRESSION", "PACKBITS"}, {"PREDICTOR", ""}}, 256, 256},
      {{"TILED=NO"}, "16", {{"COMPRESSION", "DEFLATE"}, {"PREDICTOR", "2"}}, 300, 0},
      {{"BIGTIFF=YES", "NUM_THREADS=ALL_CPUS"}, "8", {{"COMPRESSION", "DEFLATE"}}, 256, 256},
      {{"TFW=YES"}, "float", {{"COMPRESSION", "DEFLATE"}}, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front());
    const fs::path plain = dir_ / ("plain-" + c.depth + ".tif"), out = dir_ / "out.tif";
    std::vector<std::string> args = {"--passes", "6", "--depth", c.depth};
    if (!fs::exists(plain)) {
      const Outcome run = Render({"--passes", "6", "--depth", c.depth, dir_ / "dem.tif", plain});
      ASSERT_EQ(run.exit_code(), 0) << run.err;
    }
    for (const std::string& option : c.options) args.insert(args.end(), {"--co", option});
    args.insert(args.end(), {dir_ / "dem.tif", out});
    const Outcome run = Render(args);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Read read = ReadRaster(out), expected = ReadRaster(plain);
    for (const auto& [key, value] : c.structure) {
      EXPECT_EQ(read.structure.count(key) ? read.structure.at(key) : "", value) << key;
    }
    if (c.block_width) {
      EXPECT_EQ(read.block_width, c.block_width);
    }
    if (c.block_height) {
      EXPECT_EQ(read.block_height, c.block_height);
    }
    // The same field, no data, place and record as with the defaults.
    EXPECT_EQ(read.values.size(), expected.values.size());
    for (size_t i = 0; i < read.values.size(); ++i) {
      ASSERT_TRUE(read.values[i] == expected.values[i] ||
                  (std::isnan(read.values[i]) && std::isnan(expected.values[i])))
          << i;
    }
    EXPECT_EQ(read.mask, expected.mask);
    EXPECT_EQ(read.metadata, expected.metadata);
    ExpectPlacedLike(read, dem);
    const std::string bytes = ReadFile(out);
    EXPECT_EQ(bytes[2], c.options.front() == "BIGTIFF=YES" ? 43 : 42);  // BigTIFF, or classic
    // TFW asks for the world file beside the GeoTIFF: written as a PNG's is, with its place.
    EXPECT_EQ(fs::exists(dir_ / "out.tfw"), c.options.front() == "TFW=YES");
    if (fs::exists(dir_ / "out.tfw")) {
      std::ifstream world(dir_ / "out.tfw");
      double line[6];
      for (double& value : line) world >> value;
      EXPECT_EQ(line[0], dem.transform[1]);
      EXPECT_EQ(line[4], dem.transform[0] + 0.5 * dem.transform[1]);
      EXPECT_EQ(line[5], dem.transform[3] + 0.5 * dem.transform[5]);
    }
  }
}

TEST_F(RasterTest, WhatGdalRefusesOfTheCreationOptionsIsBadUsageBeforeAnyWork) {
  // The map does not exist: a refusal after the run had begun would say so instead.
  const std::string missing = dir_ / "missing.tif", out = dir_ / "out.tif";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // how the line starts, after the program's name
  };
  const std::vector<Case> cases = {
      {{"--co", "FOO=1"}, "--co FOO=1: GDAL's GTiff driver has no creation option FOO"},
      {{"--co", "COMPRESS=FOO"},
       "--co COMPRESS=FOO: GDAL's GTiff driver does not take it ('FOO' is an unexpected value for "
       "COMPRESS"},
      {{"--co", "LEVEL=9"},
       "--co LEVEL=9: GDAL's GTiff driver has no creation option LEVEL (it is one of a "
       "cloud-optimised GeoTIFF's: --of COG)"},
      {{"--of", "COG", "--co", "BLOCKXSIZE=256"},
       "--co BLOCKXSIZE=256: GDAL's COG driver has no creation option BLOCKXSIZE (it is one of a "
       "plain GeoTIFF's: --of GTiff)"},
      // What only making a GeoTIFF shows: WebP takes three or four bands, not a grey one.
      {{"--co", "COMPRESS=ZSTD", "--co", "COMPRESS=WEBP"},
       "--co COMPRESS=ZSTD --co COMPRESS=WEBP: WebPSetupEncode:WEBP driver doesn't support 1 "
       "bands"},
      {{"--co", "NUM_THREADS=x"}, "--co NUM_THREADS=x: Invalid value for NUM_THREADS: x"},
      {{"--co", "COMPRESS"},
       "--co takes NAME=VALUE, one of GDAL's creation options, not 'COMPRESS'"},
      {{"--co", "ZLEVEL=9", missing, dir_ / "out.png"},
       "--co ZLEVEL=9 is a GeoTIFF's creation option, and OUTPUT out.png is a PNG"},
      {{"--co", "ZLEVEL=9", "--out-dir", dir_ / "fields", missing},
       "--co ZLEVEL=9 is a GeoTIFF's creation option, and --out-dir writes PNGs here (--of GTiff "
       "writes GeoTIFFs)"},
      {{"--of", "PNG"}, "--of is GTiff or COG, not 'PNG'"},
      {{"--of", "COG", missing, dir_ / "out.png"},
       "--of COG writes a GeoTIFF: name OUTPUT .tif or .tiff"},
      {{"--dst-nodata", "0", "--depth", "float"},
       "--dst-nodata is a level of an 8- or 16-bit output; --depth float marks the cells without "
       "data with NaN"},
      {{"--dst-nodata", "256", "--colour"},
       "--dst-nodata is a level of the output, from 0 to 255 at 8 bits, not '256'"},
      {{"--dst-nodata", "65536", "--depth", "16"},
       "--dst-nodata takes a level from 0 to 65535 (255 at 8 bits), not '65536'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    if (args.size() < 3 || args[args.size() - 2] != missing)
      args.insert(args.end(), {missing, out});
    const Outcome run = Render(args);
    EXPECT_EQ(run.exit_code(), 2) << run.err;
    EXPECT_EQ(RefusalLine(run).rfind("plumefield-render: " + c.line, 0), 0u) << run.err;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

TEST_F(RasterTest, ACloudOptimisedGeoTiffIsLaidOutAsOneAndHoldsTheSameField) {
  // Wider than a COG's 512×512 tiles, so that it has an overview.
  const Dem dem = Terrain(700, 600);
  WriteDem(dir_ / "dem.tif", dem, Form("GTiff", GDT_Int16, -32768));
  // Whatever GDAL's environment says of temporaries, a COG's stay in memory: nothing is ever
  // made in that folder (its time would change).
  fs::create_directories(dir_ / "temporaries");
  const auto untouched = fs::last_write_time(dir_ / "temporaries");
  const std::string temporaries = "CPL_TMPDIR=" + (dir_ / "temporaries").string();
  auto in_child = [&] { putenv(const_cast<char*>(temporaries.c_str())); };
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> creation;  // --co, over the COG driver's defaults
    std::string compression;
    int bands;
  };
  const std::vector<Case> cases = {
      {{"--depth", "float"}, {}, "DEFLATE", 1},
      {{}, {}, "DEFLATE", 1},
      {{"--colour"}, {}, "DEFLATE", 4},
      {{"--depth", "16"}, {"COMPRESS=ZSTD", "LEVEL=12"}, "ZSTD", 1},
  };
  fs::create_directories(dir_ / "out");
  fs::create_symlink("/dev/stdout", dir_ / "piped.tif");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "8" : c.options.back());
    std::vector<std::string> args = {PLUMEFIELD_RENDER, "--passes", "6"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::string> plain = args;
    plain.insert(plain.end(), {dir_ / "dem.tif", dir_ / "plain.tif"});
    ASSERT_EQ(RunProgramAsUser(ProgramRun{plain, {}, {}}).exit_code(), 0);
    for (const std::string& option : c.creation) args.insert(args.end(), {"--co", option});
    args.insert(args.end(), {"--of", "COG", dir_ / "dem.tif", dir_ / "out" / "field.tif"});
    const Outcome file = RunProgramAsUser(ProgramRun{args, in_child, {}});
    ASSERT_EQ(file.exit_code(), 0) << file.err;
    std::vector<fs::path> cogs = {dir_ / "out" / "field.tif"};
    if (!c.creation.empty()) {
      // Into a pipe, made whole in memory first.
      args.back() = dir_ / "piped.tif";
      const Outcome pipe = RunProgramAsUser(ProgramRun{args, in_child, {}});
      ASSERT_EQ(pipe.exit_code(), 0) << pipe.err;
      std::ofstream(dir_ / "from-pipe.tif", std::ios::binary) << pipe.out;
      cogs.push_back(dir_ / "from-pipe.tif");
    }
    const Read expected = ReadRaster(dir_ / "plain.tif");
    for (const fs::path& cog : cogs) {
      SCOPED_TRACE(cog.filename().string());
      const Read read = ReadRaster(cog);
      EXPECT_EQ(read.structure.at("LAYOUT"), "COG");
      EXPECT_EQ(read.structure.at("COMPRESSION"), c.compression);
      EXPECT_GE(read.overviews, 1);
      EXPECT_EQ(read.bands, c.bands);
      EXPECT_EQ(read.mask_flags, expected.mask_flags);
      ExpectPlacedLike(read, dem);
      EXPECT_EQ(read.metadata, expected.metadata);
      EXPECT_EQ(read.mask, expected.mask);
      for (int band = 1; band <= c.bands; ++band) {
        const std::vector<double> got = ReadRaster(cog, band).values;
        const std::vector<double> want = ReadRaster(dir_ / "plain.tif", band).values;
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])))
              << band << ": " << i;
        }
      }
    }
  }
  EXPECT_EQ(fs::last_write_time(dir_ / "temporaries"), untouched);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);
}

// --dst-nodata V: the cells without data hold V, which every band declares as its no-data value
// (a PNG by its tRNS chunk, as GDAL reads it), in place of the mask or alpha; a sample of a cell
// with data that would be V takes V + 1 (V − 1 at the top), so that no cell with data reads back
// as none.
TEST_F(RasterTest, ANoDataLevelTakesThePlaceOfTheMaskAndCellsWithDataMoveOffIt) {
  const Dem dem = Terrain(77, 52);
  WriteDem(dir_ / "dem.tif", dem, Form("GTiff", GDT_Int16, -32768));
  struct Case {
    std::vector<std::string> options;
    std::string output;
    int top;
    bool at_the_top;  // V is the top level; else a level some cell with data has
  };
  const std::vector<Case> cases = {
      {{}, "g8.tif", 255, false},
      {{"--depth", "16"}, "g16.tif", 65535, true},
      {{"--colour"}, "c.tif", 255, false},
      {{}, "g8.png", 255, false},
      {{"--depth", "16"}, "g16.png", 65535, false},
      {{"--colour"}, "c.png", 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"--passes", "8"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::string> masked = args;
    masked.insert(masked.end(), {dir_ / "dem.tif", dir_ / ("masked-" + c.output)});
    ASSERT_EQ(Render(masked).exit_code(), 0);
    const int colours = c.options.size() == 1 ? 3 : 1;
    std::vector<std::vector<double>> levels;
    for (int band = 1; band <= colours; ++band) {
      levels.push_back(ReadRaster(dir_ / ("masked-" + c.output), band).values);
    }
    const size_t a_cell_with_data = static_cast<size_t>(
        std::find_if(dem.raw.begin(), dem.raw.end(), [](double z) { return !std::isnan(z); }) -
        dem.raw.begin());
    const int v = c.at_the_top ? c.top : static_cast<int>(levels[0][a_cell_with_data]);
    args.insert(args.end(), {"--dst-nodata", std::to_string(v), dir_ / "dem.tif", dir_ / c.output});
    const Outcome run = Render(args);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const Read read = ReadRaster(dir_ / c.output);
    EXPECT_EQ(read.bands, colours);  // no mask, no alpha
    int moved = 0;
    for (int band = 1; band <= colours; ++band) {
      const Read one = ReadRaster(dir_ / c.output, band);
      ASSERT_TRUE(one.no_data.has_value()) << band;
      EXPECT_EQ(*one.no_data, v) << band;
      // GDAL's mask of the band is its no-data value's.
      EXPECT_EQ(one.mask_flags & (GMF_NODATA | GMF_ALPHA), GMF_NODATA) << one.mask_flags;
      for (size_t i = 0; i < dem.raw.size(); ++i) {
        const double want = levels[static_cast<size_t>(band - 1)][i];
        if (std::isnan(dem.raw[i])) {
          ASSERT_EQ(one.values[i], v) << i;
        } else if (want == v) {
          ASSERT_EQ(one.values[i], v < c.top ? v + 1 : v - 1) << i;
          ++moved;
        } else {
          ASSERT_EQ(one.values[i], want) << i;
        }
      }
    }
    EXPECT_GT(moved, 0);
  }
}

}  // namespace

// What GIS tools leave beside an output (statistics, overviews) and what the renderer writes
// beside a PNG describe the output it was made for: the next output of that name replaces them, as
// gdal_translate does, and a PNG's own files go beside the name it was given.
TEST_F(RasterTest, AnOutputReplacesTheFilesBesideIt) {
  const Dem dem = Terrain(40, 30);
  WriteDem(dir_ / "dem.tif", dem, Form("GTiff", GDT_Int16, -32768));
  const fs::path picture = dir_ / "picture.png";
  ASSERT_EQ(SaveGreyPng(picture, 40, 30, 8, std::vector<uint16_t>(1200, 100)), "");
  const fs::path tiff = dir_ / "field.tif";
  ASSERT_EQ(Render({"--passes", "2", "--depth", "float", dir_ / "dem.tif", tiff}).exit_code(), 0);
  // As QGIS opens it: statistics into field.tif.aux.xml, overviews into field.tif.ovr.
  GDALDatasetH opened = GDALOpen(tiff.c_str(), GA_ReadOnly);
  ASSERT_NE(opened, nullptr);
  double low, high, mean, deviation;
  GDALComputeRasterStatistics(GDALGetRasterBand(opened, 1), FALSE, &low, &high, &mean, &deviation,
                              nullptr, nullptr);
  int levels[] = {2, 4};
  ASSERT_EQ(GDALBuildOverviews(opened, "NEAREST", 2, levels, 0, nullptr, nullptr, nullptr),
            CE_None);
  GDALClose(opened);
  std::ofstream(dir_ / "field.tfw") << "1\n0\n0\n-1\n0\n0\n";
  for (const char* side : {"field.tif.aux.xml", "field.tif.ovr", "field.tfw"}) {
    ASSERT_TRUE(fs::exists(dir_ / side)) << side;
  }
  ASSERT_EQ(Render({"--passes", "12", "--depth", "float", dir_ / "dem.tif", tiff}).exit_code(), 0);
  for (const char* side : {"field.tif.aux.xml", "field.tif.ovr", "field.tfw"}) {
    EXPECT_FALSE(fs::exists(dir_ / side)) << side;
  }
  EXPECT_EQ(ReadRaster(tiff).metadata["plumefield_passes"], "12");

  // A PNG of the DEM is placed by the files beside it; one of an unplaced picture is not.
  const fs::path png = dir_ / "field.png";
  ASSERT_EQ(Render({dir_ / "dem.tif", png}).exit_code(), 0);
  ASSERT_TRUE(fs::exists(dir_ / "field.pgw") && fs::exists(dir_ / "field.png.aux.xml"));
  ASSERT_EQ(Render({picture, png}).exit_code(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "field.pgw"));
  EXPECT_FALSE(fs::exists(dir_ / "field.png.aux.xml"));
  EXPECT_FALSE(ReadRaster(png).has_transform);

  // Through a link, beside the link's name, where a GIS opening that name looks.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere" / "real.png", dir_ / "link.png");
  ASSERT_EQ(Render({dir_ / "dem.tif", dir_ / "link.png"}).exit_code(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "link.pgw"));
  EXPECT_TRUE(fs::exists(dir_ / "link.png.aux.xml"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "elsewhere"), fs::directory_iterator()), 1);
  ExpectPlacedLike(ReadRaster(dir_ / "link.png"), dem);
}

// A DEM placed by ground control points (as a scanned map or a satellite scene comes) keeps them
// in a GeoTIFF output, with their CRS; a PNG cannot hold them, and the renderer says so.
TEST_F(RasterTest, GroundControlPointsGoIntoAGeoTiffAndAPngSaysItLosesThem) {
  const Dem dem = Terrain(40, 30, false);
  const fs::path placed = dir_ / "gcps.tif";
  {
    GDALDatasetH made =
        GDALCreate(GDALGetDriverByName("GTiff"), placed.c_str(), 40, 30, 1, GDT_Int16, nullptr);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(made, 1), GF_Write, 0, 0, 40, 30,
                           const_cast<double*>(dem.raw.data()), 40, 30, GDT_Float64, 0, 0),
              CE_None);
    const GDAL_GCP gcps[] = {
        {const_cast<char*>("1"), const_cast<char*>(""), 0, 0, 11.0, 47.0, 0},
        {const_cast<char*>("2"), const_cast<char*>(""), 40, 0, 11.01, 47.0, 0},
        {const_cast<char*>("3"), const_cast<char*>(""), 0, 30, 11.0, 46.99, 0},
    };
    ASSERT_EQ(GDALSetGCPs(made, 3, gcps, Wkt(4326).c_str()), CE_None);
    GDALClose(made);
  }
  const fs::path out = dir_ / "out.tif";
  const Outcome tiff = Render({"--passes", "3", "--depth", "float", placed, out});
  ASSERT_EQ(tiff.exit_code(), 0) << tiff.err;
  EXPECT_EQ(tiff.err, "");
  GDALDatasetH written = GDALOpen(out.c_str(), GA_ReadOnly);
  ASSERT_NE(written, nullptr);
  ASSERT_EQ(GDALGetGCPCount(written), 3);
  EXPECT_DOUBLE_EQ(GDALGetGCPs(written)[1].dfGCPX, 11.01);
  EXPECT_DOUBLE_EQ(GDALGetGCPs(written)[2].dfGCPLine, 30);
  EXPECT_TRUE(SameCrs(GDALGetGCPProjection(written), Wkt(4326)));
  GDALClose(written);

  const Outcome png = Render({"--passes", "3", placed, dir_ / "out.png"});
  ASSERT_EQ(png.exit_code(), 0) << png.err;
  EXPECT_NE(png.err.find(placed.string() + ": it is placed by 3 ground control points, which a "
                                           "PNG cannot hold"),
            std::string::npos)
      << png.err;
}

// Under a limit of the address space (ulimit -v) a run takes more than its data: the libraries it
// maps (GDAL's hundred), its threads' stacks, GDAL's cache and threads. At every limit, from one
// too small for GDAL to one that holds everything, a run either writes its output or is refused
// before any work with what it needs; it never hangs, never crashes, never fails half-way for
// memory, and GDAL's own lines never reach the terminal.
// Blocks of a few cells, so that many edges meet, against the whole field: the same values (a
// float output's cells equal, or one float step apart where the doubles round either way), the
// same no data, exact zeros and 16-bit levels, and the same record; at both edge rules, the fold
// onto row and column 0 among them.
TEST_F(RasterTest, AFieldInBlocksIsTheWholeFieldAtEveryEdgeOfItsBlocks) {
  WriteDem(dir_ / "small.tif", Terrain(61, 47), Form("GTiff", GDT_Int16, -32768));
  WriteDem(dir_ / "large.tif", Terrain(173, 131), Form("GTiff", GDT_Float32, std::nullopt));
  // Land on a sea at 0 m, which is height 0: the cells above and left of it no plume reaches.
  Dem island{173, 131, {}};
  for (int y = 0; y < island.height; ++y) {
    for (int x = 0; x < island.width; ++x) {
      const bool land = x > 90 && x < 130 && y > 70 && y < 100;
      island.raw.push_back(land ? 100.0 + 3.0 * ((x * 7 + y * 3) % 11) : 0.0);
    }
  }
  WriteDem(dir_ / "island.tif", island, Form("GTiff", GDT_Int16, -32768));
  struct Case {
    const char* dem;
    const char* passes;
    const char* block;
    const char* edges;
    const char* depth;
    const char* wind_option = "--direction";  // the wind: a direction off the diagonals, a rose
    const char* wind = "135";
  };
  for (const Case& c :
       {Case{"small.tif", "3", "16", "truncate", "float"},
        Case{"small.tif", "4", "17", "drop", "16"}, Case{"large.tif", "6", "24", "truncate", "16"},
        Case{"large.tif", "6", "41", "drop", "float"},
        Case{"island.tif", "6", "33", "drop", "float"},
        Case{"large.tif", "6", "24", "truncate", "float", "--direction", "37.5"},
        Case{"large.tif", "6", "173x20", "truncate", "float", "--direction", "200"},
        Case{"large.tif", "5", "30x61", "drop", "16"},
        Case{"small.tif", "4", "17", "drop", "16", "--directions", "0:315:45"}}) {
    SCOPED_TRACE(std::string(c.dem) + ", " + c.passes + " passes in blocks of " + c.block + ", " +
                 c.edges + ", " + c.depth + ", " + c.wind_option + " " + c.wind);
    const std::vector<std::string> common{"--passes",    c.passes, "--edges",     c.edges,
                                          "--depth",     c.depth,  "--sea-level", "0",
                                          c.wind_option, c.wind,   dir_ / c.dem};
    std::vector<std::string> whole = common, blocked = common;
    whole.push_back(dir_ / "whole.tif");
    blocked.insert(blocked.begin(), {"--block", c.block});
    blocked.push_back(dir_ / "blocked.tif");
    Outcome run = Render(whole);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    run = Render(blocked);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const Read a = ReadRaster(dir_ / "whole.tif"), b = ReadRaster(dir_ / "blocked.tif");
    ASSERT_EQ(a.values.size(), b.values.size());
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_EQ(a.metadata, b.metadata);
    size_t zeros = 0;
    for (size_t i = 0; i < a.values.size(); ++i) {
      const double x = a.values[i], y = b.values[i];
      if (std::isnan(x) || std::isnan(y)) {
        ASSERT_TRUE(std::isnan(x) && std::isnan(y)) << "cell " << i;
        continue;
      }
      zeros += x == 0.0;
      ASSERT_EQ(x == 0.0, y == 0.0) << "cell " << i;
      if (std::string(c.depth) == "16") {
        ASSERT_EQ(x, y) << "cell " << i;
      } else {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        ASSERT_TRUE(fx == fy || std::nextafter(fx, fy) == fy)
            << "cell " << i << ": " << x << ", " << y;
      }
    }
    if (std::string(c.dem) == "island.tif") {
      EXPECT_GT(zeros, 1000u);
    }
  }
}

// Passes that reach farther than any block that fits can be: refused before any work, with what
// would take them; and what cannot be blocked is refused as bad usage.
TEST_F(RasterTest, PassesThatCannotBeBlockedAreRefusedWithWhatWouldTakeThem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs the address space a limit would take away";
#endif
  WriteDem(dir_ / "dem.tif", Terrain(1500, 1200, false), Form("GTiff", GDT_Int16, -32768));
  bool hung = false;
  const Outcome run =
      RunProgramAsUser(ProgramRun{{PLUMEFIELD_RENDER, "--threads", "2", "--passes", "14", "--depth",
                                   "float", dir_ / "dem.tif", dir_ / "field.tif"},
                                  LimitAddressSpace(260),
                                  EndAfter(60, hung)});
  ASSERT_FALSE(hung);
  EXPECT_EQ(run.exit_code(), 1) << run.err;
  EXPECT_NE(run.err.find("there is not enough memory for the 1500\u00d71200 field"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("too far for blocks that fit here (the MPI renderer"), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "field.tif"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--block", "64", "--each"},
        std::vector<std::string>{"--block", "64", "--depth", "16"},
        std::vector<std::string>{"--block", "64x8", "--depth", "float"}}) {
    std::vector<std::string> argv = args;
    argv.push_back(dir_ / "dem.tif");
    argv.push_back(dir_ / (args.back() == "--each" ? "field.tif" : "field.png"));
    const Outcome usage = Render(argv);
    EXPECT_EQ(usage.exit_code(), 2) << usage.err;
    EXPECT_NE(usage.err.find("--block"), std::string::npos) << usage.err;
  }
}

// A raster whose tiles cannot all be read ends a blocked run with its path, the rows and GDAL's
// reason, and leaves no output.
TEST_F(RasterTest, ABlockedRunOfARasterThatCannotBeReadSaysWhereAndWhy) {
  const fs::path dem = dir_ / "cut.tif";
  WriteDem(dem, Terrain(600, 400, false),
           Form("GTiff", GDT_Int16, -32768, 1, 0, 1, false, {"TILED=YES", "COMPRESS=DEFLATE"}));
  fs::resize_file(dem, fs::file_size(dem) / 2);
  const Outcome run =
      Render({"--block", "100", "--passes", "4", "--depth", "float", dem, dir_ / "field.tif"});
  EXPECT_EQ(run.exit_code(), 1) << run.err;
  EXPECT_NE(run.err.find("cannot use " + dem.string() + ": rows "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Read error"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "field.tif"));
}

TEST_F(RasterTest, UnderEveryAddressSpaceLimitARunEndsOrIsRefusedWithItsFigures) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs the address space a limit would take away";
#endif
  WriteDem(dir_ / "tiny.tif", Terrain(1, 1, false), Form("GTiff", GDT_Int16, -32768));
  WriteDem(dir_ / "dem.tif", Terrain(1200, 900, false), Form("GTiff", GDT_Int16, -32768));
  struct Sweep {
    std::string map;
    int from_mib, to_mib, step_mib;
  };
  for (const Sweep& sweep : {Sweep{"tiny.tif", 160, 280, 15}, Sweep{"dem.tif", 200, 600, 50}}) {
    int written = 0, refused = 0;
    for (int mib = sweep.from_mib; mib <= sweep.to_mib; mib += sweep.step_mib) {
      SCOPED_TRACE(sweep.map + " under " + std::to_string(mib) + " MiB");
      const fs::path output = dir_ / "field.tif";
      fs::remove(output);
      bool hung = false;
      const Outcome run =
          RunProgramAsUser(ProgramRun{{PLUMEFIELD_RENDER, "--threads", "3", "--passes", "9",
                                       "--depth", "float", dir_ / sweep.map, output},
                                      LimitAddressSpace(mib),
                                      EndAfter(60, hung)});
      ASSERT_FALSE(hung);
      ASSERT_EQ(run.signal(), 0) << run.err;
      if (run.exit_code() == 0) {
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(fs::exists(output));
        ++written;
        continue;
      }
      ASSERT_EQ(run.exit_code(), 1) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      const bool figures =
          run.err.find(": there is not enough memory for the ") != std::string::npos &&
          run.err.find(" field: it needs ") != std::string::npos;
      const bool no_gdal = run.err.find("whose module") != std::string::npos &&
                           run.err.find("cannot be loaded") != std::string::npos;
      EXPECT_TRUE(figures || no_gdal) << run.err;
      EXPECT_FALSE(fs::exists(output));
      ++refused;
    }
    // The sweep reaches both sides of the line.
    EXPECT_GT(written, 0) << sweep.map;
    EXPECT_GT(refused, 0) << sweep.map;
  }
}

namespace {

// What a cell of d_lon × d_lat degrees measures at latitude `lat` on the WGS 84 ellipsoid, east
// and north, from the radii of curvature written out here.
std::pair<double, double> Wgs84CellMetres(double d_lon, double d_lat, double lat) {
  const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2.0 - f);
  const double phi = lat * M_PI / 180.0, s = std::sin(phi);
  const double n = a / std::sqrt(1.0 - e2 * s * s);
  const double m = a * (1.0 - e2) / std::pow(1.0 - e2 * s * s, 1.5);
  return {n * std::cos(phi) * d_lon * M_PI / 180.0, m * d_lat * M_PI / 180.0};
}

std::string ThreeFigures(double metres) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", metres);
  return text;
}

// With a direction, a raster whose cells are not square on the ground (within 1%) says, once,
// what a cell measures there: in metres at its centre for a geographic CRS, else in its units.
TEST_F(RasterTest, CellsNotSquareOnTheGroundAreSaidOnceWhereADirectionIsGiven) {
  const double arc_second = 1.0 / 3600.0;
  const auto [across, down] = Wgs84CellMetres(arc_second, arc_second, 47.5);
  struct Case {
    const char* name;
    int epsg;
    std::array<double, 6> transform;
    bool direction;
    std::string said;  // empty: nothing on stderr
  } cases[] = {
      // 61 × 47 cells of 1″ centred on 47.5°N: about 20.9 m × 30.9 m.
      {"arc-seconds",
       4326,
       {8.0, arc_second, 0, 47.5 + 23.5 * arc_second, 0, -arc_second},
       true,
       "(a cell is " + ThreeFigures(across) + " m × " + ThreeFigures(down) + " m at 47.5°N)"},
      {"arc-seconds-no-direction",
       4326,
       {8.0, arc_second, 0, 47.5 + 23.5 * arc_second, 0, -arc_second},
       false,
       ""},
      // 1″ × 0.5″ at 60°S is square on the ground, though not in degrees.
      {"square-at-60S",
       4326,
       {8.0, arc_second, 0, -60.0 + 11.75 * arc_second, 0, -arc_second / 2},
       true,
       ""},
      {"square-metres", 32632, {500000, 30, 0, 5200000, 0, -30}, true, ""},
      {"unequal-metres",
       32632,
       {500000, 30, 0, 5200000, 0, -20},
       true,
       "(a cell is 30 × 20 in the units of its coordinates)"},
  };
  ASSERT_EQ(ThreeFigures(across) + " " + ThreeFigures(down), "20.9 30.9");
  const auto [across_60, down_60] = Wgs84CellMetres(arc_second, arc_second / 2, -60.0);
  ASSERT_LT(std::fabs(across_60 - down_60), 0.01 * std::max(across_60, down_60));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dem dem = Terrain(61, 47, false);
    dem.transform = c.transform;
    dem.epsg = c.epsg;
    const fs::path map = dir_ / (std::string(c.name) + ".tif");
    WriteDem(map, dem, Form("GTiff", GDT_Float32, std::nullopt));
    std::vector<std::string> args{"--passes", "3"};
    if (c.direction) args.insert(args.end(), {"--direction", "60"});
    args.insert(args.end(), {map, dir_ / (std::string(c.name) + "-out.tif")});
    const Outcome run = Render(args);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    if (c.said.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err, "plumefield-render: " + map.string() +
                             ": its cells are not square on the ground " + c.said +
                             ": the directions are taken in the grid's axes\n");
    }
  }
}

}  // namespace
