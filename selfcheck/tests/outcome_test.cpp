// How a run and the descriptor's expectation decide the outcome.
#include "runner/outcome.hpp"

#include <gtest/gtest.h>

namespace zarn_runner {
namespace {

// Each row feeds one expectation and one raw run into decide_outcome and checks both the kind and
// the note. Together the rows show that only a raised failure can satisfy an expectation, while a
// returned failure fails with its own message as the note, even under any().
TEST(Outcome, ExpectationAndRunDecide) {
  using K = RawResult::Kind;
  // One row holds the label shown by SCOPED_TRACE, the descriptor's expectation, the run's raw
  // result, and the outcome kind and note that must come out.
  struct Case {
    std::string what;
    ExpectedFailure expected;
    RawResult raw;
    Outcome::Kind kind;
    std::string note;
  };
  // When the expected text is missed, the note quotes both the failure message and the expected
  // text with inner quotes escaped, so the message bad "digest" appears as "bad \"digest\"".
  const std::vector<Case> cases = {
      {"returns, none expected",
       ExpectedFailure::none(),
       {K::Returned, ""},
       Outcome::Kind::Passed,
       ""},
      // The raised failure's report is already in the captured output.
      {"raises, none expected",
       ExpectedFailure::none(),
       {K::Raised, "boom"},
       Outcome::Kind::Failed,
       ""},
      {"returns a failure",
       ExpectedFailure::none(),
       {K::ReturnedFailure, "said no"},
       Outcome::Kind::Failed,
       "said no"},
      {"raises, any expected",
       ExpectedFailure::any(),
       {K::Raised, "boom"},
       Outcome::Kind::Passed,
       ""},
      {"returns, any expected",
       ExpectedFailure::any(),
       {K::Returned, ""},
       Outcome::Kind::Failed,
       "scenario did not fail as expected"},
      {"a returned failure is not the expected one",
       ExpectedFailure::any(),
       {K::ReturnedFailure, "said no"},
       Outcome::Kind::Failed,
       "said no"},
      {"raises with the text",
       ExpectedFailure::containing("out of"),
       {K::Raised, "index out of range"},
       Outcome::Kind::Passed,
       ""},
      {"raises without the text",
       ExpectedFailure::containing("out of"),
       {K::Raised, "bad \"digest\""},
       Outcome::Kind::Failed,
       "failure message did not contain the expected text\n"
       "  failure message: \"bad \\\"digest\\\"\"\n"
       "    expected text: \"out of\""},
      {"returns, text expected",
       ExpectedFailure::containing("x"),
       {K::Returned, ""},
       Outcome::Kind::Failed,
       "scenario did not fail as expected"},
  };
  for (const auto& c : cases) {
    // The row's label is attached to any failed expectation below, so a mismatch names its row
    // while the loop still goes on through the rest.
    SCOPED_TRACE(c.what);
    const Outcome outcome = decide_outcome(c.expected, c.raw);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.note, c.note);
  }
}

}  // namespace
}  // namespace zarn_runner
