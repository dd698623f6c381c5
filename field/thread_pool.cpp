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

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// One call of InParallel, on its caller's stack. Each piece is claimed once, by whoever gets to
// it first: the thread it was handed to, or the caller once its own piece is done (so a thread
// that is slow to come, or busy, never holds up a loop). The caller returns when every piece has
// ended and every thread it handed a piece to has let go of the loop.
struct Loop {
  const ParallelBody* body = nullptr;
  int64_t begin = 0, end = 0;
  int parts = 0;
  std::atomic<bool>* claimed = nullptr;  // one flag a piece: kInline here, more on the heap
  static constexpr int kInline = 64;
  std::atomic<bool> inline_claimed[kInline] = {};
  std::unique_ptr<std::atomic<bool>[]> more_claimed;
  std::atomic<int> ended{0};     // pieces run to their end
  std::atomic<int> visitors{0};  // threads handed a piece that have not let go yet
  std::mutex mutex;              // for the caller's sleep and the first error
  std::condition_variable done;
  std::exception_ptr error;
  int64_t From(int part) const { return begin + (end - begin) * part / parts; }
  bool Finished() const { return ended.load() == parts && visitors.load() == 0; }
};

// A pool thread's mailbox: a caller reserves an idle thread, writes the loop and the piece, and
// marks it handed; the thread runs it and is idle again.
enum : int { kIdle, kReserved, kHanded, kBusy };

struct alignas(64) Worker {
  std::atomic<int> state{kIdle};
  Loop* loop = nullptr;
  int part = 0;
  std::mutex mutex;  // for its sleep
  std::condition_variable wake;
};

struct Pool {
  std::mutex starting;  // one caller at a time starts threads
  Worker workers[kMostPoolThreads];
  std::atomic<int> started{0};
  std::atomic<int> sleeping{0};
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
// of them to wake), then sleeps: sleep(lock) with the mutex held, returning once `ready` holds.
constexpr auto kSpinTime = std::chrono::microseconds(30);

template <typename Ready, typename Sleep>
void WaitFor(std::mutex& mutex, const Ready& ready, const Sleep& sleep) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (int spin = 1; !ready(); ++spin) {
    for (int i = 0; i < 16; ++i) Pause();
    if (spin % 16 == 0 && std::chrono::steady_clock::now() >= until) {
      std::unique_lock<std::mutex> lock(mutex);
      sleep(lock);
      return;
    }
  }
}

// Runs piece `part` if no one has claimed it yet.
void RunIfUnclaimed(Loop& loop, int part) {
  if (loop.claimed[static_cast<size_t>(part)].exchange(true)) return;
  try {
    (*loop.body)(loop.From(part), loop.From(part + 1));
  } catch (...) {
    std::lock_guard<std::mutex> lock(loop.mutex);
    if (!loop.error) loop.error = std::current_exception();
  }
  loop.ended.fetch_add(1);
}

// The last thing a pool thread does with a loop: under the loop's mutex, so that a caller asleep
// on it is woken and cannot return before the thread is done with it.
void LetGo(Loop& loop) {
  std::lock_guard<std::mutex> lock(loop.mutex);
  if (loop.visitors.fetch_sub(1) == 1) loop.done.notify_all();
}

// A pool thread's sleep. The last of them to fall asleep, once the pool has had nothing to do
// for a while, gives back to the system what the loops freed: FFTW's jobs allocate their scratch
// on whichever thread runs them and each thread's heap keeps what it freed, so an idle program
// would otherwise hold that memory until it ends. (Not at once: between the transforms of a pass
// the pool is idle for a fraction of a millisecond, and giving back takes longer.)
constexpr auto kIdleBeforeGivingBack = std::chrono::milliseconds(50);

// Under AddressSanitizer the heap is the sanitizer's and glibc's allocator is never set up: its
// malloc_trim would set it up here, on a pool thread, racing any other first use, and it has
// nothing to give back.
#if defined(__SANITIZE_ADDRESS__)
#define PLUMEFIELD_HEAP_IS_GLIBCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLUMEFIELD_HEAP_IS_GLIBCS 0
#endif
#endif
#ifndef PLUMEFIELD_HEAP_IS_GLIBCS
#define PLUMEFIELD_HEAP_IS_GLIBCS 1
#endif

