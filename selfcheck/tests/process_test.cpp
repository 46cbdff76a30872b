// The runner seen from outside: test-only executables started as a user would start
// them, with their exit status, their output and how they end.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "spawn.hpp"

namespace zarn_selfcheck_tests {
namespace {

// These are preprocessor macros from the build: the two probe executables and the source root used
// to read probe_main.cpp.
const std::string PROBE = ZARN_RUNNER_PROBE;
const std::string OVERFLOW_PROBE = ZARN_RUNNER_OVERFLOW_PROBE;
const std::string SOURCE_ROOT = ZARN_SOURCE_ROOT;

// Sanitizers must leave fault signals to the program under test.
const std::map<std::string, std::string> FAULT_ENV = {
    {"ASAN_OPTIONS", "handle_segv=0:detect_leaks=0"}};

// How a failure report without a backtrace ends.
const std::string BACKTRACE_NOTE =
    "note: to see the failing thread's stack, set ZARN_TEST_BACKTRACE=short (or full) in the "
    "environment\n";

// Prefixes every regex metacharacter with a backslash, since $& in the replacement is the whole
// match; for example "a.(b)" becomes "a\.\(b\)".
std::string regex_escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// It only matches exactly two decimals, so "finished in 0.03s" becomes "finished in T".
std::string without_times(const std::string& text) {
  return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

// The 1-based line of `path` (relative to the source root) that contains `text`.
std::size_t line_containing(const std::string& path, const std::string& text) {
  // The path is joined to SOURCE_ROOT; if the file does not open, getline fails at once and the
  // result is 0.
  std::ifstream file(SOURCE_ROOT + "/" + path);
  std::string line;
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    if (line.find(text) != std::string::npos) return number;
  }
  // Zero means not found, because real line numbers start at 1; callers assert the result is above
  // zero.
  return 0;
}

// All eight scenarios are run without filters; the exit code is 101 because three of them fail,
// and nothing may reach stderr.
TEST(Process, AFailingScenarioIsReportedWhileTheOthersPass) {
  const SpawnResult r = spawn(request({PROBE}));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "");
  const std::string out = without_times(r.out);
  const std::vector<std::string> lines = lines_of(with_results_sorted(out));
  // This stops the test before the ten-line slice below could read past a shorter vector.
  ASSERT_GE(lines.size(), 10U) << out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10),
            (std::vector<std::string>{
                "",
                "running 8 tests",
                "test tests::fails_an_equality ... FAILED",
                "test tests::fails_as_expected ... ok",
                "test tests::ignored_for_now ... ignored, not today",
                "test tests::passes_quietly ... ok",
                "test tests::passes_with_output ... ok",
                "test tests::reports_its_stack ... ok",
                "test tests::returns_a_failure ... FAILED",
                "test tests::throws_a_standard_exception ... FAILED",
            }));

  // The failure's captured output: what it printed, then the failure message with the
  // thread's name and the position of the failing check.
  const std::size_t check_line =
      line_containing("selfcheck/tests/probe_main.cpp", "check_eq(1 + 1, 3);");
  ASSERT_GT(check_line, 0U);
  // Everything but the column is literal text; ([0-9]+) captures the column, and the backtrace
  // note is escaped because it contains dots and parentheses.
  const std::regex section(
      "\n---- tests::fails_an_equality stdout ----\n"
      "before the failing check\n"
      "thread 'tests::fails_an_equality' panicked at selfcheck/tests/probe_main.cpp:" +
      std::to_string(check_line) +
      ":([0-9]+):\n"
      "assertion `left == right` failed\n"
      "  left: 2\n"
      " right: 3\n" +
      regex_escaped(BACKTRACE_NOTE) + "\n");
  std::smatch match;
  // ASSERT, because match[1] is read below and would be empty without a match.
  ASSERT_TRUE(std::regex_search(out, match, section)) << out;
  // The column is the check's first character, whichever compiler built the probe.
  std::ifstream source(SOURCE_ROOT + "/selfcheck/tests/probe_main.cpp");
  std::string text;
  // After the loop, text holds the check's line. find gives a 0-based index, so +1 makes a 1-based
  // column: two spaces of indent give index 2 and column 3.
  for (std::size_t n = 0; n < check_line; ++n) std::getline(source, text);
  EXPECT_EQ(std::stoul(match[1]), text.find("check_eq") + 1) << text;

  // A failure that is returned appears as a "note:" line with no panic header and no backtrace
  // note.
  EXPECT_NE(
      out.find("\n---- tests::returns_a_failure stdout ----\nnote: the run function said no\n"),
      std::string::npos);
  EXPECT_NE(
      out.find("\n---- tests::throws_a_standard_exception stdout ----\n"
               "thread 'tests::throws_a_standard_exception' panicked:\nout of range in a probe\n" +
               BACKTRACE_NOTE + "\n"),
      std::string::npos);
  // Passing scenarios' output is captured and then dropped from the report.
  EXPECT_EQ(out.find("said on stdout by a passing scenario"), std::string::npos);
  // The failure names are listed in name order, and the counts add up to the eight scenarios: 4 +
  // 3 + 1.
  EXPECT_NE(
      out.find("\nfailures:\n    tests::fails_an_equality\n    tests::returns_a_failure\n"
               "    tests::throws_a_standard_exception\n\n"
               "test result: FAILED. 4 passed; 3 failed; 1 ignored; 0 measured; 0 filtered out; "
               "finished in T\n\n"),
      std::string::npos)
      << out;
}

