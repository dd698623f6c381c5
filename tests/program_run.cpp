/*
 * Runs a program in a forked child whose standard output and error go into two pipes, then
 * collects both streams and its wait status into a ProgramOutcome. The parent reads output on its
 * own thread and error on a second thread, so neither pipe can fill and stall the child. A third
 * thread runs the caller's while_running hook with the child's pid.
 */
#include "tests/program_run.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

int ProgramOutcome::exit_code() const {
  // status stays -1 when waitpid never succeeded, and the >= 0 check keeps the wait macros off
  // that value.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ProgramOutcome::signal() const {
  return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

namespace {

void ReadAll(int fd, std::string& into) {
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    into.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

ProgramOutcome RunProgramAsUser(const ProgramRun& run) {
  ProgramOutcome outcome;
  int out_pipe[2], err_pipe[2];
  // Every early return leaves status at -1, so exit_code() then reports -1.
  if (run.args.empty() || pipe(out_pipe) != 0) return outcome;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return outcome;
  }
  std::vector<char*> argv;
  for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Closing the original descriptors after dup2 means only the program holds the write ends.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (run.in_child) run.in_child();
    execv(argv[0], argv.data());
    // Reached only when execv fails.
    _exit(127);
  }
  // Without closing the parent's write ends, ReadAll would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (child < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return outcome;
  }
  std::thread err_reader([&] { ReadAll(err_pipe[0], outcome.err); });
  std::thread watcher([&] {
    if (run.while_running) run.while_running(child);
  });
  ReadAll(out_pipe[0], outcome.out);
  err_reader.join();
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == child) outcome.status = status;
  watcher.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  return outcome;
}

std::function<void()> LimitAddressSpace(int mib) {
  return [mib] {
    // For example, 512 MiB shifted left by 20 gives 536870912 bytes.
    const rlim_t bytes = static_cast<rlim_t>(mib) << 20;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  };
}

std::function<void(pid_t)> EndAfter(int seconds, bool& hung) {
  hung = false;
  return [seconds, &hung](pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Until the program is reaped, when the signal can no longer reach it.
    while (kill(child, 0) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        hung = true;
        kill(child, SIGTERM);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}
