// plumefield-render-mpi: the renderer across the processes of an MPI run (mpirun -np N), for
// fields larger than one machine holds. plumefield-render started by mpirun runs this program.
// The run is the MPI render library's (render/render_mpi.h); this program checks that every
// process was started alike, parses the command line once for all of them, and draws the first
// process's progress bar.
#include <mpi.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdio>
#include <string>
#include <vector>

#include "app/render_command_line.h"
#include "app/render_progress.h"
#include "outputs/output_file.h"
#include "rasters/raster.h"
#include "render/process_memory.h"
#include "render/render_mpi.h"

namespace {

struct Process {
  int rank = 0, ranks = 1;
  bool first() const { return rank == 0; }
};

// The arguments as one text, each ended by a zero byte.
std::string Arguments(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) text.append(argv[i]).push_back('\0');
  return text;
}

std::string Readable(const std::string& arguments) {
  std::string text;
  for (char c : arguments) text += c == '\0' ? ' ' : c;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// mpirun may start its processes with different arguments (a: b: c, or a script that tells them
// apart): they must run one run. Empty when every process has the first one's arguments, else
// the line that names the first that does not.
std::string SameArgumentsEverywhere(const Process& process, int argc, char** argv) {
  const std::string mine = Arguments(argc, argv);
  std::string first = mine;
  int length = static_cast<int>(first.size());
  MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
  first.resize(static_cast<size_t>(length));
  MPI_Bcast(first.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
  const int differs = mine == first ? INT32_MAX : process.rank;
  int which = INT32_MAX;
  MPI_Allreduce(&differs, &which, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (which == INT32_MAX) return {};
  // The first process that differs tells the first what it was given.
  std::string theirs = process.rank == which ? mine : std::string();
  length = static_cast<int>(theirs.size());
  MPI_Bcast(&length, 1, MPI_INT, which, MPI_COMM_WORLD);
  theirs.resize(static_cast<size_t>(length));
  MPI_Bcast(theirs.data(), length, MPI_CHAR, which, MPI_COMM_WORLD);
  const std::string of = " of " + std::to_string(process.ranks);
  return "the processes of one run must be started with the same options: process 0" + of +
         " has '" + Readable(first) + "', process " + std::to_string(which) + of + " has '" +
         Readable(theirs) + "'";
}

// Parses with this process's standard output and error closed unless it is the first: the
// options are the same on every process and the first speaks for all.
int ParseQuietly(const Process& process, int argc, char** argv, RenderOptions& options,
                 RenderTalk& talk) {
  if (process.first()) return ParseRenderCommandLine(argc, argv, options, talk);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
  std::fflush(nullptr);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  const int parsed = ParseRenderCommandLine(argc, argv, options, talk);
  std::fflush(nullptr);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  close(out);
  close(err);
  close(null);
  return parsed;
}

int Finish(int code) {
  MPI_Finalize();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before MPI starts its threads, so that none of them takes a terminating signal.
  ShareHeapsUnderALimit();  // before any thread starts
  StartOutputCleanup();
  SetRastersOwnTheProcess();
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  Process process;
  MPI_Comm_rank(MPI_COMM_WORLD, &process.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &process.ranks);
  const std::string different = SameArgumentsEverywhere(process, argc, argv);
  if (!different.empty()) {
    if (process.first()) RenderBadUsage(different);
    return Finish(2);
  }
  RenderOptions options;
  RenderTalk talk;
  const int parsed = ParseQuietly(process, argc, argv, options, talk);
  if (parsed >= 0) return Finish(parsed);

  RenderProgressPtr progress = StartRenderProgress(
      process.first() ? ProgressFormFor(isatty(STDERR_FILENO), talk.progress, talk.quiet)
                      : ProgressForm::kNone);
  RenderObserver observer;
  observer.progress = [&](double share, const RenderStep& step) {
    ShowProgress(*progress, share, StepText(step));
    return true;
  };
  observer.message = [&](const std::string& line) { ReportLine(*progress, line); };
  if (!talk.quiet) observer.note = observer.message;
  const RenderResult result = RenderMapsAcrossProcesses(MPI_COMM_WORLD, options, observer);
  FinishRenderProgress(*progress, result.exit_code == 0);
  return Finish(result.exit_code);
}