void GiveBackFreedMemory() {
  if (PLUMEFIELD_HEAP_IS_GLIBCS) malloc_trim(0);
}

template <typename Ready>
void Sleep(Pool& pool, Worker& me, std::unique_lock<std::mutex>& lock, const Ready& ready) {
  const bool last = pool.sleeping.fetch_add(1) + 1 == pool.started.load();
  if (last && !me.wake.wait_for(lock, kIdleBeforeGivingBack, ready)) {
    lock.unlock();
    if (pool.sleeping.load() == pool.started.load()) GiveBackFreedMemory();
    lock.lock();
  }
  me.wake.wait(lock, ready);
  pool.sleeping.fetch_sub(1);
}

void* RunPoolThread(void* index) {
  Pool& pool = ThePool();
  Worker& me = pool.workers[reinterpret_cast<size_t>(index)];
  auto handed = [&] { return me.state.load(std::memory_order_acquire) == kHanded; };
  for (;;) {
    WaitFor(me.mutex, handed,
            [&](std::unique_lock<std::mutex>& lock) { Sleep(pool, me, lock, handed); });
    Loop& loop = *me.loop;
    const int part = me.part;
    me.state.store(kBusy);
    RunIfUnclaimed(loop, part);
    me.state.store(kIdle);
    LetGo(loop);
  }
  return nullptr;
}

// Reserves an idle thread: the piece's own (thread p − 1 for piece p, so that the same thread
// works on the same part of a grid loop after loop, as FFTW's own threads would), else any; null
// when none is idle.
Worker* Reserve(Pool& pool, int part, int& next) {
  const int started = pool.started.load();
  auto take = [&](int i) {
    int idle = kIdle;
    return pool.workers[i].state.compare_exchange_strong(idle, kReserved);
  };
  if (part - 1 < started && take(part - 1)) return &pool.workers[part - 1];
  for (; next < started; ++next) {
    if (take(next)) return &pool.workers[next++];
  }
  return nullptr;
}

// Starts threads until `wanted` are idle, within the cap; where one cannot be had, there are
// fewer.
void StartThreads(Pool& pool, int wanted) {
  auto idle = [&] {
    int count = 0;
    for (int i = 0; i < pool.started.load(); ++i) count += pool.workers[i].state.load() == kIdle;
    return count;
  };
  if (idle() >= wanted || pool.started.load() >= kMostPoolThreads) return;
  std::lock_guard<std::mutex> lock(pool.starting);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstacksize(&attributes, static_cast<size_t>(kPoolThreadStackBytes));
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (int missing = wanted - idle(); missing > 0 && pool.started.load() < kMostPoolThreads;
       --missing) {
    pthread_t thread;
    void* index = reinterpret_cast<void*>(static_cast<size_t>(pool.started.load()));
    if (pthread_create(&thread, &attributes, RunPoolThread, index) != 0) break;
    pool.started.fetch_add(1);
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
  if (parts <= Loop::kInline) {
    loop.claimed = loop.inline_claimed;
  } else {
    loop.more_claimed = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(parts));
    loop.claimed = loop.more_claimed.get();
  }
  StartThreads(pool, parts - 1);
  // Hand pieces 1 … parts − 1 to idle threads; those none is idle for, this thread runs.
  int next = 0;
  for (int part = 1; part < parts; ++part) {
    Worker* worker = Reserve(pool, part, next);
    if (!worker) break;
    loop.visitors.fetch_add(1);
    worker->loop = &loop;
    worker->part = part;
    {
      std::lock_guard<std::mutex> lock(worker->mutex);
      worker->state.store(kHanded, std::memory_order_release);
    }
    worker->wake.notify_one();
  }
  // Its own piece, then every piece no one has started.
  for (int part = 0; part < parts; ++part) RunIfUnclaimed(loop, part);
  auto finished = [&] { return loop.Finished(); };
  WaitFor(loop.mutex, finished,
          [&](std::unique_lock<std::mutex>& lock) { loop.done.wait(lock, finished); });
  std::lock_guard<std::mutex> lock(loop.mutex);  // the last thread to let go has left it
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
  return ThePool().started.load();
}
