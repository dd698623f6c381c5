// A program started as a user starts it, from the environment the tests run in: its arguments,
// its standard output and error read through pipes, and how it ended. Every test that runs one
// of the programs goes through here.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ProgramRun {
  std::vector<std::string> args;             // args[0] is the program's path
  std::function<void()> in_child;            // runs in the child just before the program starts
  std::function<void(pid_t)> while_running;  // on a thread of the test's, while it runs
};

struct ProgramOutcome {
  int status = -1;  // as waitpid gives it
  std::string out, err;
  // The exit code, or -1 when the program did not exit (a signal ended it, or it never started).
  int exit_code() const;
  // The signal that ended it, or 0.
  int signal() const;
};

ProgramOutcome RunProgramAsUser(const ProgramRun& run);

// For `in_child`: the program's address space limited to `mib` MiB, as `ulimit -v` limits it.
std::function<void()> LimitAddressSpace(int mib);

// For `while_running`: the program (and, through it, its children) ended by SIGTERM when it has
// not ended within `seconds`, `hung` set; else `hung` is left false.
std::function<void(pid_t)> EndAfter(int seconds, bool& hung);