// The captured output of `scenario` in the report `out`.
std::string section_of(const std::string& out, const std::string& scenario) {
  // Returns the text between a scenario's section header and the blank line that ends it, keeping
  // its last newline; for "\n---- x stdout ----\nA\nB\n\nrest" it returns "A\nB\n".
  const std::string header = "\n---- " + scenario + " stdout ----\n";
  const std::size_t start = out.find(header);
  // A scenario with no section gives an empty string, which makes every find in the caller fail.
  if (start == std::string::npos) return {};
  // If no blank line follows, end is npos, the length below is still huge, and substr takes the
  // rest of the report.
  const std::size_t end = out.find("\n\n", start + header.size());
  return out.substr(start + header.size(), end - start - header.size() + 1);
}

// Each case runs one scenario alone with --exact and sets the backtrace style through
// ZARN_TEST_BACKTRACE.
TEST(Process, BacktracesShowTheFailingScenariosFrames) {
  struct Case {
    std::string scenario;
    std::string style;
    std::string raised_by;  // the probe's source text that raises the failure
  };
  const std::vector<Case> cases = {
      {"fails_an_equality", "short", "check_eq(1 + 1, 3);"},
      {"fails_an_equality", "full", "check_eq(1 + 1, 3);"},
      {"throws_a_standard_exception", "short", "throw std::runtime_error("},
      {"throws_a_standard_exception", "full", "throw std::runtime_error("},
  };
  const std::string source = "selfcheck/tests/probe_main.cpp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + " with " + c.style);
    const std::string name = "tests::" + c.scenario;
    const SpawnResult r =
        spawn(request({PROBE, "--exact", name}, {{"ZARN_TEST_BACKTRACE", c.style}}));
    EXPECT_EQ(r.exit_code, 101);
    const std::string section = section_of(r.out, name);
    ASSERT_NE(section.find("backtrace, most recent call first:\n"), std::string::npos) << r.out;

    // A frame of the scenario's function, in its file, at the line that raised the failure;
    // in a short backtrace it is the first frame.
    const std::string scenario_frame =
        "  [0-9]+: probe::" + c.scenario + "\\(\\)[^\n]*\n        at " +
        regex_escaped(SOURCE_ROOT + "/" + source) + ":" +
        std::to_string(line_containing(source, c.raised_by)) + ":[0-9]+\n";
    // In short style the scenario's frame must come right after the header; in full style any line
    // start will do, because frames may precede it.
    const std::string first = c.style == "short" ? "backtrace, most recent call first:\n" : "\n";
    EXPECT_TRUE(std::regex_search(section, std::regex(regex_escaped(first) + scenario_frame)))
        << section;

    // Short ends with a note and leaves the runner's frames out; full shows them.
    const bool shows_runner = section.find("zarn_runner::call_scenario(") != std::string::npos;
    if (c.style == "short") {
      EXPECT_FALSE(shows_runner) << section;
      // Short style also leaves out the frame of the fail function that raised the failure.
      EXPECT_EQ(section.find("zarn_runner::fail("), std::string::npos) << section;
      EXPECT_TRUE(section.ends_with(
          "note: the runner's frames are left out; ZARN_TEST_BACKTRACE=full shows them all\n"))
          << section;
    } else {
      EXPECT_TRUE(shows_runner) << section;
      EXPECT_EQ(section.find("note:"), std::string::npos) << section;
    }
  }
}

