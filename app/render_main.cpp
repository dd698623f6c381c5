// plumefield-render: the program's passes without a window, over maps of any size, written to
// pictures. The run is the render library's (render/render.h); this program parses its command
// line, sees to the signals that must not leave half-written files, and draws the progress.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/render_command_line.h"
#include "app/render_progress.h"
#include "maps/load_map.h"
#include "outputs/output_file.h"
#include "rasters/raster.h"
#include "render/process_memory.h"
#include "render/render.h"

namespace {

// Under mpirun the run is shared among the processes: the MPI program beside this one takes it
// over, with the same arguments. Returns only when it cannot.
int RunUnderMpirun(char** argv) {
  const std::string mpi = ProgramFolder() + "plumefield-render-mpi";
  execv(mpi.c_str(), argv);
  std::fprintf(stderr,
               "plumefield-render: started by mpirun, but %s cannot be run (%s): this build has "
               "no MPI; run plumefield-render without mpirun\n",
               mpi.c_str(), std::strerror(errno));
  return 1;
}

bool StartedByMpirun() {
  return std::getenv("OMPI_COMM_WORLD_SIZE") || std::getenv("PMIX_RANK") || std::getenv("PMI_RANK");
}

}  // namespace

int main(int argc, char** argv) {
  if (StartedByMpirun()) return RunUnderMpirun(argv);
  RenderOptions options;
  RenderTalk talk;
  const int parsed = ParseRenderCommandLine(argc, argv, options, talk);
  if (parsed >= 0) return parsed;
  if (options.in_place) return RenderBadUsage("--in-place is for a run under mpirun");
  ShareHeapsUnderALimit();  // before any thread starts
  StartOutputCleanup();     // before any other thread
  SetRastersOwnTheProcess();
  RenderProgressPtr progress =
      StartRenderProgress(ProgressFormFor(isatty(STDERR_FILENO), talk.progress, talk.quiet));
  const auto machine = LoadRenderMachine(ProgramFolder());
  RenderObserver observer;
  observer.progress = [&](double share, const RenderStep& step) {
    ShowProgress(*progress, share, StepText(step));
    return true;
  };
  observer.message = [&](const std::string& line) { ReportLine(*progress, line); };
  if (!talk.quiet) observer.note = observer.message;
  const RenderResult result = RenderMaps(options, *machine, observer);
  FinishRenderProgress(*progress, result.exit_code == 0);
  return result.exit_code;
}
