#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/load_map.h"
#include "app/run_program.h"

// The program finds map.png beside itself, wherever it was started from.
int main() {
  const std::string folder = ProgramFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "plumefield: cannot find the program's own folder: %s\n",
                 std::strerror(errno));
    return 1;
  }
  if (chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "plumefield: cannot enter %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  return RunProgram();
}
