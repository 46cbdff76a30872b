// The package format's size limits, tested on a model before anything is built, so
// that a model the format cannot state is refused with a clear message instead of
// failing halfway through building (or, for lengths beyond 32 bits, being truncated).
#pragma once

#include <cstddef>
#include <cstdint>

#include "detail/format_limits.hpp"
#include "zarn_package/error.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package::detail {

// A Data field is a byte list without terminator.
inline constexpr std::uint64_t MAX_DATA_BYTES = MAX_LIST_ELEMENTS;

// A List(UInt32) of `count` elements fits one list pointer.
constexpr bool number_list_fits(std::uint64_t count) { return count <= MAX_LIST_ELEMENTS; }

constexpr bool data_fits(std::uint64_t bytes) { return bytes <= MAX_DATA_BYTES; }

// Success when every sequence and text of `app`, and its blob list, fits the message
// format; otherwise `Invalid` naming the first item that is too large, e.g. "tile list
// is too large for the package format".
[[nodiscard]] Result<void> check_package_limits(const Application& app);

// Success when the stored form of blob `position` (its zstd output when shorter, else
// its bytes), of `stored_bytes`, fits one Data field; otherwise `Invalid` "blob
// {position} is too large for the package format".
[[nodiscard]] Result<void> check_stored_blob(std::size_t position, std::uint64_t stored_bytes);

}  // namespace zarn_package::detail
