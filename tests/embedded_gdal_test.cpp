// The render library inside a program that uses GDAL itself, as QGIS or a Python session does:
// plumefield's rules for what it opens hold, and the host's GDAL is as the host left it: its
// drivers, its file systems, its error handler, its block cache and its options.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "render/render.h"

namespace {

namespace fs = std::filesystem;

int g_host_messages = 0;
void HostHandler(CPLErr, CPLErrorNum, const char*) {
  ++g_host_messages;
}

// What of GDAL's process-wide state a host relies on.
struct GdalState {
  std::vector<std::string> drivers;
  std::map<std::string, VSIFilesystemHandler*> file_systems;
  int64_t cache = 0;
  std::string python, pam;

  bool operator==(const GdalState&) const = default;
};

GdalState StateNow() {
  GdalState state;
  for (int i = 0; i < GDALGetDriverCount(); ++i) {
    state.drivers.push_back(GDALGetDriverShortName(GDALGetDriver(i)));
  }
  char** prefixes = VSIFileManager::GetPrefixes();
  for (char** prefix = prefixes; prefix && *prefix; ++prefix) {
    state.file_systems[*prefix] = VSIFileManager::GetHandler(*prefix);
  }
  CSLDestroy(prefixes);
  state.file_systems["/"] = VSIFileManager::GetHandler("/");
  state.cache = GDALGetCacheMax64();
  state.python = CPLGetConfigOption("GDAL_VRT_ENABLE_PYTHON", "(unset)");
  state.pam = CPLGetConfigOption("GDAL_PAM_ENABLED", "(unset)");
  return state;
}

void WriteDem(const fs::path& path) {
  GDALDatasetH dem =
      GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 40, 30, 1, GDT_Int16, nullptr);
  ASSERT_NE(dem, nullptr);
  std::vector<int16_t> z(40 * 30);
  for (size_t i = 0; i < z.size(); ++i) z[i] = static_cast<int16_t>((i * 37) % 900 - 100);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dem, 1), GF_Write, 0, 0, 40, 30, z.data(), 40, 30,
                         GDT_Int16, 0, 0),
            CE_None);
  double transform[6] = {500000, 30, 0, 5200000, 0, -30};
  GDALSetGeoTransform(dem, transform);
  GDALClose(dem);
}

TEST(EmbeddedGdal, TheHostsGdalIsAsItLeftItAndTheRulesStillHold) {
  // The host's own GDAL: its drivers (one of them taken away), its handler, its cache.
  GDALAllRegister();
  GDALDriverH envi = GDALGetDriverByName("ENVI");
  GDALDeregisterDriver(envi);
  GDALDestroyDriver(envi);
  CPLSetErrorHandler(HostHandler);
  GDALSetCacheMax64(int64_t{77} << 20);
  const GdalState before = StateNow();

  const fs::path dir =
      fs::temp_directory_path() / ("plumefield-embedded-" + std::to_string(getpid()));
  fs::create_directories(dir);
  WriteDem(dir / "dem.tif");
  std::ofstream(dir / "network.vrt")
      << "<VRTDataset rasterXSize=\"40\" rasterYSize=\"30\"><VRTRasterBand dataType=\"Int16\" "
         "band=\"1\"><SimpleSource><SourceFilename>/vsicurl/http://127.0.0.1:9/dem.tif"
         "</SourceFilename></SimpleSource></VRTRasterBand></VRTDataset>\n";

  auto machine = LoadRenderMachine(PLUMEFIELD_BUILD_DIR "/");
  RenderOptions options;
  options.passes = 4;
  options.depth = "float";
  options.out_dir = dir / "out";
  options.maps = {dir / "dem.tif", dir / "network.vrt"};
  const int messages_before = g_host_messages;
  const RenderResult result = RenderMaps(options, *machine);
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_NE(result.failures[0].line.find("/vsicurl/http://127.0.0.1:9/dem.tif: only local files"),
            std::string::npos)
      << result.failures[0].line;
  EXPECT_TRUE(fs::exists(dir / "out" / "dem.tif"));
  // GDAL's messages of plumefield's calls were plumefield's, not the host's.
  EXPECT_EQ(g_host_messages, messages_before);

  EXPECT_EQ(StateNow(), before);
  EXPECT_EQ(CPLSetErrorHandler(HostHandler), &HostHandler);
  CPLError(CE_Warning, CPLE_AppDefined, "the host's own message");
  EXPECT_EQ(g_host_messages, messages_before + 1);
  EXPECT_EQ(GDALGetDriverByName("ENVI"), nullptr);
  // The host still reads what plumefield never would: its memory files and its own VRTs.
  VSILFILE* memory = VSIFOpenL("/vsimem/host.txt", "wb");
  ASSERT_NE(memory, nullptr);
  VSIFCloseL(memory);
  EXPECT_EQ(VSIUnlink("/vsimem/host.txt"), 0);
  GDALDatasetH output = GDALOpen((dir / "out" / "dem.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(GDALGetMetadataItem(output, "plumefield_passes", nullptr), "4");
  GDALClose(output);
  fs::remove_all(dir);
}

}  // namespace
