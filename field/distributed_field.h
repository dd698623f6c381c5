// A field shared among the processes of an MPI communicator, each holding a slab of every grid:
// FFTW's MPI transforms over a slab decomposition, for fields larger than one machine holds.
//
// Every pass touches the whole field, so the field cannot be cut into tiles; instead every grid is
// cut into slabs of columns. A process holds its share of the field's columns (heights and
// accumulator) and its slab of the rows of every transform grid; FFTW's transposes carry the
// spectra between the processes. The kernels are built slab by slab where they land, the heights
// are carried from the columns that hold them to the slabs that transform them, and the targets
// back, a few columns at a time, so that no process ever holds more than its share.
//
// The passes are the ones one process runs by transforms, written once for both
// (transform_passes.h): the same offsets, folds, reflections and round-off cut, so a field agrees
// with one process's to within 1e-12 of its maximum (1e-5 in single precision). Every pass is done
// by transforms; when only the sum is wanted, all passes are summed into one kernel transform.
//
// Every function here is collective: every process of the communicator calls it, in the same
// order, with the same arguments except its own part of the field.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <exception>
#include <string>

#include "field/grid.h"
#include "field/plume.h"
#include "field/plume_field.h"
#include "field/transform_splat.h"

struct DistributedField {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0, ranks = 1;
  FieldSize size;      // the whole field
  ColumnSpan columns;  // this process's part of it
  Grid heights;        // reshaped heights of this process's columns: columns.count × height
  Grid accumulator;    // the sum of every pass so far, over the same cells
  EdgeRule edges = EdgeRule::kTruncate;
  Wind wind;  // the directions of the field, in the grid's axes
  Precision precision = Precision::kDouble;
  int threads = 1;  // for the transforms and the loops around them, on this process
  // The transforms in place: the least memory (FFTW's in-place transposes take a share of a
  // buffer while they run instead of a buffer of their own), at about three times the time of
  // transforms into a second buffer.
  bool in_place = false;
};

// FFTW's MPI transforms made ready in both precisions, once a process. They add to FFTW's
// solvers, against which a file of wisdom is checked: call it before reading one that is to serve
// these transforms.
void StartDistributedTransforms();

// A field of this size shared among the communicator's processes, with this process's columns
// set and its grids empty.
DistributedField MakeDistributedField(MPI_Comm comm, FieldSize size);

// (What one process takes for its part of the passes: FieldPassBytes, field_memory.h.)

// Thrown on every process when one of them cannot have the memory of its part.
struct DistributedOutOfMemory : std::exception {
  int rank = 0;  // the first process that could not
  const char* what() const noexcept override { return "a process cannot have its memory"; }
};

// Passes 0 … count − 1 into the accumulators, as RunFieldPasses runs them: with `each` one at a
// time, pass_done(pass, changed) after each with whether it changed any cell of the field (on any
// process); otherwise all summed into one kernel transform (those with a whole centre apart, and
// only where they can change a cell). observer.step hears the share done between the steps; a
// `false` from it on any process stops the run with RunStopped everywhere. Passes whose kernel no
// longer reaches the field are not run. Returns how many passes ran. Throws
// DistributedOutOfMemory and RunStopped on every process alike.
int64_t RunDistributedPasses(DistributedField& field, int64_t count, bool each,
                             const PassObserver& observer = {});
