// How a scenario's run turns into its reported outcome.
#pragma once

#include <cstdint>
#include <string>

#include "runner/descriptor.hpp"

namespace zarn_runner {

// What happened on the worker thread.
struct RawResult {
  enum class Kind : std::uint8_t { Returned, ReturnedFailure, Raised };
  Kind kind = Kind::Returned;
  std::string message;  // of the failure, for the other two kinds
};

struct Outcome {
  enum class Kind : std::uint8_t { Passed, Failed, Ignored, TimeLimitExceeded };
  Kind kind = Kind::Passed;
  // Shown after the captured output of a failed scenario, as "note: " and the text.
  std::string note;
};

// Passed when the run matched what the descriptor expects; failed otherwise.
Outcome decide_outcome(const ExpectedFailure& expected, const RawResult& raw);

}  // namespace zarn_runner
