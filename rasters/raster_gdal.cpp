// The GDAL side of rasters/raster.h, built as plumefield-gdal.so: the only file that includes GDAL.
//
// Implements, for the table in rasters/raster_backend.h:
//  - the one-time set-up: drivers registered without those of web services and databases, GDAL's
//    messages kept (per thread) instead of printed, network file systems and HTTP refused, local
//    files that are not regular refused, no Python in a VRT, a bounded block cache;
//  - opening a raster or a picture, choosing its band, and the band's no-data rule;
//  - reading rows as 64-bit values with scale, offset and no-data applied;
//  - a picture's georeferencing;
//  - writing a GeoTIFF into a descriptor (a cloud-optimised one through a copy made in memory),
//    with the caller's creation options over the defaults, checked before any work;
//  - the .aux.xml of a PNG.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_http.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <fcntl.h>
#include <gdal.h>
#include <limits.h>
#include <ogr_srs_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rasters/raster_backend.h"

struct RasterFile {
  GDALDatasetH dataset = nullptr;
  GDALRasterBandH band = nullptr;
  GDALRasterBandH mask = nullptr;  // read alongside when the band's mask is not its no-data value
  bool has_no_data = false;
  double no_data = 0.0;  // in the band's own precision
  double scale = 1.0, offset = 0.0;
  std::vector<double> blue_of_index;  // a palette picture's blue level of each colour index
  std::vector<uint8_t> mask_rows;
};

