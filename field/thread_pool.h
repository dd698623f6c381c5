// The program's one pool of threads: the loops around the transforms, FFTW's own parallel loops
// (handed to it in place of threads of its own), and whatever else runs side by side (a map's
// conversion, the maps of a batch).
//
// - A loop's caller takes part in it: it runs pieces itself, and every piece the pool's threads
//   have not taken. So a loop started inside another loop's piece finishes, and a thread that
//   cannot be had only means fewer threads, never a wait for one.
// - The threads are started as loops ask for them and kept for the whole run; an idle thread
//   spins a few microseconds for the next loop (the loops of a pass come back to back), then
//   sleeps until woken (thread_pool.cpp's WaitFor, the one place that says how threads wait).
#pragma once

#include <cstdint>
#include <functional>

using ParallelBody = std::function<void(int64_t begin, int64_t end)>;

// Runs body(begin, end) over [begin, end) on `parts` threads at once, this one and the pool's, in
// contiguous pieces (a few a thread, at most one a value, at most `parts` of them running at
// once), each thread taking its own run of pieces and then whatever pieces the others have not
// started; returns when every piece is done. The pieces must not share what they write. An
// exception a piece throws is thrown here once every piece has ended (the first one, where several
// do).
void InParallel(int64_t begin, int64_t end, int parts, const ParallelBody& body);

// Runs run(task) for every task in [0, count) on up to `threads` threads, this one among them,
// each thread taking the next task as it finishes one (for tasks of unequal length, such as the
// maps of a batch). Tasks may run loops of their own through InParallel. Exceptions as above; a
// task that throws does not stop the others.
void ForEachTask(int64_t count, int threads, const std::function<void(int64_t task)>& run);

// The pool's threads started so far (for tests and benchmarks).
int PoolThreadsStarted();

// The most threads the pool starts, whatever loops ask for.
inline constexpr int kMostPoolThreads = 256;

// The address space one pool thread takes for its stack.
inline constexpr int64_t kPoolThreadStackBytes = int64_t{2} << 20;
