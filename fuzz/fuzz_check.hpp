// What a fuzz target does when an invariant breaks: print what it can and abort, so
// that libFuzzer keeps the input as a crash.
#pragma once

#include <string>

#include "detail/message_input.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/error.hpp"

namespace zarn_fuzz {

[[noreturn]] void broken(const char* invariant, const std::string& detail = {});

// The span and stream readers must give the same value or the same failure, each
// reader wording an input that ends early its own way.
template <class T>
void check_same_outcome(const zarn_package::Result<T>& from_span,
                        const zarn_package::Result<T>& from_stream) {
  using zarn_package::debug_string;
  if (from_span.has_value() != from_stream.has_value()) {
    broken("span and stream reads disagree",
           from_span ? debug_string(from_stream.error()) : debug_string(from_span.error()));
  }
  if (from_span ? !(*from_span == *from_stream)
                : !zarn_package::detail::same_failure(from_span.error(), from_stream.error())) {
    broken("span and stream reads give different results",
           from_span
               ? ""
               : debug_string(from_span.error()) + " vs " + debug_string(from_stream.error()));
  }
}

}  // namespace zarn_fuzz
