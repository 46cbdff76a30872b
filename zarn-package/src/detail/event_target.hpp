// The one target of every event the package code emits.
#pragma once

#include <string_view>

namespace zarn_package::detail {

inline constexpr std::string_view EVENT_TARGET = "zarn_package";

}  // namespace zarn_package::detail
