// The package rules beyond `Application::validate` itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "zarn_package/error.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {

// Success when `ends` is empty, or rises strictly from at least 1 and ends at
// `slice_count`; otherwise `Invalid` naming `call` and `direction`.
[[nodiscard]] Result<void> validate_host_batch_ends(const HostCall& call,
                                                    std::string_view direction,
                                                    std::span<const std::uint32_t> ends,
                                                    std::uint64_t slice_count);

}  // namespace zarn_package
