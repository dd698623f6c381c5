// Large buffers and the cost of their first touch.
//
// Every page of a new buffer costs a fault the first time it is written, and on a virtual machine
// a fault is dear: here a fresh 64 MiB costs 200 ms in 4 KiB pages, 5 ms in 2 MiB ones. The
// programs fill grids, transform buffers and decoded frames of hundreds of megabytes right after
// making them, so those ask the kernel for large pages (where it gives them only on request).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Asks for large pages over the 2 MiB-aligned part of [data, data + bytes); small buffers and
// kernels that refuse are left as they are.
inline void PreferLargePages(void* data, size_t bytes) {
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  if (bytes < 2 * kLargePage) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kLargePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// `values` made `count` copies of `value` long, its memory first reserved and then touched.
template <typename T>
void AssignLarge(std::vector<T>& values, size_t count, const T& value) {
  values.clear();
  values.reserve(count);
  PreferLargePages(values.data(), count * sizeof(T));
  values.assign(count, value);
}
