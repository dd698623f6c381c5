#include "field/thread_pool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// One call of InParallel: its pieces, claimed one by one under the pool's mutex, and how many
// have ended. It lives on its caller's stack until the last piece has ended.
//
// Piece 0 is the caller's and piece p the home of the pool's thread p − 1, so that the same
// thread works on the same part of a grid loop after loop (the kernel's rows, the transforms'
// rows, the read-out), as FFTW's own threads would, and the same threads allocate what FFTW's
// jobs allocate. A piece is taken by another thread only where its home is busy in a piece of
// its own or does not exist, and by the caller once its own is done.
struct Loop {
  const ParallelBody* body = nullptr;
  int64_t begin = 0, end = 0;
  int parts = 0;
  std::vector<char> claimed;  // under the pool's mutex
  int unclaimed = 0;          // under the pool's mutex
  std::atomic<int> ended{0};  // pieces run to their end
  std::exception_ptr error;   // the first a piece threw (under the pool's mutex)
  int64_t From(int part) const { return begin + (end - begin) * part / parts; }
};

struct Worker {
  std::condition_variable wake;
  bool running = false;   // inside a piece
  bool sleeping = false;  // waiting on `wake`
};

struct Pool {
  std::mutex mutex;
  std::condition_variable ended;  // some loop's last piece has ended
  std::vector<Loop*> loops;       // loops with pieces left to claim, oldest first
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<uint64_t> posted{0};  // loops ever posted: what spinning threads watch
  int running = 0;                  // pool threads inside a piece
};

Pool& ThePool() {
  static auto* pool = new Pool;  // never destroyed: its threads wait until the process ends
  return *pool;
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// How every thread here waits for what another thread will do: it spins for a few microseconds
// (the loops of a pass follow one another within microseconds, and a sleeping thread takes tens
// of them to wake), watching `moved` without the lock, then sleeps on the condition until `ready`
// holds, checked under the lock. Returns with the lock held.
constexpr auto kSpinTime = std::chrono::microseconds(30);

template <typename Moved, typename Ready, typename Idle>
void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
             const Moved& moved, const Ready& ready, bool* sleeping, const Idle& before_sleep) {
  if (ready()) return;
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (bool spun_out = false; !spun_out;) {
    lock.unlock();
    for (int spin = 1; !moved(); ++spin) {
      for (int i = 0; i < 32; ++i) Pause();
      if (spin % 16 == 0 && std::chrono::steady_clock::now() >= until) {
        spun_out = true;
        break;
      }
    }
    lock.lock();
    if (ready()) return;
  }
  before_sleep();
  if (ready()) return;
  if (sleeping) *sleeping = true;
  condition.wait(lock, ready);
  if (sleeping) *sleeping = false;
}

template <typename Moved, typename Ready>
void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
             const Moved& moved, const Ready& ready) {
  WaitFor(lock, condition, moved, ready, nullptr, [] {});
}

void Claim(Pool& pool, Loop& loop, int part) {
  loop.claimed[static_cast<size_t>(part)] = 1;
  if (--loop.unclaimed == 0) {
    pool.loops.erase(std::find(pool.loops.begin(), pool.loops.end(), &loop));
  }
}

// The piece pool thread `self` may take next (the mutex held): its home piece in the oldest loop
// that has it unclaimed, else a piece whose home is busy or missing; the loop, or null.
Loop* Claimable(Pool& pool, size_t self, int& part) {
  for (Loop* loop : pool.loops) {
    const int home = static_cast<int>(self) + 1;
    if (home < loop->parts && !loop->claimed[static_cast<size_t>(home)]) {
      part = home;
      return loop;
    }
  }
  for (Loop* loop : pool.loops) {
    for (int p = 1; p < loop->parts; ++p) {
      if (loop->claimed[static_cast<size_t>(p)]) continue;
      const size_t owner = static_cast<size_t>(p - 1);
      if (owner >= pool.workers.size() || pool.workers[owner]->running) {
        part = p;
        return loop;
      }
    }
  }
  return nullptr;
}

