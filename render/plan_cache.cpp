#include "render/plan_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

// A wisdom file is a few kilobytes a size: anything past this is not one of ours.
constexpr int64_t kMostWisdomBytes = int64_t{64} << 20;

// Which files this process reads and keeps (under CacheMutex): FFTW checks a file of wisdom
// against the solvers it has, so a process with FFTW's MPI solvers keeps files of its own.
PlanFiles files_of_this_process = PlanFiles::kOneProcess;

std::string WisdomFileName(Precision precision) {
  const std::string name = precision == Precision::kSingle ? "fftw-single" : "fftw-double";
  return name + (files_of_this_process == PlanFiles::kMpi ? "-mpi.wisdom" : ".wisdom");
}

// The whole of a regular file, not through a link; empty when it cannot be read so.
std::string ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat about {};
  if (fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_size <= kMostWisdomBytes) {
    text.resize(static_cast<size_t>(about.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  close(fd);
  return text;
}

// Writes `text` into a new file in `folder` and renames it to `name`: readers see the old file
// or the new one, whole. The rename replaces a link of that name, never what it points to.
bool ReplaceFile(const std::string& folder, const char* name, const std::string& text) {
  std::string temporary = folder + "/." + name + ".XXXXXX";
  const int fd = mkstemp(temporary.data());  // O_EXCL: never an existing file or link
  if (fd < 0) return false;
  bool whole = fchmod(fd, 0600) == 0;
  for (size_t put = 0; whole && put < text.size();) {
    const ssize_t n = write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      whole = false;
    else
      put += static_cast<size_t>(n);
  }
  whole = whole && fsync(fd) == 0;
  whole = close(fd) == 0 && whole;
  whole = whole && rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0;
  if (!whole) unlink(temporary.c_str());
  return whole;
}

// The cache folder, made (for the user alone) where it is missing; false where it cannot be.
bool MakeCacheFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat about {};
  return stat(folder.c_str(), &about) == 0 && S_ISDIR(about.st_mode);
}

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

bool cache_read = false;       // under CacheMutex
int64_t measured_written = 0;  // TransformPlansMeasured() when the cache was last written

void ReadCachedPlans(const std::string& folder) {
  for (Precision precision : {Precision::kDouble, Precision::kSingle}) {
    const std::string text = ReadWholeFile(folder + "/" + WisdomFileName(precision));
    if (!text.empty()) AddTransformWisdom(text, precision);
  }
}

}  // namespace

std::string PlanningNamed(const std::string& name, Planning& planning) {
  std::string text = name;
  if (text.empty()) {
    const char* set = std::getenv(kPlanVariable);
    text = set && *set ? set : "measure";
    if (text != "measure" && text != "estimate") {
      return std::string(kPlanVariable) + " is measure or estimate, not '" + text + "'";
    }
  }
  if (text != "measure" && text != "estimate") return "is measure or estimate, not '" + text + "'";
  planning = text == "estimate" ? Planning::kEstimate : Planning::kMeasure;
  return {};
}

std::string PlanCacheFolder() {
  // As the XDG base directories have it: a relative XDG_CACHE_HOME is ignored.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/plumefield";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/plumefield";
  return {};
}

void StartPlanning(Planning planning, PlanFiles files) {
  std::lock_guard<std::mutex> lock(CacheMutex());
  if (planning == Planning::kMeasure && !cache_read) {
    files_of_this_process = files;
    cache_read = true;
    const std::string folder = PlanCacheFolder();
    if (!folder.empty()) ReadCachedPlans(folder);
    measured_written = TransformPlansMeasured();
  }
  SetTransformPlanning(planning);
}

void KeepMeasuredPlans() {
  std::lock_guard<std::mutex> lock(CacheMutex());
  const int64_t measured = TransformPlansMeasured();
  if (measured == measured_written) return;
  measured_written = measured;
  const std::string folder = PlanCacheFolder();
  if (folder.empty() || !MakeCacheFolder(folder)) return;
  const std::string lock_path = folder + "/wisdom.lock";
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return;
  if (flock(lock_fd, LOCK_EX) == 0) {
    // What another process put there since this one read it joins this one's before it is
    // written back, so that neither's plans are lost.
    ReadCachedPlans(folder);
    for (Precision precision : {Precision::kDouble, Precision::kSingle}) {
      ReplaceFile(folder, WisdomFileName(precision).c_str(), TransformWisdom(precision));
    }
  }
  close(lock_fd);  // and its lock with it
}
