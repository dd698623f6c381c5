#include "outputs/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace {

std::string Reason(int error) {
  return std::strerror(error);
}

// Temporaries being written, removed by the signal thread before the process ends. The thread
// takes the lock and never gives it back, so no temporary is made or renamed after it has looked.
struct Temporaries {
  std::mutex mutex;
  std::set<std::string> paths;
  mode_t umask_bits = 022;
};

Temporaries& TheTemporaries() {
  static Temporaries* temporaries = new Temporaries;  // never destroyed: threads may outlive exit
  return *temporaries;
}

const int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void HandleTerminatingSignals(sigset_t signals) {
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
  Temporaries& temporaries = TheTemporaries();
  temporaries.mutex.lock();  // held until the end
  for (const std::string& path : temporaries.paths) unlink(path.c_str());
  // End as the signal would have ended the process: its default action, delivered to this thread.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  raise(signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);  // not reached
}

// What a write's failure says, with where the limit comes from when it is the file size limit.
std::string WithItsLimit(const std::string& error) {
  rlimit limit{};
  if (error.find(Reason(EFBIG)) == std::string::npos || getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return error;
  }
  return error + " (this process may write files of at most " + std::to_string(limit.rlim_cur) +
         " bytes: ulimit -f)";
}

bool IsNumber(const std::string& text) {
  return !text.empty() && text.size() < 10 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether a folder, links followed, is this process's table of descriptors: /proc/PID/fd (what
// /proc/self/fd and /dev/fd are) or a thread's, /proc/PID/task/TID/fd.
bool IsOwnDescriptorFolder(const std::string& folder) {
  char real[PATH_MAX];
  if (!realpath(folder.c_str(), real)) return false;
  const std::string own = "/proc/" + std::to_string(getpid());
  const std::string path = real;
  if (path == own + "/fd") return true;
  const std::string task = own + "/task/";
  return path.rfind(task, 0) == 0 && path.size() > task.size() + 3 &&
         path.compare(path.size() - 3, 3, "/fd") == 0 &&
         IsNumber(path.substr(task.size(), path.size() - 3 - task.size()));
}

// The descriptor of this process a name stands for — /dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N, or a link to one of them — or -1. Such a name is a link to the file the
// descriptor is open on: replacing that file would lose what the descriptor holds around the
// picture (a shell's `>>` log, lines before and after it).
int OwnDescriptorNamed(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    if (IsNumber(NameOf(at)) && IsOwnDescriptorFolder(FolderOf(at))) return std::stoi(NameOf(at));
    struct stat link {};
    if (lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return -1;
    char buffer[PATH_MAX];
    const ssize_t length = readlink(at.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0) return -1;
    const std::string points_to(buffer, static_cast<size_t>(length));
    at = points_to[0] == '/' ? points_to : FolderOf(at) + "/" + points_to;
  }
  return -1;
}

std::string DescriptorName(int descriptor) {
  switch (descriptor) {
    case STDIN_FILENO:
      return "standard input";
    case STDOUT_FILENO:
      return "standard output";
    case STDERR_FILENO:
      return "standard error";
    default:
      return "descriptor " + std::to_string(descriptor);
  }
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

std::string NameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

void StartOutputCleanup() {
  const mode_t bits = umask(0);
  umask(bits);
  TheTemporaries().umask_bits = bits;
  // A write past the file size limit (ulimit -f) then fails with EFBIG and is cleaned up like
  // any other failed write, instead of ending the process with its temporaries in place.
  signal(SIGXFSZ, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  bool any = false;
  for (int signal_number : kTerminatingSignals) {
    // A signal ignored by whoever started the program (nohup, a shell's job in the background)
    // stays ignored: blocked and waited for, it would be taken, and end the process.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&signals, signal_number);
    any = true;
  }
  if (!any) return;
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(HandleTerminatingSignals, signals).detach();
}

std::string ResolveOutput(const std::string& path, OutputTarget& target) {
  target = OutputTarget{};
  target.named = path;
  if (path.empty()) return "the name is empty";
  struct stat info {};
  const int descriptor = OwnDescriptorNamed(path);
  if (descriptor >= 0) {
    const std::string which = DescriptorName(descriptor);
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fstat(descriptor, &info) != 0) {
      return "it names " + which + ", which is not open";
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
      return "it names " + which + ", which is open for reading only";
    }
    target.descriptor = descriptor;
    target.stream = true;
    target.exists = true;
    target.device = info.st_dev;
    target.inode = info.st_ino;
    target.destination = which;
    return {};
  }
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return "it is a directory";
    target.exists = true;
    target.device = info.st_dev;
    target.inode = info.st_ino;
    // Devices, pipes, terminals, and an open file no longer in any folder: written into as they
    // are. Renaming over them would replace the node or the link, not write to it.
    if (!S_ISREG(info.st_mode) || info.st_nlink == 0) {
      target.stream = true;
      char real[PATH_MAX];
      target.destination = realpath(path.c_str(), real) ? real : path;
      return {};
    }
  }
  // The chain of links on the last part of the name, a dangling one included: the file goes where
  // the last link points, and the temporary beside it.
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat link {};
    if (lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    if (hops == 40) return "it is a link in a loop of links";
    char buffer[PATH_MAX];
    const ssize_t length = readlink(at.c_str(), buffer, sizeof buffer - 1);
    if (length < 0) return "its link cannot be read (" + Reason(errno) + ")";
    const std::string points_to(buffer, static_cast<size_t>(length));
    at = points_to[0] == '/' ? points_to : FolderOf(at) + "/" + points_to;
  }
  const std::string folder = FolderOf(at);
  char real[PATH_MAX];
  if (!realpath(folder.c_str(), real)) {
    if (errno == ENOENT || errno == ENOTDIR) return "its folder " + folder + " does not exist";
    return "its folder " + folder + " cannot be reached (" + Reason(errno) + ")";
  }
  target.folder = real;
  target.destination = target.folder + (target.folder == "/" ? "" : "/") + NameOf(at);
  if (target.exists && access(target.destination.c_str(), W_OK) != 0 && errno == EACCES) {
    return "it is read-only";
  }
  return {};
}

bool IsSameFile(const OutputTarget& target, const std::string& path) {
  struct stat info {};
  return target.exists && stat(path.c_str(), &info) == 0 && info.st_dev == target.device &&
         info.st_ino == target.inode;
}

OutputDestination DestinationOf(const OutputTarget& target) {
  if (!target.stream) return {false, target.destination, 0, 0};
  return {true, {}, target.device, target.inode};
}

std::string WriteOutput(const OutputTarget& target,
                        const std::function<std::string(int fd, bool seekable)>& write_body) {
  if (target.descriptor >= 0) {
    // Through a copy of the descriptor, which shares its offset and its O_APPEND: the picture goes
    // where the descriptor stands and leaves it after the picture. Never seeked, so a TIFF, whose
    // offsets count from the start of its file, is made whole first and written as a stream.
    const int fd = fcntl(target.descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return "its descriptor cannot be used (" + Reason(errno) + ")";
    std::string error = write_body(fd, false);
    if (close(fd) != 0 && error.empty()) error = Reason(errno);
    return WithItsLimit(error);
  }
  if (target.stream) {
    const int fd = open(target.destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "it cannot be opened for writing (" + Reason(errno) + ")";
    const bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
    std::string error = write_body(fd, seekable);
    if (close(fd) != 0 && error.empty()) error = Reason(errno);
    return WithItsLimit(error);
  }

  Temporaries& temporaries = TheTemporaries();
  // A short name of its own, so that any output name the system allows still leaves room for it.
  std::string temporary = target.folder + (target.folder == "/" ? "" : "/") + ".plumefield-XXXXXX";
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(temporaries.mutex);
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
      return "its folder " + target.folder + " cannot take a new file (" + Reason(errno) + ")";
    }
    temporaries.paths.insert(temporary);
  }
  auto remove_temporary = [&] {
    std::lock_guard<std::mutex> lock(temporaries.mutex);
    unlink(temporary.c_str());
    temporaries.paths.erase(temporary);
  };
  auto give_up = [&](const std::string& why) {
    close(fd);
    remove_temporary();
    return why;
  };

  // The old file's permission bits and owner, or what a new file would get.
  struct stat old {};
  if (target.exists && stat(target.destination.c_str(), &old) == 0) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only the owner's own files can be given away; a file kept by its writer is fine.
    }
    fchmod(fd, old.st_mode & 07777);
  } else {
    fchmod(fd, 0666 & ~temporaries.umask_bits);
  }

  const std::string error = write_body(fd, true);
  if (!error.empty()) return give_up(WithItsLimit(error));
  if (fsync(fd) != 0) return give_up(Reason(errno));
  if (close(fd) != 0) {
    const std::string why = WithItsLimit(Reason(errno));
    remove_temporary();
    return why;
  }
  {
    std::lock_guard<std::mutex> lock(temporaries.mutex);
    if (rename(temporary.c_str(), target.destination.c_str()) != 0) {
      const std::string why = "it cannot be put in place (" + Reason(errno) + ")";
      unlink(temporary.c_str());
      temporaries.paths.erase(temporary);
      return why;
    }
    temporaries.paths.erase(temporary);
  }
  // The rename itself reaches the disk only with the folder.
  const int folder = open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return {};
}
