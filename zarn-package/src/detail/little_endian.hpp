// The little-endian byte form of an unsigned integer, as the build digest feeds it.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace zarn_package::detail {

// Lowest byte first, whatever the host's byte order.
template <std::unsigned_integral T>
constexpr std::array<std::uint8_t, sizeof(T)> little_endian(T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return bytes;
}

}  // namespace zarn_package::detail
