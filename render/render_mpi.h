// The renderer across the processes of an MPI communicator, for fields larger than one machine
// holds: RenderMaps (render/render.h) with every grid in slabs (field/distributed_field.h).
//
// Every process reads its share of the map's columns, holds its slab of every grid and takes part
// in every transform. The first process writes the outputs through the same rules as one process,
// a block of rows at a time gathered from all of them, so no process ever holds the whole field.
// A failure on any process (a map it cannot read, memory it cannot have, an output that cannot be
// written) ends the map on all of them, with one line that names which.
#pragma once

#include <mpi.h>

#include "render/render.h"

// Collective: every process of `comm` calls it with the same options. The first process's
// observer hears the run (its progress, its lines, the outputs written) and may stop it; the
// others' observers are not called. Every process returns the same result.
RenderResult RenderMapsAcrossProcesses(MPI_Comm comm, const RenderOptions& options,
                                       const RenderObserver& observer);
