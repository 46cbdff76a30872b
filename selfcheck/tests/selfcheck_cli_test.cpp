// zarn-selfcheck as a user runs it: its four scenarios, selection by name, listing,
// refusals, and output that cannot be written.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "spawn.hpp"

namespace zarn_selfcheck_tests {
namespace {

// These are the program under test and the source tree that
// DescriptorPositionsPointAtTheScenarioFunctions reads, as the two macros give them.
const std::string SELFCHECK = ZARN_SELFCHECK;
const std::string SOURCE_ROOT = ZARN_SOURCE_ROOT;

// Elapsed times vary from run to run, so "finished in 0.03s" becomes "finished in T"; the pattern
// requires exactly two decimals.
std::string without_times(const std::string& text) {
  return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

// This is the trailer of a passing run, in which nothing fails, is ignored or is measured.
std::string summary(int passed, int filtered_out) {
  return "\ntest result: ok. " + std::to_string(passed) +
         " passed; 0 failed; 0 ignored; 0 measured; " + std::to_string(filtered_out) +
         " filtered out; finished in T\n\n";
}

// On one thread the results come in the list's order; on several, in the order the
// scenarios finish.
TEST(Selfcheck, RunsItsFourScenariosAndPasses) {
  // The loop runs once with the default thread count and once with --test-threads 1.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--test-threads", "1"}}) {
    std::vector<std::string> args = {SELFCHECK};
    args.insert(args.end(), extra.begin(), extra.end());
    // Extra arguments are present only in the --test-threads 1 pass.
    const bool one_thread = args.size() > 1;
    SCOPED_TRACE(one_thread ? "one thread" : "default threads");
    const SpawnResult r = spawn(request(args));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = without_times(r.out);
    // Only the multi-threaded output has its result lines sorted, because with one thread the
    // output is expected in list order.
    EXPECT_EQ(one_thread ? out : with_results_sorted(out),
              "\nrunning 4 tests\n"
              "test tests::profile_round_trip ... ok\n"
              "test tests::rejects_ambiguous_device_configuration ... ok\n"
              "test tests::rejects_overlapping_segments ... ok\n"
              "test tests::round_trip_and_reconstruct ... ok\n" +
                  summary(4, 0));
  }
}

TEST(Selfcheck, SelectsByName) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> selected;
  };
  const std::vector<Case> cases = {
      {{"rejects"},
       {"tests::rejects_ambiguous_device_configuration", "tests::rejects_overlapping_segments"}},
      {{"--exact", "tests::profile_round_trip"}, {"tests::profile_round_trip"}},
      {{"--exact", "profile_round_trip"}, {}},
      {{"round", "--skip", "profile"}, {"tests::round_trip_and_reconstruct"}},
      {{"sample"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {SELFCHECK};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The trace shows only the first argument of the case.
    SCOPED_TRACE(c.args.front() + " ...");
    const SpawnResult r = spawn(request(args));
    // Selecting nothing still exits 0, as with "sample", which matches no scenario name.
    EXPECT_EQ(r.exit_code, 0);
    const std::size_t n = c.selected.size();
    // The word is singular only when exactly one scenario is selected.
    std::string expected = "\nrunning " + std::to_string(n) + (n == 1 ? " test\n" : " tests\n");
    for (const auto& name : c.selected) expected += "test " + name + " ... ok\n";
    // The program has four scenarios, so whatever is not selected is filtered out; for example,
    // "rejects" gives 2 passed and 2 filtered out.
    expected += summary(static_cast<int>(n), static_cast<int>(4 - n));
    EXPECT_EQ(with_results_sorted(without_times(r.out)), expected);
  }
}

TEST(Selfcheck, ListsExactlyItsFourScenarios) {
  // The listing writes one "NAME: test" line per scenario and then a count line, with no timing to
  // strip.
  const SpawnResult r = spawn(request({SELFCHECK, "--list"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "tests::profile_round_trip: test\n"
            "tests::rejects_ambiguous_device_configuration: test\n"
            "tests::rejects_overlapping_segments: test\n"
            "tests::round_trip_and_reconstruct: test\n"
            "\n4 tests, 0 benchmarks\n");
}

// The source positions that the descriptors carry name the scenario functions in the
// source tree as it is.
TEST(Selfcheck, DescriptorPositionsPointAtTheScenarioFunctions) {
  // The JSON listing is an unstable option and needs -Z unstable-options; the regex captures the
  // function name, source path, start line and column, and end line and column.
  const SpawnResult r =
      spawn(request({SELFCHECK, "--list", "-Z", "unstable-options", "--format", "json"}));
  ASSERT_EQ(r.exit_code, 0);
  const std::regex discovered(
      "\"name\": \"tests::([a-z_]+)\", \"ignore\": false, \"ignore_message\": \"\", "
      "\"source_path\": \"([^\"]+)\", \"start_line\": ([0-9]+), \"start_col\": ([0-9]+), "
      "\"end_line\": ([0-9]+), \"end_col\": ([0-9]+) \\}");
  std::vector<std::string> functions;
  for (const std::string& line : lines_of(r.out)) {
    std::smatch m;
    // Lines that are not discovery entries for a named scenario are skipped.
    if (!std::regex_search(line, m, discovered)) continue;
    const std::string function = m[1];
    functions.push_back(function);
    SCOPED_TRACE(function);
    EXPECT_EQ(m[2], "selfcheck/scenarios.cpp");
    const std::size_t line_number = std::stoul(m[3]);
    const std::size_t start = std::stoul(m[4]);
    // The span must lie on a single line and be exactly as long as the function name, so it covers
    // the name and nothing else.
    EXPECT_EQ(std::stoul(m[5]), line_number);
    EXPECT_EQ(std::stoul(m[6]), start + function.size());

    std::ifstream source(SOURCE_ROOT + "/" + std::string(m[2]));
    std::string text;
    // Reads up to line_number lines, so text ends on the 1-based line the descriptor names.
    for (std::size_t n = 0; n < line_number && std::getline(source, text); ++n) {
    }
    // start is a 1-based column, so the name begins at index start - 1 and "void " at start - 6;
    // for example, a name at column 6 is preceded by "void " at index 0. The assertion keeps the
    // subtraction from going below zero.
    ASSERT_GE(start, 6U);
    EXPECT_EQ(text.substr(start - 6, 5 + function.size() + 1), "void " + function + "(") << text;
  }
  // Discovery entries must appear in sorted order, and exactly these four must appear.
  EXPECT_EQ(functions, (std::vector<std::string>{
                           "profile_round_trip", "rejects_ambiguous_device_configuration",
                           "rejects_overlapping_segments", "round_trip_and_reconstruct"}));
}

TEST(Selfcheck, RefusesAThreadCountOfZero) {
  const SpawnResult r = spawn(request({SELFCHECK, "--test-threads", "0"}));
  // A thread count of 0 is refused before anything is run: exit status 101, an empty stdout and a
  // single error line.
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: argument for --test-threads must not be 0\n");
}

TEST(Selfcheck, AReaderThatHasGoneMeans101NotDeathBySignal) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{SELFCHECK}, std::vector<std::string>{SELFCHECK, "--list"}}) {
    SCOPED_TRACE(args.size() == 1 ? "run" : "list");
    SpawnRequest to_run = request(args);
    // The child's stdout is a pipe with no reader, so its first write fails; the program must
    // report this and exit 101 instead of being killed by a signal.
    to_run.out = OutputTo::BrokenPipe;
    const SpawnResult r = spawn(to_run);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(
        r.err,
        "error: io error when listing tests: Os { code: 32, kind: BrokenPipe, message: \"Broken "
        "pipe\" }\n");
  }
}

TEST(Selfcheck, PassesWithItsStandardDescriptorsClosed) {
  // With all three standard descriptors closed, a run must still finish normally with status 0.
  SpawnRequest closed = request({SELFCHECK});
  closed.close_stdin = true;
  closed.out = OutputTo::Closed;
  closed.close_stderr = true;
  const SpawnResult r = spawn(closed);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Selfcheck, HelpSucceeds) {
  const SpawnResult r = spawn(request({SELFCHECK, "-h"}));
  EXPECT_EQ(r.exit_code, 0);
  // rfind with position 0 matches only at the very start, so this checks that the help text begins
  // with the usage line.
  EXPECT_EQ(r.out.rfind("Usage: zarn-selfcheck [OPTIONS] [FILTERS...]\n", 0), 0U) << r.out;
}

}  // namespace
}  // namespace zarn_selfcheck_tests
