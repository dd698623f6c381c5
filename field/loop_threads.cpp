#include "field/loop_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Threads kept for the loops around the transforms: starting a thread for every loop would cost
// a tenth of a millisecond a pass. They wait for pieces of work and never end.
struct LoopThreads {
  std::mutex busy;  // one loop at a time uses them; others start threads of their own
  std::mutex mutex;
  std::condition_variable work_ready, work_done;
  std::vector<std::function<void()>> pieces;
  int64_t unfinished = 0;
  int started = 0;
};

LoopThreads& TheLoopThreads() {
  static auto* threads = new LoopThreads;  // never destroyed: its threads wait until the end
  return *threads;
}

void RunLoopThread(LoopThreads& pool) {
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    pool.work_ready.wait(lock, [&] { return !pool.pieces.empty(); });
    std::function<void()> piece = std::move(pool.pieces.back());
    pool.pieces.pop_back();
    lock.unlock();
    piece();
    lock.lock();
    if (--pool.unfinished == 0) pool.work_done.notify_all();
  }
}

}  // namespace

void InParallel(int64_t begin, int64_t end, int parts, const ParallelBody& body) {
  parts = static_cast<int>(std::clamp<int64_t>(parts, 1, std::max<int64_t>(1, end - begin)));
  auto piece_from = [&](int part) { return begin + (end - begin) * part / parts; };
  if (parts == 1) return body(begin, end);
  LoopThreads& pool = TheLoopThreads();
  std::unique_lock<std::mutex> mine(pool.busy, std::try_to_lock);
  if (mine.owns_lock()) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    try {
      for (; pool.started < parts - 1; ++pool.started) {
        std::thread(RunLoopThread, std::ref(pool)).detach();
      }
    } catch (const std::system_error&) {
      // Fewer threads: the pieces wait for the ones there are.
    }
    if (pool.started > 0) {
      for (int part = 1; part < parts; ++part) {
        pool.pieces.emplace_back(
            [&body, from = piece_from(part), to = piece_from(part + 1)] { body(from, to); });
      }
      pool.unfinished = parts - 1;
      lock.unlock();
      pool.work_ready.notify_all();
      body(begin, piece_from(1));
      lock.lock();
      pool.work_done.wait(lock, [&] { return pool.unfinished == 0; });
      return;
    }
  }
  std::vector<std::thread> others;
  for (int part = 1; part < parts; ++part) {
    try {
      others.emplace_back(
          [&body, from = piece_from(part), to = piece_from(part + 1)] { body(from, to); });
    } catch (const std::system_error&) {
      body(piece_from(part), piece_from(part + 1));
    }
  }
  body(begin, piece_from(1));
  for (std::thread& other : others) other.join();
}
