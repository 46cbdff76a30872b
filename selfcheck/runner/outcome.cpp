#include "runner/outcome.hpp"

#include "runner/assertions.hpp"

namespace zarn_runner {

namespace {

Outcome failed(std::string note) { return {Outcome::Kind::Failed, std::move(note)}; }

}  // namespace

Outcome decide_outcome(const ExpectedFailure& expected, const RawResult& raw) {
  // A failure returned by the run function is a failure whatever was expected: only a
  // raised failure can be the expected one.
  if (raw.kind == RawResult::Kind::ReturnedFailure) return failed(raw.message);
  const bool raised = raw.kind == RawResult::Kind::Raised;
  switch (expected.mode) {
    case ExpectedFailure::Mode::None:
      return raised ? failed("") : Outcome{};
    case ExpectedFailure::Mode::Any:
      return raised ? Outcome{} : failed("scenario did not fail as expected");
    case ExpectedFailure::Mode::Containing:
      if (!raised) return failed("scenario did not fail as expected");
      if (raw.message.find(expected.text) != std::string::npos) return Outcome{};
      return failed("failure message did not contain the expected text\n  failure message: " +
                    debug_form(raw.message) + "\n    expected text: " + debug_form(expected.text));
  }
  return Outcome{};
}

}  // namespace zarn_runner
