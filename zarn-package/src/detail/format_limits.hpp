// What one Cap'n Proto list or text can hold. Writers test their input against these
// before building, so that a too-large model is refused instead of throwing halfway.
#pragma once

#include <cstdint>

namespace zarn_package::detail {

// A list pointer's element count is a 29-bit field.
inline constexpr std::uint64_t MAX_LIST_ELEMENTS = (std::uint64_t{1} << 29) - 1;
// A segment holds at most 2^29 - 1 words, and an object that opens a new segment
// shares it with a one-word landing pad, so the builder places no larger object.
inline constexpr std::uint64_t MAX_OBJECT_WORDS = (std::uint64_t{1} << 29) - 2;
// A text is a byte list that also holds its NUL terminator.
inline constexpr std::uint64_t MAX_TEXT_BYTES = (std::uint64_t{1} << 29) - 2;

// True when `count` structs of `words_per_element` words (at most 2^17) can be built as
// one list: its elements and its tag word form one object. Counts and positions handed
// to the message layer are 32-bit; this bound is lower.
constexpr bool struct_list_fits(std::uint64_t count, std::uint64_t words_per_element) {
  return count <= MAX_LIST_ELEMENTS && count * words_per_element <= MAX_OBJECT_WORDS - 1;
}

constexpr bool text_fits(std::uint64_t bytes) { return bytes <= MAX_TEXT_BYTES; }

}  // namespace zarn_package::detail
