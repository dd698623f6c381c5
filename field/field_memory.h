// What a field's passes take of memory, for one process or for one of the processes that share a
// field, worked out before any work so that a field too large for what can be had is refused
// with its figures instead of failing half-way through; and the one line that says so.
#pragma once

#include <cstdint>
#include <string>

#include "field/plume.h"
#include "field/transform_splat.h"

// Whether this process's address space is limited below the machine's memory (ulimit -v): then
// what is reserved counts as well as what is used.
bool AddressSpaceIsLimited();

// For a program (a process-wide choice, not a library's): under a limit of the address space,
// every thread allocates from the heaps there are instead of reserving 64 MiB of its own, so that
// a field can have the room its threads' heaps would take. Call before any thread starts.
void ShareHeapsUnderALimit();

// The address space glibc reserves for the heap of a thread that allocates: 64 MiB, or nothing
// once the process shares its heaps (ShareHeapsUnderALimit).
int64_t ThreadHeapBytes();

// How a field's passes are run.
struct FieldPasses {
  FieldSize size;
  int processes = 1;  // sharing the field under MPI (each holding its slab), or 1
  bool each = false;  // one pass at a time (a picture after each), or only their sum
  Precision precision = Precision::kDouble;
  bool in_place = true;  // under MPI: transforms in place (one process's always are)
  int threads = 1;       // the transforms' threads on this process
  int64_t passes = 80;   // how many; from the 66th on, the heights are kept to the end under MPI
  // The run's directions: its grid is that of the passes' reach along every one of them
  // (TransformShapeForPasses), and off the diagonals the negative heights meet a kernel spectrum
  // of their own, one more buffer for a pass at a time and for the summed kernels.
  Wind wind;
  // The periods of the passes' grids where the caller fixes them (a block of a larger field:
  // PlumeField::period_x), else 0: the grid of the passes' reach in the wind.
  int64_t period_x = 0, period_y = 0;
  // Count the address space the pool's threads reserve beside what they use: a stack each, and
  // the heap glibc's allocator reserves for every thread that allocates (FFTW's jobs do;
  // ThreadHeapBytes). A limit of the address space holds these against a run; physical memory does
  // not.
  bool address_space = AddressSpaceIsLimited();
};

// The most bytes one process takes for its part of the passes at any moment: the heights and the
// accumulator of its columns, the transform buffers (the heights' two spectra and the work buffer
// for one pass at a time; the summed kernels', the work buffer and the two signs' sum for summed
// passes; on one process also the three of a pass by transforms, which a run of few passes may
// choose), FFTW's scratch and, under MPI, its in-place transposes and the exchanges of columns,
// and what the pool threads the transforms run on reserve (with `address_space`). What the caller
// holds beside the field (a decoded map, pictures kept back, a result) is the caller's to add.
double FieldPassBytes(const FieldPasses& passes);

// The transform grid FieldPassBytes counts: the one the run's passes take.
TransformShape FieldPassShape(const FieldPasses& passes);

// The most of `passes.threads` threads (at least one) with which the passes take no more than
// `available` bytes: under a limit of the address space every pool thread reserves its own, so a
// small field fits with fewer threads where it would not with all.
int ThreadsThatFit(FieldPasses passes, double available);

// Bytes of one transform buffer of this grid on one of `processes` processes (the whole of it on
// one).
double TransformShareBytes(const TransformShape& shape, int processes, Precision precision);

// The machine's memory (8 GiB where it cannot be told).
int64_t MachineMemory();

// The memory this process can have: the machine's, or less where a limit is set (ulimit -v).
int64_t MemoryLimit();

// "1.5 GiB".
std::string InBinaryUnits(double bytes);

// What fell short, for the line that says so.
struct MemoryShortfall {
  FieldSize size;
  double need = 0.0, available = 0.0;  // bytes, where known (0: not known)
  int processes = 1;                   // sharing the field: `need` and `available` are each one's
  bool part = false;                   // a process's part of the field fell short
  std::string on;                      // the process that fell short ("process 2 of 3")
};

// "there is not enough memory for the 4000×3000 field: it needs 1.6 GiB, and 1.2 GiB can be had
// here"; under MPI "… field: each of the 2 processes needs …, and … can be had by one here";
// without figures "there is not enough memory for the 4000×3000 field", "… for its part of the
// … field", "… field on process 2 of 3".
std::string NotEnoughMemoryLine(const MemoryShortfall& shortfall);
inline std::string NotEnoughMemoryLine(FieldSize size) {
  return NotEnoughMemoryLine(MemoryShortfall{size, 0.0, 0.0, 1, false, {}});
}
