// Overflow-safe range tests and the text form of addresses in messages.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>

namespace zarn_package::detail {

// True when [offset, offset + size) lies within [0, limit), without forming the sum.
template <std::unsigned_integral T>
constexpr bool fits_within(T offset, T size, T limit) {
  return offset <= limit && size <= limit - offset;
}

// "0x" and lowercase hexadecimal without leading zeros: 0x4c000.
inline std::string hex_address(std::uint64_t value) {
  std::array<char, 18> text{'0', 'x'};
  const auto result = std::to_chars(text.data() + 2, text.data() + text.size(), value, 16);
  return std::string(text.data(), result.ptr);
}

}  // namespace zarn_package::detail
