// Strict UTF-8 (RFC 3629) for every text read from a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarn_package/error.hpp"

namespace zarn_package::detail {

// Absent when `bytes` is valid UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); otherwise the valid prefix length and the invalid sequence's length
// (absent when the input ends inside an incomplete sequence).
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// A copy of `bytes` when valid, else `PackageError::Utf8`.
Result<std::string> decode_utf8(std::string_view bytes);

}  // namespace zarn_package::detail