TEST(Process, PassingSelectionExitsZero) {
  // The filter matches any name that contains "passes"; two names do, so the other six are counted
  // as filtered out.
  const SpawnResult r = spawn(request({PROBE, "passes"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(with_results_sorted(without_times(r.out)),
            "\nrunning 2 tests\n"
            "test tests::passes_quietly ... ok\n"
            "test tests::passes_with_output ... ok\n"
            "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 6 filtered out; "
            "finished in T\n\n");
}

// 2097152 is 2 MiB. --nocapture lets the printed size reach stdout, because the scenario passes
// and its captured output would otherwise be dropped.
TEST(Process, WorkerStackIsTwoMebibytesUnlessConfigured) {
  const std::vector<std::string> args = {PROBE, "--exact", "tests::reports_its_stack",
                                         "--nocapture"};
  const SpawnResult by_default = spawn(request(args));
  EXPECT_EQ(by_default.exit_code, 0);
  EXPECT_NE(by_default.out.find("stack size: 2097152\n"), std::string::npos) << by_default.out;

  const SpawnResult configured = spawn(request(args, {{"ZARN_TEST_STACK_SIZE", "4194304"}}));
  EXPECT_EQ(configured.exit_code, 0);
  EXPECT_NE(configured.out.find("stack size: 4194304\n"), std::string::npos) << configured.out;
}

// Both the report and the list use the same "listing tests" wording. Codes 32 and 28 are Linux
// EPIPE and ENOSPC.
TEST(Process, AFailedWriteOfTheReportOrListEndsWith101) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    OutputTo out;
    std::string error;
  };
  const std::string broken =
      "error: io error when listing tests: Os { code: 32, kind: BrokenPipe, message: "
      "\"Broken pipe\" }\n";
  const std::string full =
      "error: io error when listing tests: Os { code: 28, kind: StorageFull, message: "
      "\"No space left on device\" }\n";
  const std::vector<Case> cases = {
      {"report into a pipe without reader", {PROBE, "passes"}, OutputTo::BrokenPipe, broken},
      {"list into a pipe without reader", {PROBE, "--list"}, OutputTo::BrokenPipe, broken},
      {"report onto a full device", {PROBE, "passes"}, OutputTo::FullDevice, full},
      {"list onto a full device", {PROBE, "--list"}, OutputTo::FullDevice, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnRequest to_run = request(c.args);
    to_run.out = c.out;
    const SpawnResult r = spawn(to_run);
    // Signal 0 shows the probe is not killed by SIGPIPE when it writes into a pipe with no reader;
    // it reports the error and exits instead.
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.err, c.error);
  }
}

// With all three standard descriptors closed, a passing run still exits 0 and a failing one 101,
// so closed streams do not change the outcome.
TEST(Process, ClosedStandardDescriptorsAreReopened) {
  SpawnRequest all_closed = request({PROBE, "passes"});
  all_closed.close_stdin = true;
  all_closed.out = OutputTo::Closed;
  all_closed.close_stderr = true;
  const SpawnResult passing = spawn(all_closed);
  EXPECT_EQ(passing.signal, 0);
  EXPECT_EQ(passing.exit_code, 0);

  all_closed.args = {PROBE, "fails_an_equality"};
  EXPECT_EQ(spawn(all_closed).exit_code, 101);

  SpawnRequest out_closed = request({PROBE, "--list"});
  out_closed.out = OutputTo::Closed;
  const SpawnResult listed = spawn(out_closed);
  EXPECT_EQ(listed.exit_code, 0);
  // With only stdout closed, listing writes no error to stderr, so writes that target the closed
  // descriptor do not fail.
  EXPECT_EQ(listed.err, "");
}

TEST(Process, AFailureEscapingMainExitsWith101) {
  const SpawnResult r = spawn(request({PROBE}, {{"PROBE_FAIL_IN_MAIN", "1"}}));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 101);
  // Nothing reaches stdout, because the failure is raised before run_static writes any report
  // line.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("thread 'main' panicked at selfcheck/tests/probe_main.cpp:[0-9]+:[0-9]+:\n"
                        "failed outside any scenario\n")))
      << r.err;
}

