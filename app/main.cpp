#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/run_program.h"

// The program finds map.png beside itself, wherever it was started from.
int main() {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) {
    std::fprintf(stderr, "plumefield: cannot find the program's own folder: %s\n",
                 std::strerror(errno));
    return 1;
  }
  std::string folder(exe, static_cast<size_t>(length));
  folder.erase(folder.find_last_of('/') + 1);
  if (chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "plumefield: cannot enter %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  return RunProgram();
}
