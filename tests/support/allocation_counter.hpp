// Counts every allocation made through operator new in a test binary, so that a test can
// state the largest block and the total that one call took (hostile input must not make
// a read reserve memory for content it does not carry).
//
// Replacement allocation functions cannot be inline: include this header in exactly one
// source file of a test binary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zarn_test::allocations {

inline std::atomic<std::size_t> largest_block{0};
inline std::atomic<std::size_t> total_bytes{0};

// Starts a new measurement.
inline void reset() {
  largest_block.store(0, std::memory_order_relaxed);
  total_bytes.store(0, std::memory_order_relaxed);
}

// The largest single block and the sum of all blocks since the last `reset`.
inline std::size_t largest() { return largest_block.load(std::memory_order_relaxed); }
inline std::size_t total() { return total_bytes.load(std::memory_order_relaxed); }

inline void* allocate(std::size_t size) noexcept {
  total_bytes.fetch_add(size, std::memory_order_relaxed);
  std::size_t seen = largest_block.load(std::memory_order_relaxed);
  while (size > seen && !largest_block.compare_exchange_weak(seen, size)) {
  }
  return std::malloc(size == 0 ? 1 : size);
}

inline void* allocate_or_throw(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}

}  // namespace zarn_test::allocations

void* operator new(std::size_t size) { return zarn_test::allocations::allocate_or_throw(size); }
void* operator new[](std::size_t size) { return zarn_test::allocations::allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return zarn_test::allocations::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return zarn_test::allocations::allocate(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