TEST(Process, CommandLineRefusedOrHelped) {
  const SpawnResult refused = spawn(request({PROBE, "--test-threads", "0"}));
  EXPECT_EQ(refused.exit_code, 101);
  EXPECT_EQ(refused.err, "error: argument for --test-threads must not be 0\n");
  EXPECT_EQ(refused.out, "");
  const SpawnResult help = spawn(request({PROBE, "--help"}));
  EXPECT_EQ(help.exit_code, 0);
  // The usage line starts with the executable's base name, and rfind at position 0 checks only the
  // beginning of the text.
  EXPECT_EQ(help.out.rfind("Usage: zarn_runner_probe [OPTIONS] [FILTERS...]\n", 0), 0U) << help.out;
}

// Both cases must end by SIGABRT with the message on stderr; FAULT_ENV keeps the sanitizer from
// taking SIGSEGV first.
TEST(Process, StackOverflowIsReportedByThreadNameAndAborts) {
  struct Case {
    std::string what;
    SpawnRequest request;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"on a scenario's thread",
       request({OVERFLOW_PROBE, "--exact", "tests::overflows_its_stack"}, FAULT_ENV),
       "\nthread 'tests::overflows_its_stack' has overflowed its stack\n"},
      {"on the main thread",
       request({OVERFLOW_PROBE},
               [] {
                 // request takes the whole environment map, so the lambda copies FAULT_ENV and
                 // adds the variable that makes the main thread recurse before the runner starts.
                 auto env = FAULT_ENV;
                 env["PROBE_OVERFLOW_MAIN"] = "1";
                 return env;
               }()),
       "\nthread 'main' has overflowed its stack\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SpawnResult r = spawn(c.request);
    EXPECT_EQ(r.signal, SIGABRT) << "exit code " << r.exit_code << "\n" << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  }
}

// Neither a fault at an unmapped address nor a raised SIGSEGV may be reported as an overflow; both
// must end by SIGSEGV itself.
TEST(Process, OtherFaultsKeepTheirDefaultAction) {
  for (const std::string name :
       {"tests::writes_to_an_unmapped_address", "tests::raises_a_fault_signal"}) {
    SCOPED_TRACE(name);
    const SpawnResult r = spawn(request({OVERFLOW_PROBE, "--exact", name}, FAULT_ENV));
    EXPECT_EQ(r.signal, SIGSEGV) << "exit code " << r.exit_code << "\n" << r.err;
    EXPECT_EQ(r.err.find("overflowed"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zarn_selfcheck_tests
