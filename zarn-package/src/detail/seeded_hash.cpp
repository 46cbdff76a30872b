#include "detail/seeded_hash.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>

namespace zarn_package::detail {
namespace {

// A bijective 64-bit finaliser: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

using HashSeed = std::array<std::uint64_t, 3>;

// Drawn once per process. Without a random device the clock and the address of a
// static (randomised by the loader) still differ between runs.
HashSeed draw_hash_seed() {
  HashSeed seed{};
  try {
    std::random_device device;
    for (std::uint64_t& word : seed) {
      word = (std::uint64_t{device()} << 32) ^ std::uint64_t{device()};
    }
    return seed;
  } catch (const std::exception&) {
    static const char anchor = 0;
    std::uint64_t state =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<std::uintptr_t>(&anchor);
    for (std::uint64_t& word : seed) {
      state += 0x9e3779b97f4a7c15ULL;
      word = mix(state);
    }
    return seed;
  }
}

const HashSeed& hash_seed() {
  static const HashSeed seed = draw_hash_seed();
  return seed;
}

}  // namespace

std::uint64_t seeded_hash(std::string_view bytes) noexcept {
  const HashSeed& seed = hash_seed();
  std::uint64_t value = mix(seed[0] ^ bytes.size());
  std::size_t done = 0;
  for (; bytes.size() - done >= sizeof(std::uint64_t); done += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + done, sizeof word);
    value = mix(value ^ word ^ seed[1]);
  }
  std::uint64_t tail = 0;
  if (done < bytes.size()) std::memcpy(&tail, bytes.data() + done, bytes.size() - done);
  return mix(value ^ tail ^ seed[2]);
}

}  // namespace zarn_package::detail
