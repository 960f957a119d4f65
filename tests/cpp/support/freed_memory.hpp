// Test helper: catches secrets left behind in freed heap memory.
//
// While a FreedMemoryWatch lives, every block released through the global
// operator delete is searched for the watched byte patterns before it goes
// back to the allocator; a block that still holds one counts as a hit.
// Code that wipes its secrets before freeing them leaves no hits.
//
// This header replaces the global operator new and delete (with malloc and
// free, so that sanitizer builds see matching pairs). Include it from exactly
// one source file of a test executable: a second one fails to link.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::test {

namespace freed_memory_detail {

inline std::atomic<const std::vector<std::vector<uint8_t>>*> watched{nullptr};
inline std::atomic<size_t> hits{0};

inline void inspect(void* block) {
  const auto* patterns = watched.load(std::memory_order_acquire);
  if (block == nullptr || patterns == nullptr) return;
  const size_t size = malloc_usable_size(block);
  for (const auto& pattern : *patterns) {
    if (!pattern.empty() && memmem(block, size, pattern.data(), pattern.size()) != nullptr) {
      hits.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

inline void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace freed_memory_detail

class FreedMemoryWatch {
 public:
  // Patterns should be long enough (16 bytes or more) not to occur by chance.
  // They are copied before watching starts, so that the caller's temporaries
  // are not reported.
  explicit FreedMemoryWatch(std::initializer_list<std::span<const uint8_t>> patterns) {
    for (auto p : patterns) patterns_.emplace_back(p.begin(), p.end());
    freed_memory_detail::hits.store(0);
    freed_memory_detail::watched.store(&patterns_, std::memory_order_release);
  }
  ~FreedMemoryWatch() { freed_memory_detail::watched.store(nullptr, std::memory_order_release); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Freed blocks that still held a pattern, so far.
  size_t hits() const { return freed_memory_detail::hits.load(); }

 private:
  std::vector<std::vector<uint8_t>> patterns_;
};

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace vorn::test

void* operator new(std::size_t size) { return vorn::test::freed_memory_detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept {
  vorn::test::freed_memory_detail::inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
