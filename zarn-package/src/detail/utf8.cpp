#include "detail/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarn_package::detail {
namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the sequence that `lead` opens: 2 to 4, or 0 for a byte that opens none
// (a continuation byte, the overlong leads C0 and C1, and F5 to FF).
std::size_t sequence_width(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range of the second byte is what rules out overlong forms (E0, F0), surrogates
// (ED) and code points above U+10FFFF (F4).
bool second_byte_fits(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_continuation(second);
  }
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    // Texts are mostly ASCII: skip eight bytes at a time while no high bit is set.
    while (size - pos >= 8) {
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, data + pos, sizeof chunk);
      if ((chunk & HIGH_BITS) != 0) break;
      pos += 8;
    }
    if (pos == size) break;
    const std::uint8_t lead = data[pos];
    if (lead < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t width = sequence_width(lead);
    if (width == 0) return Utf8Error{pos, 1};
    // Each following byte is checked as far as the input goes; running out of input
    // while every byte so far could still start a valid sequence is the absent length.
    for (std::size_t i = 1; i < width; ++i) {
      if (pos + i >= size) return Utf8Error{pos, std::nullopt};
      const std::uint8_t byte = data[pos + i];
      const bool fits = i == 1 ? second_byte_fits(lead, byte) : is_continuation(byte);
      if (!fits) return Utf8Error{pos, static_cast<std::uint8_t>(i)};
    }
    pos += width;
  }
  return std::nullopt;
}

Result<std::string> decode_utf8(std::string_view bytes) {
  if (auto error = check_utf8(bytes)) return PackageError(*error);
  return std::string(bytes);
}

}  // namespace zarn_package::detail
