// Hashes under a per-process random seed, for keys that the input chooses: no key set
// built offline can make them collide more than chance does.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarn_package::detail {

// A 64-bit hash of `bytes` and their length; equal texts hash equal within one process.
[[nodiscard]] std::uint64_t seeded_hash(std::string_view bytes) noexcept;

}  // namespace zarn_package::detail
