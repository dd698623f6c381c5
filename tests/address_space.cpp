/*
 * Reads this process's VmSize from /proc/self/status, sets the soft and hard RLIMIT_AS together to
 * that size plus a margin, and reruns this same binary through /proc/self/exe in a forked child
 * under a gtest filter. The parent polls the child every 10 ms without blocking until it ends or
 * its deadline passes, then turns its status into a line.
 */
#include "tests/address_space.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

bool AddressSpaceLimitsWork() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  return true;
}

double AddressSpaceOfThisProcess() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  // The last VmSize line read wins; if the file cannot be opened, kib stays 0 and the size comes
  // out as 0. atol skips the blanks after the colon and stops at the unit.
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::atol(line + 7);
  }
  if (status) std::fclose(status);
  return 1024.0 * static_cast<double>(kib);
}

bool LimitAddressSpaceTo(double room) {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(AddressSpaceOfThisProcess() + room);
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

std::string RunTestAlone(const std::string& name, int seconds) {
  const std::string filter = "--gtest_filter=" + name;
  const pid_t child = fork();
  if (child < 0) return "no process could be started";
  if (child == 0) {
    // Only stdout goes to /dev/null, so the child's failures still show on stderr; the child exits
    // with 127 if exec returns.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl("/proc/self/exe", "test", "--gtest_also_run_disabled_tests", filter.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The killed child is still waited for, so it does not linger as a zombie.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "it did not end within " + std::to_string(seconds) + " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "it ended with " + std::to_string(WEXITSTATUS(status));
  return {};
}
