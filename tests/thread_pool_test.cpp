// The one pool of threads: loops split whole, loops inside loops, failures, FFTW's loops on it,
// fewer threads when none can be had, and idle threads that do not burn the machine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "field/plume.h"
#include "field/thread_pool.h"
#include "field/transform_splat.h"
#include "tests/address_space.h"

namespace {

int ThreadsOfThisProcess() {
  int threads = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (const dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
  closedir(tasks);
  return threads;
}

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Every value of the range visited once, in contiguous pieces on no more threads at once than
// asked for, however the range and the parts compare; and loops started inside the pieces of other
// loops, three deep and wider than the pool, as the maps of a batch run their own loops.
TEST(ThreadPool, VisitsEveryValueOnceAndFinishesLoopsInsideLoops) {
  struct Case {
    int64_t begin, end;
    int parts;
  };
  for (const Case& c : {Case{0, 1000, 8}, Case{5, 8, 8}, Case{-3, 4, 300}, Case{0, 1, 4},
                        Case{0, 0, 4}, Case{0, 100, 1}}) {
    SCOPED_TRACE(std::to_string(c.begin) + "…" + std::to_string(c.end) + " in " +
                 std::to_string(c.parts));
    std::vector<std::atomic<int>> seen(static_cast<size_t>(c.end - c.begin));
    std::atomic<int> running{0}, most_running{0};
    InParallel(c.begin, c.end, c.parts, [&](int64_t begin, int64_t end) {
      const int now = ++running;
      for (int most = most_running.load();
           now > most && !most_running.compare_exchange_weak(most, now);) {
      }
      for (int64_t i = begin; i < end; ++i) ++seen[static_cast<size_t>(i - c.begin)];
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // so that pieces overlap
      --running;
    });
    for (const auto& count : seen) ASSERT_EQ(count.load(), 1);
    EXPECT_LE(most_running.load(),
              std::max<int64_t>(1, std::min<int64_t>(c.parts, c.end - c.begin)));
  }

  std::atomic<int64_t> innermost{0};
  InParallel(0, 12, 12, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      InParallel(0, 40, 40, [&](int64_t b, int64_t e) {
        for (int64_t j = b; j < e; ++j) {
          InParallel(0, 10, 5, [&](int64_t from, int64_t to) { innermost += to - from; });
        }
      });
    }
  });
  EXPECT_EQ(innermost.load(), 12 * 40 * 10);

  std::vector<std::atomic<int>> tasks(50);
  ForEachTask(50, 6, [&](int64_t task) {
    InParallel(0, 4, 4, [&](int64_t, int64_t) {});
    ++tasks[static_cast<size_t>(task)];
  });
  for (const auto& count : tasks) ASSERT_EQ(count.load(), 1);
}

// The default is the cores the process may run on (taskset, a container's cpuset), not the
// machine's: more threads than cores would hold up every loop.
TEST(ThreadPool, TheDefaultThreadsAreTheCoresThisProcessMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const int on_one = DefaultTransformThreads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(on_one, 1);
  EXPECT_EQ(DefaultTransformThreads(), std::min(8, CPU_COUNT(&allowed)));
}

// A piece that throws does not leave the others running on a loop that has gone: the caller hears
// the exception once every piece has ended. A task that throws stops no other task.
TEST(ThreadPool, APieceThatThrowsIsHeardOnceEveryPieceHasEnded) {
  std::atomic<int> ended{0};
  EXPECT_THROW(InParallel(0, 8, 8,
                          [&](int64_t begin, int64_t) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(begin * 3));
                            ++ended;
                            if (begin == 5) throw std::runtime_error("piece 5");
                          }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 8);

  std::atomic<int> ran{0};
  EXPECT_THROW(ForEachTask(20, 4,
                           [&](int64_t task) {
                             ++ran;
                             if (task == 3) throw std::runtime_error("task 3");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 20);
}

// FFTW's parallel loops run on the pool: a transform on many threads starts no thread of FFTW's
// own. And the threads, once the work is done, wait without burning a core: idle for a fifth of a
// second, eight of them take next to no processor time.
TEST(ThreadPool, RunsFftwsLoopsAndSleepsWhenIdle) {
  auto floor = MakeTransformFloor(TransformShapeFor({300, 200}), 8);
  RunTransformFloor(*floor);
  InParallel(0, 8, 8, [](int64_t, int64_t) {});
  EXPECT_EQ(ThreadsOfThisProcess(), 1 + PoolThreadsStarted());
  EXPECT_GE(PoolThreadsStarted(), 7);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double before = ProcessSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(ProcessSeconds() - before, 0.02);
}

// Run in a process of its own by the test below: under a limit of the address space that leaves
// no room for a thread's stack, set before any of the pool's threads or FFTW's could start, a loop
// of many parts and a transform planned for eight threads still finish, on this thread alone.
TEST(ThreadPool, DISABLED_FinishesUnderALimitThatLeavesNoRoomForAThread) {
  auto floor = MakeTransformFloor(TransformShapeFor({64, 48}), 8);  // planned, not yet run
  ASSERT_TRUE(LimitAddressSpaceTo(1024.0 * 1024.0));
  std::atomic<int64_t> sum{0};
  InParallel(0, 1000, 64, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) sum += i;
  });
  RunTransformFloor(*floor);
  EXPECT_EQ(sum.load(), 999 * 1000 / 2);
  EXPECT_EQ(PoolThreadsStarted(), 0);
}

TEST(ThreadPool, AThreadThatCannotBeHadMeansFewerThreadsNotAWait) {
  if (!AddressSpaceLimitsWork()) {
    GTEST_SKIP() << "AddressSanitizer needs the address space a limit would take away";
  }
  EXPECT_EQ(RunTestAlone("ThreadPool.DISABLED_FinishesUnderALimitThatLeavesNoRoomForAThread", 20),
            "");
}

}  // namespace
