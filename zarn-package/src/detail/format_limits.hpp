// What one Cap'n Proto list or text can hold. Writers test their input against these
// before building, so that a too-large model is refused instead of throwing halfway.
#pragma once

#include <cstdint>

namespace zarn_package::detail {

// A list pointer's word count and element count are 29-bit fields.
inline constexpr std::uint64_t MAX_LIST_WORDS = (std::uint64_t{1} << 29) - 1;
inline constexpr std::uint64_t MAX_LIST_ELEMENTS = (std::uint64_t{1} << 29) - 1;
// A text is a byte list that also holds its NUL terminator.
inline constexpr std::uint64_t MAX_TEXT_BYTES = (std::uint64_t{1} << 29) - 2;

// True when `count` structs of `words_per_element` words (1 to 2^16 + 2^16) fit one list.
// Counts and positions handed to the message layer are 32-bit; this bound is lower.
constexpr bool struct_list_fits(std::uint64_t count, std::uint64_t words_per_element) {
  return count <= MAX_LIST_ELEMENTS && count * words_per_element <= MAX_LIST_WORDS;
}

constexpr bool text_fits(std::uint64_t bytes) { return bytes <= MAX_TEXT_BYTES; }

}  // namespace zarn_package::detail
