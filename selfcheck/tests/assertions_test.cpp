// Checks for scenario code: their messages, the position they report, and how the
// runner describes what a scenario raised.
#include "runner/assertions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/failure.hpp"
#include "runner/thread_name.hpp"

namespace zarn_runner {
namespace {

// Runs `body` and returns the Failure it raised; fails the test when it raises none.
template <class Body>
Failure failure_of(Body body) {
  // Catches only Failure; any other exception escapes to the test framework.
  try {
    body();
  } catch (const Failure& failure) {
    return failure;
  }
  // ADD_FAILURE does not stop the test, so a placeholder with an empty message and default
  // position keeps the case table buildable.
  ADD_FAILURE() << "no failure raised";
  return Failure("", SourceLocation{});
}

struct Point {
  int x = 0;
  // The defaulted equality lets check_eq compare Points; operator<< below supplies their debug
  // form in messages.
  friend bool operator==(const Point&, const Point&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << "Point { x: " << p.x << " }";
  }
};

TEST(Assertions, EqualityFailureShowsBothDebugForms) {
  struct Case {
    std::string what;
    Failure failure;
    std::string message;
  };
  // Every failure is captured while the table is built, before the loop compares any message.
  const std::vector<Case> cases = {
      {"positions", failure_of([] { check_eq(std::uint64_t{0}, std::uint64_t{1}); }),
       "assertion `left == right` failed\n  left: 0\n right: 1"},
      {"bytes print as numbers", failure_of([] {
         // Bytes must print as numbers, not as characters.
         check_eq(std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 9},
                  std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0});
       }),
       "assertion `left == right` failed\n  left: [1, 2, 3, 4, 0, 0, 0, 9]\n right: [1, 2, 3, 4, "
       "0, 0, 0, 0]"},
      {"texts are quoted and escaped",
       failure_of([] { check_eq(std::string("a\"b\n"), std::string("c")); }),
       "assertion `left == right` failed\n  left: \"a\\\"b\\n\"\n right: \"c\""},
      {"own debug forms, inside sequences too", failure_of([] {
         // An empty sequence prints as [].
         check_eq(std::vector<Point>{{1}, {2}}, std::vector<Point>{});
       }),
       "assertion `left == right` failed\n  left: [Point { x: 1 }, Point { x: 2 }]\n right: []"},
      {"signed and bool", failure_of([] { check_eq(-3, 4); }),
       "assertion `left == right` failed\n  left: -3\n right: 4"},
      {"a plain check", failure_of([] { check(false, "app.validate().is_err()"); }),
       "assertion failed: app.validate().is_err()"},
  };
  for (const auto& c : cases) {
    // Labels which case failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.failure.message(), c.message);
  }
}

TEST(Assertions, PassingChecksRaiseNothing) {
  EXPECT_NO_THROW(check_eq(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{1}));
  EXPECT_NO_THROW(check(true, "anything"));
}

// The position is the first character of the check, with g++ as with clang.
TEST(Assertions, FailureReportsTheCallersPosition) {
  struct Case {
    std::string what;
    Failure failure;
    std::uint_least32_t line;
    std::uint_least32_t column;  // of the check's name on that line
  };
  // __LINE__ sits on the same line as each check. Columns count from 1: in the first case,
  // `check_eq` begins at 36. g++ reports its '(' at 44, and call_to subtracts the eight-character
  // name.
  const std::vector<Case> cases = {
      {"check_eq", failure_of([] { check_eq(1, 2); }), __LINE__, 36U},
      {"check", failure_of([] { check(false, "false"); }), __LINE__, 33U},
      {"fail", failure_of([] { fail("failed"); }), __LINE__, 32U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.failure.where().line(), c.line);
    EXPECT_EQ(c.failure.where().column(), c.column);
    // Sources are compiled with paths relative to the root of the source tree.
    EXPECT_STREQ(c.failure.where().file_name(), "selfcheck/tests/assertions_test.cpp");
  }
}

// The thrown object is known for failures and standard exceptions, so that a backtrace
// recorded for another exception is never shown for them.
TEST(CaughtFailures, KnowTheThrownObjectWhenTheyKnowItsType) {
  try {
    fail("failed");
  } catch (const Failure& failure) {
    // Called inside the handler with no argument, so it works on the exception being handled.
    EXPECT_EQ(describe_caught_failure("t").thrown, &failure);
  }
  try {
    throw std::out_of_range("vector index");
  } catch (const std::exception& error) {
    // dynamic_cast to const void* gives the most-derived object's address, the one to compare
    // against.
    EXPECT_EQ(describe_caught_failure("t").thrown, dynamic_cast<const void*>(&error));
  }
  try {
    throw 7;
  } catch (...) {
    // A thrown int has no known type, so no object is reported.
    EXPECT_EQ(describe_caught_failure("t").thrown, nullptr);
  }
}

TEST(CaughtFailures, DescribeWhatWasRaised) {
  // Points at the fail call two lines below.
  const std::uint_least32_t line = __LINE__ + 2;
  try {
    fail("the message\nover two lines");
  } catch (...) {
    const CaughtFailure caught = describe_caught_failure("tests::some_name");
    EXPECT_EQ(caught.message, "the message\nover two lines");
    const auto where = "selfcheck/tests/assertions_test.cpp:" + std::to_string(line) + ":";
    // An rfind at position 0 is a prefix test; the column after the line stays unchecked.
    EXPECT_EQ(caught.report.rfind("thread 'tests::some_name' panicked at " + where, 0), 0U)
        << caught.report;
    EXPECT_TRUE(caught.report.ends_with(":\nthe message\nover two lines\n")) << caught.report;
  }
  try {
    throw std::out_of_range("vector index");
  } catch (...) {
    const CaughtFailure caught = describe_caught_failure("t");
    EXPECT_EQ(caught.message, "vector index");
    // A standard exception carries no position, so the report has no "at" part.
    EXPECT_EQ(caught.report, "thread 't' panicked:\nvector index\n");
  }
  try {
    throw 7;
  } catch (...) {
    const CaughtFailure caught = describe_caught_failure("t");
    EXPECT_EQ(caught.report, "thread 't' panicked:\nan exception of unknown type\n");
  }
}

TEST(ThreadNames, OsNameIsTruncatedWithoutSplittingACharacter) {
  // A 33-byte name keeps its first 15 bytes.
  EXPECT_EQ(os_thread_name("tests::round_trip_and_reconstruct"), "tests::round_tr");
  EXPECT_EQ(os_thread_name("short"), "short");
  // Exactly 15 bytes passes whole; the limit is inclusive.
  EXPECT_EQ(os_thread_name("exactly15bytes!"), "exactly15bytes!");
  // 14 ASCII bytes and then a two-byte character: the character goes whole.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xc3\xa9xyz"), "abcdefghijklmn");
}

TEST(ThreadNames, ScopeNamesTheThreadAndRestores) {
  // Holds only on the process's first thread with no scope active.
  EXPECT_EQ(current_thread_name(), "main");
  {
    ThreadNameScope scope("tests::a_rather_long_scenario_name");
    EXPECT_EQ(current_thread_name(), "tests::a_rather_long_scenario_name");
    char os_name[32] = {};
    // The 32-byte buffer exceeds the OS limit, so any extra truncation comes from the name set by
    // the scope.
    ASSERT_EQ(pthread_getname_np(pthread_self(), os_name, sizeof os_name), 0);
    EXPECT_STREQ(os_name, "tests::a_rather");
  }
  // The destructor restored the earlier null name, so the default name returns.
  EXPECT_EQ(current_thread_name(), "main");
}

}  // namespace
}  // namespace zarn_runner
