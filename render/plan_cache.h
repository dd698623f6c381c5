// Where a run's FFT plans come from, and the plans measured for sizes the build did not measure,
// kept between runs in the user's cache folder ($XDG_CACHE_HOME/plumefield, by default
// ~/.cache/plumefield): one file of FFTW's wisdom for each precision, and another for each in
// processes under MPI.
//
// The files are only ever replaced whole (a new file renamed into place, under a lock that makes
// two processes' plans add up rather than one's replace the other's), never written through a
// link; one that is damaged, a link, not FFTW's wisdom or another FFTW version's is ignored.
#pragma once

#include <string>

#include "field/transform_splat.h"

// The variable that sets a run's planning where the caller gives none.
inline constexpr const char* kPlanVariable = "PLUMEFIELD_PLAN";

// The planning named "measure" or "estimate"; empty for the variable's (measure where it is not
// set). Returns what is wrong with the name or the variable, else an empty string.
std::string PlanningNamed(const std::string& name, Planning& planning);

// The folder of the cached plans; empty where the environment names none (no HOME).
std::string PlanCacheFolder();

// The files of a process whose FFTW has its MPI solvers (fftw-double-mpi.wisdom, …), or of one
// without: FFTW reads no file written where the solvers differ.
enum class PlanFiles { kOneProcess, kMpi };

// Sets the process's planning for a run; a measured one reads the cached plans first (once a
// process, from the files `files` names, which it then keeps).
void StartPlanning(Planning planning, PlanFiles files = PlanFiles::kOneProcess);

// Puts the plans measured since the last call into the cache (nothing when none were).
void KeepMeasuredPlans();
