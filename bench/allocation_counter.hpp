// Counts every heap allocation (operator new) of a benchmark executable, to
// check that a processing step allocates nothing. Include it from one file
// of the executable only: it replaces the global operator new and delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorn::bench {

inline std::atomic<size_t> g_allocations{0};

// Allocations so far.
inline size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace vorn::bench

// The replacement pairs malloc with free, which GCC cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  vorn::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