namespace {

// ---- GDAL's messages --------------------------------------------------------------------------

// The first failure GDAL reports on this thread since the last ResetReason: usually the cause;
// what follows it tends to be the same failure told again by the callers.
thread_local std::string t_reason;

std::string OneLine(const char* message) {
  std::string line;
  for (const char* c = message; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    line += byte == '\n' || byte == '\r' || byte == '\t' ? ' '
            : byte < 0x20 || byte == 0x7F                ? '?'
                                                         : *c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void KeepReason(CPLErr level, CPLErrorNum, const char* message) {
  if (level >= CE_Failure && t_reason.empty() && message && *message) t_reason = OneLine(message);
}

void ResetReason() {
  t_reason.clear();
  CPLErrorReset();
}

std::string ReasonOr(const std::string& fallback) {
  return t_reason.empty() ? fallback : t_reason;
}

// ---- What GDAL may do for us ------------------------------------------------------------------
//
// The rules hold for what plumefield opens, without changing GDAL's state for the rest of the
// process (a host such as QGIS or a Python session uses GDAL too): each call from plumefield into
// GDAL runs with an error handler, options and an HTTP fetcher of its own thread's, opens with the
// drivers it allows, and checks every file a dataset names before GDAL reads it.

// Drivers that fetch from services, query databases or follow links out of the file.
const char* const kRemoteDrivers[] = {
    "HTTP",      "WMS",    "WMTS",  "WCS",           "PLMOSAIC",
    "PLSCENES",  "EEDA",   "EEDAI", "DAAS",          "OGCAPI",
    "STACTA",    "STACIT", "NGW",   "PostGISRaster", "KMLSUPEROVERLAY",
    "Rasterlite"};

// The picture formats the program's own loader reads; GDAL opens them only for a picture's full
// depth.
const char* const kPictureDrivers[] = {"PNG", "JPEG", "BMP", "TGA"};

// The virtual file systems a dataset may name: archives of local files, which they read.
const char* const kArchiveFileSystems[] = {"/vsizip/", "/vsigzip/", "/vsitar/"};

CPLHTTPResult* RefuseFetch(const char* url, CSLConstList, GDALProgressFunc, void*,
                           CPLHTTPFetchWriteFunc, void*, void*) {
  CPLError(CE_Failure, CPLE_AppDefined, "%s: the network is not used", url);
  auto* result = static_cast<CPLHTTPResult*>(CPLCalloc(1, sizeof(CPLHTTPResult)));
  result->nStatus = 1;
  result->pszErrBuf = CPLStrdup("the network is not used");
  return result;
}

struct Drivers {
  CPLStringList rasters;   // every raster driver but the pictures' and the remote ones
  CPLStringList pictures;  // the pictures'
};

Drivers& TheDrivers() {
  static Drivers* drivers = new Drivers;  // lives as long as the process
  return *drivers;
}

// GDAL's messages on the threads GDAL starts itself (decoding and compressing blocks) reach the
// process-wide handler: in a program of ours, nothing of them reaches the terminal.
void DropMessage(CPLErr, CPLErrorNum, const char*) {}

bool g_owns_process = false;

void SetUp() {
  // A host has registered the drivers it wants already; only a process of ours has none yet.
  if (GDALGetDriverCount() == 0) GDALAllRegister();
  const std::set<std::string> remote(std::begin(kRemoteDrivers), std::end(kRemoteDrivers));
  const std::set<std::string> pictures(std::begin(kPictureDrivers), std::end(kPictureDrivers));
  Drivers& drivers = TheDrivers();
  for (int i = 0; i < GDALGetDriverCount(); ++i) {
    GDALDriverH driver = GDALGetDriver(i);
    if (!GDALGetMetadataItem(driver, GDAL_DCAP_RASTER, nullptr)) continue;
    const char* name = GDALGetDriverShortName(driver);
    if (remote.count(name)) continue;
    (pictures.count(name) ? drivers.pictures : drivers.rasters).AddString(name);
  }
  if (g_owns_process) {
    CPLSetErrorHandler(DropMessage);
    // Blocks are read once each, in order: a small cache does, and a batch of maps read side by
    // side stays within its memory budget.
    GDALSetCacheMax64(int64_t{256} << 20);
  }
}

void SetUpOnce() {
  static std::once_flag once;
  std::call_once(once, SetUp);
}

void SetUpForProgram(bool owns_process) {
  g_owns_process = owns_process;
  SetUpOnce();
}

// Sets a GDAL option for this thread while it lives.
class ThreadOption {
 public:
  ThreadOption(const char* key, const char* value) : key_(key) {
    if (const char* old = CPLGetThreadLocalConfigOption(key, nullptr)) old_ = old, had_ = true;
    CPLSetThreadLocalConfigOption(key, value);
  }
  ~ThreadOption() { CPLSetThreadLocalConfigOption(key_, had_ ? old_.c_str() : nullptr); }
  ThreadOption(const ThreadOption&) = delete;
  ThreadOption& operator=(const ThreadOption&) = delete;

 private:
  const char* key_;
  std::string old_;
  bool had_ = false;
};

// While a call of plumefield's runs in GDAL: GDAL's messages are kept (the first failure is the
// call's reason) instead of reaching the process's handler, no VRT runs code, and nothing is
// fetched over HTTP. All of it this thread's own, and undone when the call returns.
class InGdal {
 public:
  InGdal() : no_code_("GDAL_VRT_ENABLE_PYTHON", "NO") {
    SetUpOnce();
    CPLPushErrorHandlerEx(KeepReason, nullptr);
    fetch_pushed_ = CPLHTTPPushFetchCallback(RefuseFetch, nullptr) != 0;
    ResetReason();
  }
  ~InGdal() {
    if (fetch_pushed_) CPLHTTPPopFetchCallback();
    CPLPopErrorHandler();
  }
  InGdal(const InGdal&) = delete;
  InGdal& operator=(const InGdal&) = delete;

 private:
  ThreadOption no_code_;
  bool fetch_pushed_ = false;
};

std::string Absolute(const std::string& path) {
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  return failed ? path : absolute.string();
}

// ---- Files only ---------------------------------------------------------------------------
//
// GDAL reads local regular files for plumefield, and archives of them: never the network or a
// process's streams, and never a pipe or a device, which would hang the read or never end. The
// names are checked before GDAL opens a dataset (the map, a VRT's sources, and the files beside
// them that GDAL may read with them) and again, once it is open, against every file it uses.

bool StartsWithNoCase(const std::string& text, const std::string& start) {
  return text.size() >= start.size() && EQUALN(text.c_str(), start.c_str(), start.size());
}

struct FileChecks {
  // The entries of each folder looked at that are neither regular files nor folders, lower case.
  std::map<std::string, std::vector<std::string>> odd_entries;
  std::set<std::string> vrts_seen;  // against VRTs that name one another
};

const std::vector<std::string>& OddEntries(FileChecks& checks, const std::string& folder) {
  auto [at, fresh] = checks.odd_entries.try_emplace(folder);
  if (!fresh) return at->second;
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
       entry.increment(failed)) {
    const auto type = entry->symlink_status(failed).type();
    if (failed) break;
    if (type == std::filesystem::file_type::regular ||
        type == std::filesystem::file_type::directory) {
      continue;
    }
    struct stat info {};
    // A link is what it points to.
    if (stat(entry->path().c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
      continue;
    std::string name = entry->path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    at->second.push_back(name);
  }
  return at->second;
}

// Why a local file GDAL may open is refused: it, or a file beside it that GDAL may read with it
// (its .aux.xml, .ovr, world file...), is not a regular file. Empty when neither is.
std::string LocalFileRefused(FileChecks& checks, const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return path + " is not a regular file";
  }
  const std::filesystem::path file(path);
  std::string name = file.filename().string(), stem = file.stem().string();
  for (std::string* part : {&name, &stem}) {
    for (char& c : *part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const std::string& odd : OddEntries(checks, file.parent_path().string())) {
    if (odd.rfind(name + ".", 0) == 0 || odd.rfind(stem + ".", 0) == 0) {
      return (file.parent_path() / odd).string() + " beside it is not a regular file";
    }
  }
  return {};
}

// Why a file a dataset names may not be read, or empty.
std::string NameRefused(FileChecks& checks, const std::string& name) {
  if (name.rfind("/vsi", 0) != 0) return name.empty() ? name : LocalFileRefused(checks, name);
  for (const char* archive : kArchiveFileSystems) {
    if (!StartsWithNoCase(name, archive)) continue;
    std::string inner = name.substr(std::strlen(archive));
    if (!inner.empty() && inner[0] == '{') {
      const size_t end = inner.find('}');
      return end == std::string::npos ? std::string()
                                      : NameRefused(checks, inner.substr(1, end - 1));
    }
    if (inner.rfind("/vsi", 0) == 0) return NameRefused(checks, inner);
    // The archive is the longest part of the name that is a file; the rest is inside it.
    for (std::filesystem::path part = inner; !part.empty() && part != part.root_path();
         part = part.parent_path()) {
      struct stat info {};
      if (stat(part.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        return LocalFileRefused(checks, part.string());
      }
    }
    return {};
  }
  if (StartsWithNoCase(name, "/vsisubfile/")) {
    const size_t comma = name.find(',');
    return comma == std::string::npos ? std::string() : NameRefused(checks, name.substr(comma + 1));
  }
  return name + ": only local files are read, not the network or other streams";
}

bool LooksLikeVrt(const std::string& text) {
  size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  return StartsWithNoCase(text.substr(at, 11), "<VRTDataset");
}

std::string VrtRefused(FileChecks& checks, const std::string& path, int depth);

// Walks a VRT's tree: every file it names as a source, every pixel function's language.
std::string VrtNodeRefused(FileChecks& checks, const CPLXMLNode* node, const std::string& folder,
                           int depth) {
  for (; node; node = node->psNext) {
    if (node->eType != CXT_Element) continue;
    if (EQUAL(node->pszValue, "PixelFunctionLanguage") &&
        EQUAL(CPLGetXMLValue(node, nullptr, ""), "Python")) {
      return "it holds Python code (a pixel function), which is never run";
    }
    if (EQUAL(node->pszValue, "SourceFilename") || EQUAL(node->pszValue, "SourceDataset")) {
      std::string name = CPLGetXMLValue(node, nullptr, "");
      // GDAL's MEM driver takes an address to read cells from: any memory of the process.
      if (StartsWithNoCase(name, "MEM:::")) {
        return name.substr(0, 6) + "...: a source in the process's memory, not a file";
      }
      const bool relative = CPLTestBool(CPLGetXMLValue(node, "relativeToVRT", "0"));
      if (!name.empty() && name[0] != '/') name = relative ? folder + "/" + name : Absolute(name);
      std::string refused = NameRefused(checks, name);
      if (refused.empty() && name.rfind("/vsi", 0) != 0)
        refused = VrtRefused(checks, name, depth + 1);
      if (!refused.empty()) return refused;
    }
    const std::string refused = VrtNodeRefused(checks, node->psChild, folder, depth);
    if (!refused.empty()) return refused;
  }
  return {};
}

// Why a VRT may not be opened (or a file that is not one: empty).
std::string VrtRefused(FileChecks& checks, const std::string& path, int depth) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text(11 + 3 + 256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (!LooksLikeVrt(text)) return {};
  if (depth > 16) return path + ": VRTs name one another more than 16 deep";
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real) || !checks.vrts_seen.insert(real).second) return {};
  constexpr std::streamoff kLargestVrt = std::streamoff{256} << 20;
  if (info.st_size > kLargestVrt) return path + ": a VRT of more than 256 MiB is not read";
  in.clear();
  in.seekg(0);
  text.assign(static_cast<size_t>(info.st_size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  CPLXMLNode* tree = CPLParseXMLString(text.c_str());
  if (!tree) return {};  // GDAL says what is wrong with it when it opens it
  ResetReason();
  const std::string refused =
      VrtNodeRefused(checks, tree, std::filesystem::path(path).parent_path().string(), depth);
  CPLDestroyXMLNode(tree);
  return refused;
}

// Why a dataset GDAL has opened may not be read: a file it uses that is not ours to read.
std::string DatasetRefused(FileChecks& checks, GDALDatasetH dataset) {
  char** files = GDALGetFileList(dataset);
  std::string refused;
  for (char** file = files; file && *file && refused.empty(); ++file) {
    refused = NameRefused(checks, *file);
  }
  CSLDestroy(files);
  return refused;
}

// ---- Reading ------------------------------------------------------------------------------

// A cell of a geographic CRS on the ground: its column and row steps, in the CRS's angles, made
// metres at the raster's centre latitude φ by the radii of curvature of the CRS's ellipsoid, the
// meridian's M = a(1 − e²)/w³ north–south and the prime vertical's N = a/w, times cos φ,
// east–west (w = √(1 − e² sin² φ)).
GroundCell GroundCellOf(GDALDatasetH dataset, OGRSpatialReferenceH crs, const GeoProfile& profile) {
  GroundCell cell;
  if (!profile.has_geotransform || !OSRIsGeographic(crs)) return cell;
  OGRErr error = OGRERR_NONE;
  const double a = OSRGetSemiMajor(crs, &error);
  if (error != OGRERR_NONE) return cell;
  const double inverse_flattening = OSRGetInvFlattening(crs, &error);
  if (error != OGRERR_NONE) return cell;
  const double radians = OSRGetAngularUnits(crs, nullptr);  // per unit of the CRS's angles
  // Which of the geotransform's coordinates is the latitude, and its sign: the data's first axis
  // is the CRS's axis mapping[0] (1-based, negative where reversed).
  int count = 0;
  const int* mapping = OSRGetDataAxisToSRSAxisMapping(crs, &count);
  bool x_is_latitude = false;
  double sign = 1.0;
  if (mapping && count >= 2) {
    OGRAxisOrientation orientation = OAO_Other;
    OSRGetAxis(crs, nullptr, std::abs(mapping[0]) - 1, &orientation);
    x_is_latitude = orientation == OAO_North || orientation == OAO_South;
    sign = mapping[x_is_latitude ? 0 : 1] < 0 ? -1.0 : 1.0;
  }
  const auto& g = profile.geotransform;
  const double half_width = 0.5 * GDALGetRasterXSize(dataset);
  const double half_height = 0.5 * GDALGetRasterYSize(dataset);
  const double centre_x = g[0] + g[1] * half_width + g[2] * half_height;
  const double centre_y = g[3] + g[4] * half_width + g[5] * half_height;
  const double phi = sign * (x_is_latitude ? centre_x : centre_y) * radians;
  if (!std::isfinite(phi) || !(std::fabs(phi) <= M_PI / 2) || !(a > 0.0) || !(radians > 0.0)) {
    return cell;
  }
  const double f = inverse_flattening > 0.0 ? 1.0 / inverse_flattening : 0.0;
  const double e2 = f * (2.0 - f);
  const double w = std::sqrt(1.0 - e2 * std::sin(phi) * std::sin(phi));
  const double meridian = a * (1.0 - e2) / (w * w * w), prime_vertical = a / w;
  auto metres = [&](double step_x, double step_y) {
    const double latitude = x_is_latitude ? step_x : step_y;
    const double longitude = x_is_latitude ? step_y : step_x;
    return std::hypot(prime_vertical * std::cos(phi) * longitude * radians,
                      meridian * latitude * radians);
  };
  cell.across = metres(g[1], g[4]);
  cell.down = metres(g[2], g[5]);
  cell.latitude = phi * (180.0 / M_PI);
  cell.known = std::isfinite(cell.across) && std::isfinite(cell.down);
  return cell;
}

GeoProfile ProfileOf(GDALDatasetH dataset) {
  GeoProfile profile;
  double transform[6];
  if (GDALGetGeoTransform(dataset, transform) == CE_None) {
    profile.has_geotransform = true;
    std::copy(transform, transform + 6, profile.geotransform.begin());
  }
  if (OGRSpatialReferenceH crs = GDALGetSpatialRef(dataset)) {
    char* wkt = nullptr;
    if (OSRExportToWkt(crs, &wkt) == OGRERR_NONE && wkt) profile.crs_wkt = wkt;
    CPLFree(wkt);
    int count = 0;
    const int* mapping = OSRGetDataAxisToSRSAxisMapping(crs, &count);
    for (int i = 0; mapping && i < count; ++i) {
      if (i) profile.crs_axis_mapping += ',';
      profile.crs_axis_mapping += std::to_string(mapping[i]);
    }
    profile.ground_cell = GroundCellOf(dataset, crs, profile);
  }
  const GDAL_GCP* gcps = GDALGetGCPs(dataset);
  for (int i = 0; gcps && i < GDALGetGCPCount(dataset); ++i) {
    const GDAL_GCP& gcp = gcps[i];
    profile.gcps.push_back({gcp.pszId ? gcp.pszId : "", gcp.pszInfo ? gcp.pszInfo : "",
                            gcp.dfGCPPixel, gcp.dfGCPLine, gcp.dfGCPX, gcp.dfGCPY, gcp.dfGCPZ});
  }
  if (!profile.gcps.empty()) {
    if (const char* wkt = GDALGetGCPProjection(dataset)) profile.gcp_crs_wkt = wkt;
  }
  return profile;
}

int BlueBand(GDALDatasetH dataset) {
  for (int i = 1; i <= GDALGetRasterCount(dataset); ++i) {
    if (GDALGetRasterColorInterpretation(GDALGetRasterBand(dataset, i)) == GCI_BlueBand) return i;
  }
  return 1;
}

std::string Plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// GDAL 3.6 opens a zipped SRTM tile whose member it cannot decompress, and then reads from no
// file at all (gdal_translate ends with a segmentation fault on one): every member must open.
std::string CheckZippedTile(GDALDatasetH dataset, const std::string& path) {
  const std::string driver = GDALGetDriverShortName(GDALGetDatasetDriver(dataset));
  if (driver != "SRTMHGT" || path.size() < 4 || !EQUAL(path.c_str() + path.size() - 4, ".zip")) {
    return {};
  }
  const std::string archive = "/vsizip/" + path;
  char** members = VSIReadDir(archive.c_str());
  std::string error;
  for (char** member = members; member && *member && error.empty(); ++member) {
    VSILFILE* file = VSIFOpenL((archive + "/" + *member).c_str(), "rb");
    GByte byte = 0;
    if (!file || VSIFReadL(&byte, 1, 1, file) != 1) {
      error = "its tile " + std::string(*member) + " cannot be read from the archive (" +
              ReasonOr("damaged") + ")";
    }
    if (file) VSIFCloseL(file);
  }
  CSLDestroy(members);
  return error;
}

RasterOpen OpenRasterFile(const RasterRequest& request) {
  const InGdal in_gdal;
  RasterOpen result;
  const std::string path = Absolute(request.path);
  if (path.rfind("/vsi", 0) == 0) {
    result.error = "it names one of GDAL's virtual file systems, not a file: give a local file";
    return result;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    result.error = errno == ENOENT
                       ? "the file does not exist"
                       : std::string("the file cannot be reached (") + std::strerror(errno) + ")";
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error =
        S_ISDIR(info.st_mode) ? "it is a directory, not a raster" : "it is not a regular file";
    return result;
  }
  FileChecks checks;
  result.error = LocalFileRefused(checks, path);
  if (result.error.empty()) result.error = VrtRefused(checks, path, 0);
  if (!result.error.empty()) return result;
  const Drivers& drivers = TheDrivers();
  const char* const* allowed =
      request.kind == RasterKind::kPicture ? drivers.pictures.List() : drivers.rasters.List();
  GDALDatasetH dataset =
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, allowed, nullptr, nullptr);
  if (!dataset) {
    const std::string reason = t_reason;
    ResetReason();
    result.recognised = GDALIdentifyDriverEx(path.c_str(), GDAL_OF_RASTER, allowed, nullptr);
    result.error = result.recognised ? (reason.empty() ? "GDAL cannot open it" : reason)
                                     : "GDAL does not know it as a raster";
    return result;
  }
  RasterFilePtr file(new RasterFile);
  file->dataset = dataset;
  result.error = DatasetRefused(checks, dataset);
  if (result.error.empty()) result.error = CheckZippedTile(dataset, path);
  if (!result.error.empty()) return result;
  const int bands = GDALGetRasterCount(dataset);
  if (bands == 0) {
    result.error = "it holds no band of its own (a container of subdatasets: open one of them)";
    return result;
  }
  const int band = request.band > 0                       ? request.band
                   : request.kind == RasterKind::kPicture ? BlueBand(dataset)
                                                          : 1;
  if (band > bands) {
    result.error = "it has " + Plural(bands, "band", "bands") + ", so there is no band " +
                   std::to_string(band);
    return result;
  }
  file->band = GDALGetRasterBand(dataset, band);
  const GDALDataType type = GDALGetRasterDataType(file->band);
  if (GDALDataTypeIsComplex(type)) {
    result.error = "band " + std::to_string(band) + " holds complex numbers (" +
                   GDALGetDataTypeName(type) + "), not elevations";
    return result;
  }

  int has = 0;
  if (type == GDT_Int64) {
    const int64_t value = GDALGetRasterNoDataValueAsInt64(file->band, &has);
    file->no_data = static_cast<double>(value);
  } else if (type == GDT_UInt64) {
    const uint64_t value = GDALGetRasterNoDataValueAsUInt64(file->band, &has);
    file->no_data = static_cast<double>(value);
  } else {
    file->no_data = GDALGetRasterNoDataValue(file->band, &has);
    // A cell is compared as the band stores it: a float32 band's no-data value as a float.
    if (type == GDT_Float32) file->no_data = static_cast<float>(file->no_data);
  }
  file->has_no_data = has != 0;
  const int flags = GDALGetMaskFlags(file->band);
  if (!(flags & GMF_ALL_VALID) && flags != GMF_NODATA) file->mask = GDALGetMaskBand(file->band);
  int has_scale = 0, has_offset = 0;
  const double scale = GDALGetRasterScale(file->band, &has_scale);
  const double offset = GDALGetRasterOffset(file->band, &has_offset);
  if (has_scale) file->scale = scale;
  if (has_offset) file->offset = offset;
  if (request.kind == RasterKind::kPicture) {
    if (GDALColorTableH table = GDALGetRasterColorTable(file->band)) {
      const int count = GDALGetColorEntryCount(table);
      for (int i = 0; i < count; ++i) {
        file->blue_of_index.push_back(GDALGetColorEntry(table, i)->c3);
      }
    }
  }
  int block_width = 0, block_height = 0;
  GDALGetBlockSize(file->band, &block_width, &block_height);
  result.width = GDALGetRasterXSize(dataset);
  result.height = GDALGetRasterYSize(dataset);
  result.band = band;
  result.block_rows = std::max(1, block_height);
  result.driver = GDALGetDriverShortName(GDALGetDatasetDriver(dataset));
  result.profile = ProfileOf(dataset);
  result.file = std::move(file);
  return result;
}

void CloseRasterFile(RasterFile* file) {
  const InGdal in_gdal;
  if (file->dataset) GDALClose(file->dataset);
  delete file;
}

std::string ReadRows(RasterFile& file, int64_t first_row, int64_t rows, int64_t first_column,
                     int64_t width, int threads, double* out) {
  const InGdal in_gdal;
  const std::string thread_count = std::to_string(std::max(1, threads));
  const ThreadOption decode_threads("GDAL_NUM_THREADS", thread_count.c_str());
  const auto x_size = static_cast<int>(width), y_size = static_cast<int>(rows);
  const auto y = static_cast<int>(first_row), x = static_cast<int>(first_column);
  const std::string which =
      "rows " + std::to_string(first_row) + " to " + std::to_string(first_row + rows - 1) +
      (first_column > 0 ? " from column " + std::to_string(first_column) : "");
  if (GDALRasterIO(file.band, GF_Read, x, y, x_size, y_size, out, x_size, y_size, GDT_Float64, 0,
                   0) != CE_None) {
    return ReasonOr("GDAL cannot read " + which);
  }
  const auto cells = static_cast<size_t>(width * rows);
  if (file.mask) {
    file.mask_rows.resize(cells);
    if (GDALRasterIO(file.mask, GF_Read, x, y, x_size, y_size, file.mask_rows.data(), x_size,
                     y_size, GDT_Byte, 0, 0) != CE_None) {
      return ReasonOr("GDAL cannot read the mask of " + which);
    }
  }
  const double nan = std::nan("");
  const size_t colours = file.blue_of_index.size();
  for (size_t i = 0; i < cells; ++i) {
    double v = out[i];
    const bool missing = std::isnan(v) || (file.has_no_data && v == file.no_data) ||
                         (file.mask && file.mask_rows[i] == 0);
    if (missing) {
      out[i] = nan;
      continue;
    }
    if (colours)
      v = v >= 0 && v < static_cast<double>(colours) ? file.blue_of_index[static_cast<size_t>(v)]
                                                     : 0.0;
    // An infinite elevation (stored, or from the band's scale) is not one: no data.
    v = v * file.scale + file.offset;
    out[i] = std::isfinite(v) ? v : nan;
  }
  return {};
}

GeoProfile ReadPictureProfile(const std::string& picture) {
  const InGdal in_gdal;
  const std::string path = Absolute(picture);
  FileChecks checks;
  if (!LocalFileRefused(checks, path).empty()) return {};
  GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                    TheDrivers().pictures.List(), nullptr, nullptr);
  if (!dataset) return {};
  GeoProfile profile = ProfileOf(dataset);
  GDALClose(dataset);
  ResetReason();
  return profile;
}

// ---- Writing ------------------------------------------------------------------------------

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// NAME and VALUE of "NAME=VALUE".
std::pair<std::string, std::string> NameAndValue(const std::string& option) {
  const size_t equals = option.find('=');
  if (equals == std::string::npos) return {option, ""};
  return {option.substr(0, equals), option.substr(equals + 1)};
}

// A world file is written beside the output by the caller, under the outputs' rules: GDAL would
// write it beside the name it is given, which is a descriptor's link or a file in memory.
bool IsWorldFileOption(const std::string& option) {
  return Upper(NameAndValue(option).first) == "TFW";
}

// The compressions that take a predictor (libtiff's: differences of neighbouring samples).
bool TakesPredictor(const std::string& compress) {
  for (const char* name : {"LZW", "DEFLATE", "ZSTD", "LZMA"}) {
    if (EQUAL(compress.c_str(), name)) return true;
  }
  return false;
}

// The options a layout is made with: the renderer's defaults, and the caller's over them, a name
// at a time. The defaults: DEFLATE at level 4 with the samples' predictor, in 256×256 tiles (a
// cloud-optimised GeoTIFF: the COG driver's own 512×512), the threads given to compress with, and
// BigTIFF exactly where the file may pass the 4 GiB a classic TIFF can address. A level or a
// predictor is a default only where the compression in the end takes it.
CPLStringList CreationOptions(const GeoTiffLayout& layout, GDALDataType type, int bands,
                              int threads) {
  const bool cog = layout.format == "COG";
  std::vector<std::pair<std::string, std::string>> given;
  std::string compress = "DEFLATE";
  for (const std::string& option : layout.creation_options) {
    if (IsWorldFileOption(option)) continue;
    given.push_back(NameAndValue(option));
    if (Upper(given.back().first) == "COMPRESS") compress = given.back().second;
  }
  CPLStringList options;
  if (!layout.plain || cog) {
    options.SetNameValue("COMPRESS", "DEFLATE");
    // Level 4 takes 40% less time than GDAL's default 6, for files 1% larger (a field of 3601²
    // floats: 0.67 s and 25.4 MB against 1.10 s and 25.1 MB).
    if (EQUAL(compress.c_str(), "DEFLATE")) options.SetNameValue(cog ? "LEVEL" : "ZLEVEL", "4");
    if (TakesPredictor(compress)) {
      options.SetNameValue("PREDICTOR", cog ? "YES" : type == GDT_Float32 ? "3" : "2");
    }
    if (!cog) {
      options.SetNameValue("TILED", "YES");
      options.SetNameValue("BLOCKXSIZE", "256");
      options.SetNameValue("BLOCKYSIZE", "256");
    }
    options.SetNameValue("NUM_THREADS", std::to_string(std::max(1, threads)).c_str());
  }
  // Compression never makes a file much larger than its samples (and a COG's overviews, a third
  // more): BigTIFF exactly where those, with the tiles' directories, may pass 4 GiB.
  const double raw_bytes = static_cast<double>(layout.width) * static_cast<double>(layout.height) *
                           (bands * GDALGetDataTypeSizeBytes(type) + (layout.no_data ? 1 : 0)) *
                           (cog ? 4.0 / 3.0 : 1.0);
  options.SetNameValue("BIGTIFF", raw_bytes * 1.01 + (1 << 20) > 4294967295.0 ? "YES" : "NO");
  if (!cog && layout.colours == 3) options.SetNameValue("PHOTOMETRIC", "RGB");
  // Unassociated alpha: colours as they are.
  if (!cog && layout.colours == 3 && layout.no_data) options.SetNameValue("ALPHA", "YES");
  for (const auto& [name, value] : given) options.SetNameValue(name.c_str(), value.c_str());
  return options;
}

// A COG's copy as GDAL tells it, and whether the caller stopped it.
struct Copying {
  const CopyProgress& copied;
  bool stopped = false;
};

int CopyProgressOf(double done, const char*, void* data) {
  auto* copying = static_cast<Copying*>(data);
  if (!copying->copied || copying->copied(done)) return TRUE;
  copying->stopped = true;
  return FALSE;
}

std::string MemoryFileName() {
  static std::atomic<int> memory_files{0};
  return "/vsimem/plumefield-" + std::to_string(getpid()) + "-" + std::to_string(memory_files++) +
         ".tif";
}

// Makes the GeoTIFF `name` (a descriptor's link, or a file in memory) of the layout from its rows:
// directly, or for a cloud-optimised GeoTIFF through a copy GDAL's COG driver makes of a plain
// one, which is written into `scratch` (the link of a file without a name beside the output, so
// that a field shared among processes is never held whole in memory) or, where that is empty, in
// memory. Empty string, or the reason; `stopped` says whether the rows or the copy stopped it.
std::string MakeTiff(const std::string& name, const std::string& scratch,
                     const GeoTiffLayout& layout, const GeoProfile& profile, const TextItems& items,
                     int threads, const GeoTiffRowSource& rows, const CopyProgress& copied,
                     const LateItems& late, bool& stopped) {
  stopped = false;
  const bool cog = layout.format == "COG";
  GDALDriverH driver = GDALGetDriverByName(layout.format.c_str());
  if (!driver) return "this GDAL has no " + layout.format + " driver";
  const GDALDataType type = layout.sample == RasterSample::kByte     ? GDT_Byte
                            : layout.sample == RasterSample::kUInt16 ? GDT_UInt16
                                                                     : GDT_Float32;
  const int sample_bytes = GDALGetDataTypeSizeBytes(type);
  const bool alpha = layout.colours == 3 && layout.no_data;
  const bool mask = layout.no_data && layout.colours == 1 && type != GDT_Float32;
  const int bands = layout.colours + (alpha ? 1 : 0);
  const CPLStringList options = CreationOptions(layout, type, bands, threads);

  // Nothing goes beside the file: a mask lives inside it, and there is no .aux.xml. What the COG
  // driver keeps while it works (its overviews) stays in memory, whatever the environment says.
  const ThreadOption no_sidecar("GDAL_PAM_ENABLED", "NO");
  const ThreadOption inner_mask("GDAL_TIFF_INTERNAL_MASK", "YES");
  const ThreadOption temporaries_in_memory("CPL_TMPDIR", "/vsimem");
  const auto width = static_cast<int>(layout.width), height = static_cast<int>(layout.height);
  GDALDatasetH dataset = nullptr;
  if (!cog) {
    dataset = GDALCreate(driver, name.c_str(), width, height, bands, type, options.List());
  } else if (!scratch.empty()) {
    // Uncompressed: it is read back once, at once. In tiles of the COG's size by default.
    CPLStringList plain;
    plain.SetNameValue("TILED", "YES");
    plain.SetNameValue("BLOCKXSIZE", "512");
    plain.SetNameValue("BLOCKYSIZE", "512");
    plain.SetNameValue("BIGTIFF", "IF_NEEDED");
    dataset = GDALCreate(GDALGetDriverByName("GTiff"), scratch.c_str(), width, height, bands, type,
                         plain.List());
  } else {
    dataset = GDALCreate(GDALGetDriverByName("MEM"), "", width, height, bands, type, nullptr);
  }
  if (!dataset) return ReasonOr("GDAL cannot make the GeoTIFF");
  if (cog) {
    // What the GTiff driver's PHOTOMETRIC and ALPHA would say, for the COG driver to copy.
    for (int b = 0; b < bands && layout.colours == 3; ++b) {
      const GDALColorInterp kinds[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
      GDALSetRasterColorInterpretation(GDALGetRasterBand(dataset, b + 1), kinds[b]);
    }
  }
  if (profile.has_geotransform) {
    double transform[6];
    std::copy(profile.geotransform.begin(), profile.geotransform.end(), transform);
    GDALSetGeoTransform(dataset, transform);
  }
  if (!profile.crs_wkt.empty()) GDALSetProjection(dataset, profile.crs_wkt.c_str());
  // A GeoTIFF holds either: a geotransform, or tie points.
  if (!profile.gcps.empty() && !profile.has_geotransform) {
    std::vector<GDAL_GCP> gcps(profile.gcps.size());
    for (size_t i = 0; i < gcps.size(); ++i) {
      const GroundControlPoint& from = profile.gcps[i];
      gcps[i] = GDAL_GCP{const_cast<char*>(from.id.c_str()),
                         const_cast<char*>(from.info.c_str()),
                         from.pixel,
                         from.line,
                         from.x,
                         from.y,
                         from.z};
    }
    GDALSetGCPs(dataset, static_cast<int>(gcps.size()), gcps.data(), profile.gcp_crs_wkt.c_str());
  }
  for (const auto& [key, value] : items) {
    GDALSetMetadataItem(dataset, key.c_str(), value.c_str(), nullptr);
    if (key == "software") GDALSetMetadataItem(dataset, "TIFFTAG_SOFTWARE", value.c_str(), nullptr);
  }
  GDALRasterBandH first = GDALGetRasterBand(dataset, 1);
  GDALRasterBandH mask_band = nullptr;
  if (layout.no_data && type == GDT_Float32) GDALSetRasterNoDataValue(first, std::nan(""));
  if (layout.has_no_data_level) {
    for (int b = 1; b <= bands; ++b) {
      GDALSetRasterNoDataValue(GDALGetRasterBand(dataset, b), layout.no_data_level);
    }
  }
  if (mask && GDALCreateDatasetMaskBand(dataset, GMF_PER_DATASET) == CE_None) {
    mask_band = GDALGetMaskBand(first);
  }

  // Whole rows of blocks at a time, so that GDAL compresses each block once; of tall blocks
  // (BLOCKYSIZE) as many rows as 128 MiB hold, at least 256, and GDAL's cache keeps the rest.
  const auto pixel_bytes = static_cast<size_t>(layout.colours * sample_bytes);
  const auto row_width = static_cast<size_t>(layout.width);
  const int64_t least = layout.plain ? 64 : 256;
  int block_width = 0, block_height = 0;
  GDALGetBlockSize(first, &block_width, &block_height);
  const auto fit = static_cast<int64_t>((size_t{128} << 20) / (row_width * pixel_bytes + 1));
  const int64_t chunk = std::max(least, std::min<int64_t>(block_height, fit));
  std::vector<uint8_t> samples(row_width * pixel_bytes * static_cast<size_t>(chunk));
  std::vector<uint8_t> valid(layout.no_data ? row_width * static_cast<size_t>(chunk) : 0);
  bool ok = mask_band || !mask;
  for (int64_t y0 = 0; ok && y0 < layout.height; y0 += chunk) {
    const int64_t count = std::min(chunk, layout.height - y0);
    for (int64_t r = 0; ok && r < count; ++r) {
      ok = rows(y0 + r, samples.data() + static_cast<size_t>(r) * row_width * pixel_bytes,
                layout.no_data ? valid.data() + static_cast<size_t>(r) * row_width : nullptr);
      if (!ok) stopped = true;
    }
    if (!ok) break;
    const int y_size = static_cast<int>(count);
    int colour_bands[] = {1, 2, 3};
    ok = GDALDatasetRasterIO(dataset, GF_Write, 0, static_cast<int>(y0), width, y_size,
                             samples.data(), width, y_size, type, layout.colours, colour_bands,
                             static_cast<int>(pixel_bytes),
                             static_cast<int>(row_width * pixel_bytes), sample_bytes) == CE_None;
    if (ok && layout.no_data && (mask_band || alpha)) {
      for (uint8_t& v : valid) v = v ? 255 : 0;
      GDALRasterBandH target = alpha ? GDALGetRasterBand(dataset, 4) : mask_band;
      ok = GDALRasterIO(target, GF_Write, 0, static_cast<int>(y0), width, y_size, valid.data(),
                        width, y_size, GDT_Byte, 0, 0) == CE_None;
    }
  }
  if (ok && late) {
    for (const auto& [key, value] : late()) {
      GDALSetMetadataItem(dataset, key.c_str(), value.c_str(), nullptr);
    }
  }
  if (ok && cog) {
    Copying copying{copied};
    GDALFlushCache(dataset);
    GDALDatasetH copy = GDALCreateCopy(driver, name.c_str(), dataset, FALSE, options.List(),
                                       CopyProgressOf, &copying);
    ok = copy != nullptr;
    if (copy) GDALClose(copy);
    stopped = copying.stopped;
  }
  GDALClose(dataset);
  if (stopped) return "the run was stopped";
  if (!ok || !t_reason.empty()) return ReasonOr("GDAL cannot write the GeoTIFF");
  return {};
}

// A file without a name in the folder of the file `fd` is open on, for a COG's plain copy: it
// cannot be planted or left behind, and is gone once closed, whatever ends the process. Where the
// folder's file system makes no such file, a fresh name is removed as soon as it is made. -1 where
// neither can be had.
int UnnamedFileBeside(int fd) {
  std::error_code failed;
  const std::filesystem::path file =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), failed);
  if (failed || file.empty() || file.native()[0] != '/') return -1;
  const std::string folder = file.parent_path().string();
  const int unnamed = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return unnamed;
  std::string name = folder + "/.plumefield-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) unlink(name.c_str());
  return named;
}

std::string WriteTiff(int fd, bool seekable, const GeoTiffLayout& layout, const GeoProfile& profile,
                      const TextItems& items, int threads, const GeoTiffRowSource& rows,
                      const CopyProgress& copied, const LateItems& late) {
  const InGdal in_gdal;
  // A file GDAL can seek in is written in place, through the descriptor's own link; anything
  // else is made in memory and copied.
  const std::string through_fd = "/proc/self/fd/" + std::to_string(fd);
  const bool in_place = seekable && access(through_fd.c_str(), W_OK) == 0;
  const std::string name = in_place ? through_fd : MemoryFileName();
  const int scratch = in_place && layout.format == "COG" ? UnnamedFileBeside(fd) : -1;
  bool stopped = false;
  const std::string failed =
      MakeTiff(name, scratch >= 0 ? "/proc/self/fd/" + std::to_string(scratch) : "", layout,
               profile, items, threads, rows, copied, late, stopped);
  if (scratch >= 0) close(scratch);
  if (!failed.empty()) {
    if (!in_place) VSIUnlink(name.c_str());
    return failed;
  }
  if (in_place) return {};
  vsi_l_offset length = 0;
  GByte* bytes = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
  std::string error;
  for (size_t done = 0; bytes && done < length;) {
    const ssize_t wrote = write(fd, bytes + done, static_cast<size_t>(length - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = wrote < 0 ? std::strerror(errno) : "nothing could be written";
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  VSIUnlink(name.c_str());
  return error;
}

// The names of the creation options a driver knows, in capitals.
std::set<std::string> CreationOptionNames(const char* driver_name) {
  std::set<std::string> names;
  GDALDriverH driver = GDALGetDriverByName(driver_name);
  const char* list =
      driver ? GDALGetMetadataItem(driver, GDAL_DMD_CREATIONOPTIONLIST, nullptr) : nullptr;
  CPLXMLNode* tree = list ? CPLParseXMLString(list) : nullptr;
  const CPLXMLNode* root = tree ? CPLGetXMLNode(tree, "=CreationOptionList") : nullptr;
  for (const CPLXMLNode* node = root ? root->psChild : nullptr; node; node = node->psNext) {
    if (node->eType == CXT_Element && EQUAL(node->pszValue, "Option")) {
      names.insert(Upper(CPLGetXMLValue(node, "name", "")));
    }
  }
  if (tree) CPLDestroyXMLNode(tree);
  return names;
}

// The first warning GDAL gives on this thread since it was cleared: what GDAL finds wrong with an
// option it then leaves aside ("Invalid value for NUM_THREADS").
thread_local std::string t_warning;
void KeepWarning(CPLErr level, CPLErrorNum number, const char* message) {
  if (level == CE_Warning && t_warning.empty() && message && *message) t_warning = OneLine(message);
  KeepReason(level, number, message);
}

// GDAL's message without the name of the file in memory it was about, which means nothing to the
// user.
std::string WithoutName(std::string message, const std::string& name) {
  for (const std::string& part : {name + ": ", name + ":", name}) {
    for (size_t at = message.find(part); at != std::string::npos; at = message.find(part)) {
      message.erase(at, part.size());
    }
  }
  return message;
}

CreationRefusal CheckCreation(const GeoTiffLayout& layout) {
  const InGdal in_gdal;
  GDALDriverH driver = GDALGetDriverByName(layout.format.c_str());
  if (!driver) return {{}, "this GDAL has no " + layout.format + " driver", false};
  const std::set<std::string> known = CreationOptionNames(layout.format.c_str());
  const char* other = layout.format == "COG" ? "GTiff" : "COG";
  for (const std::string& option : layout.creation_options) {
    const std::string name = NameAndValue(option).first;
    if (!known.count(Upper(name))) {
      return {option, "GDAL's " + layout.format + " driver has no creation option " + name,
              CreationOptionNames(other).count(Upper(name)) > 0};
    }
    const char* one[] = {option.c_str(), nullptr};
    t_warning.clear();
    CPLPushErrorHandler(KeepWarning);
    const bool valid = GDALValidateCreationOptions(driver, const_cast<char**>(one)) != 0;
    CPLPopErrorHandler();
    if (!valid) {
      return {option,
              "GDAL's " + layout.format + " driver does not take it" +
                  (t_warning.empty() ? std::string() : " (" + t_warning + ")"),
              false};
    }
  }
  // The renderer's defaults alone are known to be taken.
  if (layout.creation_options.empty()) return {};
  // What only making one shows: a compression the samples or bands cannot have, a block size
  // the format refuses. Wider than a COG's tiles, so that it has an overview.
  GeoTiffLayout small = layout;
  small.width = small.height = layout.format == "COG" ? 640 : 16;
  const auto row_bytes = static_cast<size_t>(small.width * small.colours) *
                         (small.sample == RasterSample::kByte     ? 1
                          : small.sample == RasterSample::kUInt16 ? 2
                                                                  : 4);
  // Placed somewhere, for the options that reproject a COG (TILING_SCHEME, TARGET_SRS): lon/lat
  // cells of a thousandth of a degree.
  GeoProfile placed;
  placed.has_geotransform = true;
  placed.geotransform = {10.0, 0.001, 0.0, 45.0, 0.0, -0.001};
  OGRSpatialReferenceH wgs84 = OSRNewSpatialReference(nullptr);
  char* wkt = nullptr;
  if (OSRImportFromEPSG(wgs84, 4326) == OGRERR_NONE && OSRExportToWkt(wgs84, &wkt) == OGRERR_NONE)
    placed.crs_wkt = wkt;
  CPLFree(wkt);
  OSRDestroySpatialReference(wgs84);
  const std::string name = MemoryFileName();
  bool stopped = false;
  ResetReason();
  t_warning.clear();
  CPLPushErrorHandler(KeepWarning);
  std::string failed = MakeTiff(
      name, "", small, placed, {}, 1,
      [&](int64_t, void* samples, uint8_t* valid) {
        std::memset(samples, 0, row_bytes);
        if (valid) std::memset(valid, 1, static_cast<size_t>(small.width));
        return true;
      },
      {}, {}, stopped);
  CPLPopErrorHandler();
  VSIUnlink(name.c_str());
  // A warning here is an option GDAL leaves aside: the output would not be what was asked for.
  if (failed.empty()) failed = t_warning;
  return {{}, WithoutName(failed, name), false};
}

std::string MakePamXml(const GeoProfile& profile, std::string& xml) {
  const InGdal in_gdal;
  CPLXMLNode* root = CPLCreateXMLNode(nullptr, CXT_Element, "PAMDataset");
  CPLXMLNode* srs = CPLCreateXMLElementAndValue(root, "SRS", profile.crs_wkt.c_str());
  if (!profile.crs_axis_mapping.empty()) {
    CPLAddXMLAttributeAndValue(srs, "dataAxisToSRSAxisMapping", profile.crs_axis_mapping.c_str());
  }
  char* text = CPLSerializeXMLTree(root);
  CPLDestroyXMLNode(root);
  if (!text) return "GDAL cannot write the CRS as XML";
  xml = text;
  CPLFree(text);
  return {};
}

}  // namespace

// The module's own RasterOpen values close their files here as well.
void RasterFileDeleter::operator()(RasterFile* file) const {
  if (file) CloseRasterFile(file);
}

namespace {

int64_t CacheBytes() {
  SetUpOnce();
  return GDALGetCacheMax64();
}

const RasterBackend kBackend = {
    kRasterBackendVersion, SetUpForProgram, OpenRasterFile, CloseRasterFile, ReadRows,
    ReadPictureProfile,    WriteTiff,       CheckCreation,  MakePamXml,      CacheBytes};

}  // namespace

extern "C" __attribute__((visibility("default"))) const RasterBackend* PlumefieldRasterBackend() {
  return &kBackend;
}
