// What a run takes of its process's memory beside the bytes of its fields' passes
// (render/field_memory.h). Under a limit of the address space (ulimit -v) every mapping counts
// against it, not only the data: the libraries mapped (GDAL and what it loads, MPI's shared
// segments), each thread's stack and its heap, GDAL's block cache, and the heap the libraries
// take as they go. A map is refused before any work when these and its field do not fit
// together, so that a run the check lets through does not fail for memory half-way.
#pragma once

#include <cstdint>

#include "field/field_memory.h"

// The bytes of address space this process has mapped now.
int64_t AddressSpaceInUse();

// Whether the process's address space is limited below the machine's memory (ulimit -v).
bool AddressSpaceLimited();

// The address space one more thread takes: its stack, and the heap glibc reserves for a thread
// that allocates (64 MiB), unless the program has made its threads share the heaps there are.
int64_t ThreadBytes();

// What the process holds as a run starts and keeps to its end, under a limit of the address space
// (0 without one): its libraries and what its caller holds.
double AddressSpaceOfTheRun();

// What GDAL's module holds for the rest of the run once a map needs it, under a limit of the
// address space: the mappings of GDAL and the hundred libraries behind it, loaded now if they are
// not yet. `counted` says whether the run holds them already (loaded before it started, or
// counted for an earlier map), and is set.
double AddressSpaceOfGdal(bool& counted);

// What a map's run needs beside its field's passes.
struct MapNeeds {
  double cells = 0.0;  // of its field
  bool gdal = false;   // it is read or written through GDAL
};

// The bytes beside the field (whose passes' threads FieldPassBytes counts) and what the process
// holds for the whole run: under a limit of the address space GDAL's block cache and the heap the
// libraries take; else GDAL's block cache alone.
double BytesBesideTheField(const MapNeeds& needs);

// How many of `wanted` threads GDAL may start now to decode or compress blocks: as many as the
// address space left holds, at least one (which starts none). GDAL waits for ever on a thread it
// could not start.
// What `threads` of GDAL's own take of the address space under a limit (0 without one).
double GdalThreadBytes(int threads);

// `beside`: bytes the run will take on top of what it holds now while those threads may start
// (a blocked run's blocks, computed as its output is written).
int GdalThreadsThatFit(int wanted, double beside = 0.0);