// Runs one piece with the mutex released and counts it ended. The count is the last this thread
// touches of the loop: once it reaches the parts, the caller may return.
void RunPiece(Pool& pool, std::unique_lock<std::mutex>& lock, Loop& loop, int part) {
  lock.unlock();
  std::exception_ptr error;
  try {
    (*loop.body)(loop.From(part), loop.From(part + 1));
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  if (error && !loop.error) loop.error = error;
  if (loop.ended.fetch_add(1) + 1 == loop.parts) pool.ended.notify_all();
}

// The last of the pool's threads to fall asleep, with no loop under way, gives back to the system
// what the loops freed: FFTW's jobs allocate their scratch on whichever thread runs them, and each
// thread's heap keeps what it freed, so without this the memory of an idle program would grow
// for a while, thread by thread, as each first runs a job of a new size.
void GiveBackIfAllIdle(Pool& pool, std::unique_lock<std::mutex>& lock) {
  int sleeping = 0;
  for (const auto& worker : pool.workers) sleeping += worker->sleeping;
  if (pool.running > 0 || !pool.loops.empty() ||
      sleeping + 1 < static_cast<int>(pool.workers.size())) {
    return;
  }
  lock.unlock();
  malloc_trim(0);
  lock.lock();
}

void* RunPoolThread(void* index) {
  const size_t self = reinterpret_cast<size_t>(index);
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> lock(pool.mutex);
  Worker& me = *pool.workers[self];
  uint64_t seen = pool.posted.load();
  auto posted = [&] {
    const uint64_t now = pool.posted.load();
    if (now == seen) return false;
    seen = now;
    return true;
  };
  for (;;) {
    int part = 0;
    Loop* loop = nullptr;
    WaitFor(
        lock, me.wake, posted, [&] { return (loop = Claimable(pool, self, part)) != nullptr; },
        &me.sleeping, [&] { GiveBackIfAllIdle(pool, lock); });
    Claim(pool, *loop, part);
    me.running = true;
    ++pool.running;
    RunPiece(pool, lock, *loop, part);
    --pool.running;
    me.running = false;
  }
  return nullptr;
}

// Starts threads (the mutex held) until `wanted` are free for a loop's pieces, within the cap;
// where one cannot be had, there are fewer.
void StartThreads(Pool& pool, int wanted) {
  const auto free = [&] { return static_cast<int>(pool.workers.size()) - pool.running; };
  if (free() >= wanted || pool.workers.size() >= static_cast<size_t>(kMostPoolThreads)) return;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstacksize(&attributes, static_cast<size_t>(kPoolThreadStackBytes));
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  while (free() < wanted && pool.workers.size() < static_cast<size_t>(kMostPoolThreads)) {
    pool.workers.push_back(std::make_unique<Worker>());
    pthread_t thread;
    void* index = reinterpret_cast<void*>(pool.workers.size() - 1);
    if (pthread_create(&thread, &attributes, RunPoolThread, index) != 0) {
      pool.workers.pop_back();
      break;
    }
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace

void InParallel(int64_t begin, int64_t end, int parts, const ParallelBody& body) {
  parts = static_cast<int>(std::clamp<int64_t>(parts, 1, std::max<int64_t>(1, end - begin)));
  if (parts == 1) return body(begin, end);
  Pool& pool = ThePool();
  Loop loop;
  loop.body = &body;
  loop.begin = begin;
  loop.end = end;
  loop.parts = parts;
  loop.claimed.assign(static_cast<size_t>(parts), 0);
  loop.unclaimed = parts;
  std::unique_lock<std::mutex> lock(pool.mutex);
  StartThreads(pool, parts - 1);
  pool.loops.push_back(&loop);
  pool.posted.fetch_add(1);
  for (size_t home = 0; home + 1 < static_cast<size_t>(parts) && home < pool.workers.size();
       ++home) {
    if (pool.workers[home]->sleeping) pool.workers[home]->wake.notify_one();
  }
  // This thread runs its own piece, then every piece still unclaimed, then waits for the others.
  Claim(pool, loop, 0);
  RunPiece(pool, lock, loop, 0);
  for (int part = 1; part < parts; ++part) {
    if (loop.claimed[static_cast<size_t>(part)]) continue;
    Claim(pool, loop, part);
    RunPiece(pool, lock, loop, part);
  }
  auto all_ended = [&] { return loop.ended.load() == loop.parts; };
  WaitFor(lock, pool.ended, all_ended, all_ended);
  if (loop.error) std::rethrow_exception(loop.error);
}

void ForEachTask(int64_t count, int threads, const std::function<void(int64_t task)>& run) {
  std::atomic<int64_t> next{0};
  std::mutex error_mutex;
  std::exception_ptr error;
  const int parts = static_cast<int>(std::clamp<int64_t>(threads, 1, std::max<int64_t>(1, count)));
  InParallel(0, parts, parts, [&](int64_t, int64_t) {
    for (int64_t task = next++; task < count; task = next++) {
      try {
        run(task);
      } catch (...) {
        std::lock_guard<std::mutex> held(error_mutex);
        if (!error) error = std::current_exception();
      }
    }
  });
  if (error) std::rethrow_exception(error);
}

int PoolThreadsStarted() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return static_cast<int>(pool.workers.size());
}
