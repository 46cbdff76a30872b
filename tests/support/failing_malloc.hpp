// Replaces malloc, calloc, realloc and free in a test binary, so that a test can make
// the k-th allocation of one call fail, once or from then on. Every allocator of the
// process comes through here: operator new, the message layer, zstd and libcrypto
// (whose OPENSSL_malloc calls malloc). Blocks come from glibc's own allocator, so
// memalign and the other functions left to glibc free through the same heap.
//
// AddressSanitizer brings its own malloc, which cannot be replaced: under it nothing is
// replaced, and ZARN_TEST_ASAN tells a test to skip. Include this header in exactly one
// source file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/sanitizer.hpp"

namespace zarn_test::failing_malloc {

enum class Failing {
  Once,     // only the k-th allocation fails
  FromThen  // the k-th and every later one fail
};

inline constexpr std::size_t NEVER = SIZE_MAX;

inline std::atomic<bool> armed{false};
inline std::atomic<std::size_t> counted{0};
inline std::atomic<std::size_t> first_failing{NEVER};
inline std::atomic<bool> only_once{true};

// What the next `arm` fails: allocation `failing`, counted from 0 (`NEVER`: none).
inline void plan(std::size_t failing, Failing mode) {
  first_failing.store(failing);
  only_once.store(mode == Failing::Once);
}

// Starts counting, and failing as planned, from allocation 0.
inline void arm() {
  counted.store(0);
  armed.store(true);
}

// Stops failing; returns the allocations counted since `arm`.
inline std::size_t disarm() {
  armed.store(false);
  return counted.load();
}

// Whether the allocation being made now is to fail.
inline bool fails_now() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  const std::size_t position = counted.fetch_add(1);
  const std::size_t failing = first_failing.load();
  return only_once.load() ? position == failing : position >= failing;
}

}  // namespace zarn_test::failing_malloc

#ifndef ZARN_TEST_ASAN
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) noexcept {
  return zarn_test::failing_malloc::fails_now() ? nullptr : __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  return zarn_test::failing_malloc::fails_now() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
  return zarn_test::failing_malloc::fails_now() ? nullptr : __libc_realloc(block, size);
}
void free(void* block) noexcept { __libc_free(block); }
}
#endif
