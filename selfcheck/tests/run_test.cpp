// The runner as a whole, in process: command line in, report and exit status out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/assertions.hpp"
#include "runner/runner.hpp"
#include "runner/selection.hpp"

namespace zarn_runner {
namespace {

// It is the only scenario that prints, and it serves as alpha, as gamma's body, and as every copy
// in the larger lists below.
RunResult alpha() {
  std::cout << "alpha says hi\n";
  return RunResult::success();
}

// The failing check's line, and its first character's column with either compiler.
constexpr std::uint_least32_t BETA_LINE = __LINE__ + 3;
// Column 3 is the first character of check_eq after two spaces of indent; BETA_LINE three lines up
// points at the check, so adding lines between them shifts every expected position.
constexpr std::uint_least32_t BETA_COLUMN = 3;
// Its descriptor's start line is BETA_LINE - 1, the line naming beta, which the JSON listing
// prints.
RunResult beta() {
  check_eq(std::string("left"), std::string("right"));
  return RunResult::success();
}

// delta_doc is compile_only, so if this ran, its failure would show; the report shows ok instead.
RunResult must_not_run() { return RunResult::failure("ran although it only had to compile"); }

// Fakes a source span for a name: it starts at column 6 and is as long as the name after its
// 7-character "tests::" prefix. For "tests::alpha" (size 12) the end column is 6 + 12 - 7 = 11, as
// the JSON listing expects.
constexpr ScenarioDescriptor make(std::string_view name, RunFunction run, std::uint64_t line) {
  ScenarioDescriptor d;
  d.name = name;
  d.run = run;
  d.source_file = "selfcheck/tests/run_test.cpp";
  d.start_line = d.end_line = line;
  d.start_column = 6;
  d.end_column = 6 + name.size() - 7;
  return d;
}

constexpr ScenarioDescriptor ALPHA = make("tests::alpha", alpha, 20);
constexpr ScenarioDescriptor BETA = make("tests::beta", beta, BETA_LINE - 1);
// A compile-only doc example: the report counts it as passed without calling must_not_run.
constexpr ScenarioDescriptor doc_example() {
  ScenarioDescriptor d = make("tests::delta_doc", must_not_run, 1);
  d.compile_only = true;
  d.kind = ScenarioKind::DocExample;
  return d;
}
constexpr ScenarioDescriptor DELTA = doc_example();
// Ignored with the reason "later"; because its body is alpha, it passes when the ignored scenarios
// are asked for.
constexpr ScenarioDescriptor ignored() {
  ScenarioDescriptor d = make("tests::gamma", alpha, 2);
  d.ignored = true;
  d.ignore_reason = "later";
  return d;
}
constexpr ScenarioDescriptor GAMMA = ignored();

// The list is in reverse name order, yet every one-thread report below shows alpha, beta,
// delta_doc, gamma, so the order comes from the runner and not from this list.
const std::vector<const ScenarioDescriptor*> LIST = {&GAMMA, &DELTA, &BETA, &ALPHA};

// Rewinds because the run's writes left the position at the end; it also closes the file, so each
// FILE can be read only once.
std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

// The map uses std::less<> so it can be searched by string_view-like keys without building a
// string.
Environment env_with(std::string name, std::string value) {
  std::map<std::string, std::string, std::less<>> values;
  values.emplace(std::move(name), std::move(value));
  return Environment(std::move(values));
}

// status stays -1 until run_scenarios returns.
struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Timings vary; everything else is fixed.
std::string without_times(std::string text) {
  text = std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
  text = std::regex_replace(text, std::regex("\"exec_time\": [0-9.]+"), "\"exec_time\": T");
  text = std::regex_replace(text, std::regex("time=\"[0-9.]+\""), "time=\"T\"");
  return std::regex_replace(text, std::regex("<[0-9]+\\.[0-9]{3}s>"), "<T>");
}

// The report being written by the current `run`, for scenarios that watch it.
std::FILE* report_in_progress = nullptr;

// The full command line of a run: one thread unless the arguments or the environment
// give a thread count, so that results come in the list's order.
std::vector<std::string> command_line(std::vector<std::string> args, const Environment& env) {
  // starts_with catches both "--test-threads=2" and "--test-threads" followed by a separate value.
  // For {"-q"} the result is {"/usr/local/bin/zarn-selfcheck", "-q", "--test-threads=1"}.
  const bool threads_given = env.get("ZARN_TEST_THREADS").has_value() ||
                             std::any_of(args.begin(), args.end(), [](const std::string& arg) {
                               return arg.starts_with("--test-threads");
                             });
  if (!threads_given) args.emplace_back("--test-threads=1");
  // This becomes argv[0], whose base name appears in the usage line that
  // HelpPrintsTheUsageAndSucceeds checks.
  args.insert(args.begin(), "/usr/local/bin/zarn-selfcheck");
  return args;
}

// Writes the report and errors to temporary files, then reads both back; the report has its times
// replaced, the error stream is kept exactly.
RunOutput run(std::vector<std::string> args, Environment env = {},
              const std::vector<const ScenarioDescriptor*>& list = LIST) {
  args = command_line(std::move(args), env);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // This is set before running, so waits_for_the_failure_line reads this run's report and not an
  // earlier one.
  report_in_progress = out;
  RunOutput result;
  result.status = run_scenarios(list, args, env, out, err);
  result.out = without_times(read_all(out));
  result.err = read_all(err);
  return result;
}

const std::string BACKTRACE_NOTE =
    "note: to see the failing thread's stack, set ZARN_TEST_BACKTRACE=short (or full) in the "
    "environment\n";

// This is the exact section for beta's failure, shared by the pretty and terse tests; the strings
// in the failed check keep their quotes.
const std::string BETA_FAILURE =
    "---- tests::beta stdout ----\n"
    "thread 'tests::beta' panicked at selfcheck/tests/run_test.cpp:" +
    std::to_string(BETA_LINE) + ":" + std::to_string(BETA_COLUMN) +
    ":\n"
    "assertion `left == right` failed\n"
    "  left: \"left\"\n"
    " right: \"right\"\n" +
    BACKTRACE_NOTE + "\n";

// All four run on one thread. delta_doc counts as passed without running, so 2 passed means alpha
// and delta_doc.
TEST(Runner, PrettyReportWithAFailure) {
  const RunOutput r = run({});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\nrunning 4 tests\n"
            "test tests::alpha ... ok\n"
            "test tests::beta ... FAILED\n"
            "test tests::delta_doc ... ok\n"
            "test tests::gamma ... ignored, later\n"
            "\nfailures:\n\n" +
                BETA_FAILURE +
                "\nfailures:\n"
                "    tests::beta\n"
                "\ntest result: FAILED. 2 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; "
                "finished in T\n\n");
}

// Ends once the report shows the failure of the scenario after it (or after ten
// seconds, too late for the order the test expects).
RunResult waits_for_the_failure_line() {
  // pread reads from offset 0 without moving the FILE's position, so the runner's own writes are
  // left as they are; 4096 bytes hold this short report.
  const int fd = ::fileno(report_in_progress);
  // 1000 tries of 10 ms each give up after ten seconds, and it returns success either way.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string text(1 << 12, '\0');
    const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
    // A failed read returns a negative value, which leaves the text empty for this try.
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (text.find("test tests::beta ... FAILED\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return RunResult::success();
}

// On two threads, alpha_waits starts alongside beta but ends only once beta's FAILED line is
// readable in the file, so seeing beta first proves each result is written as soon as its scenario
// ends.
TEST(Runner, EachResultIsPrintedWhenItsScenarioFinishes) {
  constexpr ScenarioDescriptor slow_first =
      make("tests::alpha_waits", waits_for_the_failure_line, 1);
  const RunOutput r = run({"--test-threads", "2"}, {}, {&slow_first, &BETA});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out.rfind("\nrunning 2 tests\n"
                        "test tests::beta ... FAILED\n"
                        "test tests::alpha_waits ... ok\n"
                        "\nfailures:\n",
                        0),
            0U)
      << r.out;
}

TEST(Runner, AllPassingExitsZeroAndCountsTheFilteredOut) {
  // A name runs if any filter is part of it; beta and gamma match neither, so 2 are filtered out.
  const RunOutput r = run({"alpha", "delta"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nrunning 2 tests\n"
            "test tests::alpha ... ok\n"
            "test tests::delta_doc ... ok\n"
            "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; "
            "finished in T\n\n");
}

TEST(Runner, ShowOutputNamesEveryPassingScenario) {
  // delta_doc is named under successes but gets no section, because it printed nothing; only
  // alpha's output is shown.
  const RunOutput r = run({"--show-output", "--skip", "beta"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nrunning 3 tests\n"
            "test tests::alpha ... ok\n"
            "test tests::delta_doc ... ok\n"
            "test tests::gamma ... ignored, later\n"
            "\nsuccesses:\n\n"
            "---- tests::alpha stdout ----\n"
            "alpha says hi\n"
            "\n"
            "\nsuccesses:\n"
            "    tests::alpha\n"
            "    tests::delta_doc\n"
            "\ntest result: ok. 2 passed; 0 failed; 1 ignored; 0 measured; 1 filtered out; "
            "finished in T\n\n");
}

TEST(Runner, TerseReportsOneCharacterEach) {
  // Terse prints one character per result in name order: alpha ".", beta "F", delta_doc ".", gamma
  // "i". Unlike the pretty report, no blank line comes before the first "failures:".
  const RunOutput r = run({"-q"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out,
            "\nrunning 4 tests\n"
            ".F.i\n"
            "failures:\n\n" +
                BETA_FAILURE +
                "\nfailures:\n"
                "    tests::beta\n"
                "\ntest result: FAILED. 2 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; "
                "finished in T\n\n");
}

TEST(Runner, TerseBreaksLinesWithAProgressCount) {
  // Ninety copies of one descriptor: after 88 characters the line ends with the count so far, "
  // 88/90", and the last two dots end the output.
  std::vector<const ScenarioDescriptor*> many(90, &ALPHA);
  const RunOutput r = run({"--format", "terse"}, {}, many);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nrunning 90 tests\n" + std::string(88, '.') + " 88/90\n" +
                "..\ntest result: ok. 90 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
                "out; finished in T\n\n");
}

TEST(Runner, NoCaptureLetsOutputThrough) {
  std::ostringstream out;
  std::ostringstream err;
  // With --nocapture the scenarios write to std::cout and std::cerr themselves, so their buffers
  // are swapped for string streams and restored before any expectation can print.
  std::streambuf* saved_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* saved_err = std::cerr.rdbuf(err.rdbuf());
  const RunOutput r = run({"--nocapture", "alpha", "beta"});
  std::cout.rdbuf(saved_out);
  std::cerr.rdbuf(saved_err);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(out.str(), "alpha says hi\n");
  // The panic message goes to stderr, and rfind at 0 checks only how it begins.
  EXPECT_EQ(err.str().rfind("thread 'tests::beta' panicked at selfcheck/tests/run_test.cpp:", 0),
            0U);
  // Nothing was captured, so the failure section only names the scenario.
  EXPECT_NE(r.out.find("\nfailures:\n\nfailures:\n    tests::beta\n"), std::string::npos) << r.out;
}

TEST(Runner, Listing) {
  // The pretty list is "name: test" lines, a blank line and totals; -q drops the totals, no match
  // leaves only the totals, and one match gives the singular "1 test".
  const RunOutput pretty = run({"--list"});
  EXPECT_EQ(pretty.status, 0);
  EXPECT_EQ(pretty.out,
            "tests::alpha: test\ntests::beta: test\ntests::delta_doc: test\ntests::gamma: test\n"
            "\n4 tests, 0 benchmarks\n");
  EXPECT_EQ(run({"--list", "-q", "--exact", "tests::beta"}).out, "tests::beta: test\n");
  EXPECT_EQ(run({"--list", "nothing"}).out, "0 tests, 0 benchmarks\n");
  EXPECT_EQ(run({"--list", "--ignored"}).out, "tests::gamma: test\n\n1 test, 0 benchmarks\n");

  // The filter "a" is part of all four names, so all four are listed. -Zunstable-options is given
  // here as one token and as "-Z unstable-options" elsewhere; both forms are accepted.
  const RunOutput json = run({"--list", "-Zunstable-options", "--format=json", "a"});
  EXPECT_EQ(
      json.out,
      "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
      "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::alpha\", \"ignore\": "
      "false, "
      "\"ignore_message\": \"\", \"source_path\": \"selfcheck/tests/run_test.cpp\", "
      "\"start_line\": 20, "
      "\"start_col\": 6, \"end_line\": 20, \"end_col\": 11 }\n"
      "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::beta\", \"ignore\": "
      "false, "
      "\"ignore_message\": \"\", \"source_path\": \"selfcheck/tests/run_test.cpp\", "
      "\"start_line\": " +
          std::to_string(BETA_LINE - 1) +
          ", \"start_col\": 6, \"end_line\": " + std::to_string(BETA_LINE - 1) +
          ", \"end_col\": 10 }\n"
          "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::delta_doc\", "
          "\"ignore\": "
          "false, \"ignore_message\": \"\", \"source_path\": \"selfcheck/tests/run_test.cpp\", "
          "\"start_line\": 1, \"start_col\": 6, \"end_line\": 1, \"end_col\": 15 }\n"
          "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"tests::gamma\", "
          "\"ignore\": true, "
          "\"ignore_message\": \"later\", \"source_path\": \"selfcheck/tests/run_test.cpp\", "
          "\"start_line\": 2, \"start_col\": 6, \"end_line\": 2, \"end_col\": 11 }\n"
          "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 4, \"benchmarks\": 0, "
          "\"total\": 4, "
          "\"ignored\": 1 }\n");
}

TEST(Runner, JsonReport) {
  // Each scenario emits a started event, then its result; the failed result carries the captured
  // output with quotes and newlines escaped, which is why the note's newlines become "\n".
  const RunOutput r = run({"-Z", "unstable-options", "--format", "json", "--test-threads=1"});
  EXPECT_EQ(r.status, 101);
  const std::string beta_stdout =
      "thread 'tests::beta' panicked at selfcheck/tests/run_test.cpp:" + std::to_string(BETA_LINE) +
      ":" + std::to_string(BETA_COLUMN) +
      ":\\nassertion `left == right` failed\\n  left: \\\"left\\\"\\n right: \\\"right\\\"\\n" +
      std::regex_replace(BACKTRACE_NOTE, std::regex("\n"), "\\n");
  EXPECT_EQ(
      r.out,
      "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 4 }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::alpha\" }\n"
      "{ \"type\": \"test\", \"name\": \"tests::alpha\", \"event\": \"ok\" }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::beta\" }\n"
      "{ \"type\": \"test\", \"name\": \"tests::beta\", \"event\": \"failed\", \"stdout\": \"" +
          beta_stdout +
          "\" }\n"
          "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::delta_doc\" }\n"
          "{ \"type\": \"test\", \"name\": \"tests::delta_doc\", \"event\": \"ok\" }\n"
          "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"tests::gamma\" }\n"
          "{ \"type\": \"test\", \"name\": \"tests::gamma\", \"event\": \"ignored\", \"message\": "
          "\"later\" }\n"
          "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 2, \"failed\": 1, "
          "\"ignored\": 1, "
          "\"measured\": 0, \"filtered_out\": 0, \"exec_time\": T }\n");
}

// The JUnit report is one line: a failure element with the output in CDATA, left unescaped, and a
// skipped element for gamma.
TEST(Runner, JunitReport) {
  const RunOutput r = run({"-Z", "unstable-options", "--format", "junit"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" "
            "package=\"test\" "
            "id=\"0\" errors=\"0\" failures=\"1\" tests=\"4\" skipped=\"1\">"
            "<testcase classname=\"tests\" name=\"alpha\" time=\"T\"/>"
            "<testcase classname=\"tests\" name=\"beta\" time=\"T\"><failure "
            "type=\"assert\"/><system-out>"
            "<![CDATA[thread 'tests::beta' panicked at selfcheck/tests/run_test.cpp:" +
                std::to_string(BETA_LINE) + ":" + std::to_string(BETA_COLUMN) +
                ":\nassertion `left == right` failed\n  left: \"left\"\n right: \"right\"\n" +
                BACKTRACE_NOTE +
                "]]>"
                "</system-out></testcase>"
                "<testcase classname=\"tests\" name=\"delta_doc\" time=\"T\"/>"
                "<testcase classname=\"tests\" name=\"gamma\" time=\"T\"><skipped/></testcase>"
                "<system-out/><system-err/></testsuite></testsuites>\n");
}

// Each refusal goes to stderr with nothing on stdout and status 101; json is refused because -Z
// unstable-options was not given.
TEST(Runner, RefusedCommandLinesExitWith101) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--test-threads", "0"}, "error: argument for --test-threads must not be 0\n"},
      {{"--nonsense"}, "error: unrecognized option `--nonsense`\n"},
      {{"--format", "json"},
       "error: the `json` format is experimental: enable it with `-Z unstable-options`\n"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const RunOutput r = run(args);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  // The thread count from the environment is checked too, with a message of its own.
  const RunOutput from_env = run({}, env_with("ZARN_TEST_THREADS", "0"));
  EXPECT_EQ(from_env.status, 101);
  EXPECT_EQ(from_env.err, "error: ZARN_TEST_THREADS is `0`, should be a positive integer\n");
}

TEST(Runner, HelpPrintsTheUsageAndSucceeds) {
  const RunOutput r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // The usage line names zarn-selfcheck, the base name of the argv[0] set by command_line.
  EXPECT_EQ(r.out.rfind("Usage: zarn-selfcheck [OPTIONS] [FILTERS...]\n", 0), 0U) << r.out;
  EXPECT_NE(r.out.find("--test-threads N"), std::string::npos);
  EXPECT_NE(r.out.find("ZARN_TEST_THREADS"), std::string::npos);
  EXPECT_NE(r.out.find("ZARN_TEST_BACKTRACE"), std::string::npos);
}

TEST(Runner, BenchModeRunsNoPlainScenario) {
  // In bench mode each plain scenario that passes the filters is reported as ignored with no
  // reason, and none of them runs.
  const RunOutput r = run({"--bench", "alpha", "beta"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nrunning 2 tests\n"
            "test tests::alpha ... ignored\n"
            "test tests::beta ... ignored\n"
            "\ntest result: ok. 0 passed; 0 failed; 2 ignored; 0 measured; 2 filtered out; "
            "finished in T\n\n");
}

TEST(Runner, IgnoredOptionsRunTheIgnoredScenario) {
  // --ignored runs only gamma, and the three others count as filtered out; --include-ignored with
  // --skip beta runs alpha, delta_doc and gamma.
  const RunOutput only = run({"--ignored"});
  EXPECT_EQ(only.status, 0);
  EXPECT_NE(only.out.find("test tests::gamma ... ok\n"), std::string::npos) << only.out;
  EXPECT_NE(only.out.find("1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"),
            std::string::npos);
  const RunOutput included = run({"--include-ignored", "--skip", "beta"});
  EXPECT_EQ(included.status, 0);
  EXPECT_NE(included.out.find("3 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out"),
            std::string::npos);
}

TEST(Runner, LogfileGetsOneLinePerScenario) {
  // TempDir ends with a path separator, so the file name is appended directly.
  const std::string path = ::testing::TempDir() + "runner_logfile_test.log";
  const RunOutput r = run({"--logfile", path});
  EXPECT_EQ(r.status, 101);
  // The warning is printed whenever --logfile is given; the log has one "status name" line per
  // scenario in name order.
  EXPECT_EQ(r.err, "warning: `--logfile` is deprecated and will be removed in a later version\n");
  std::ifstream log(path);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_EQ(text.str(),
            "ok tests::alpha\nfailed tests::beta\nok tests::delta_doc\nignored tests::gamma\n");
  std::remove(path.c_str());

  // A missing directory fails the run with code 2, Linux ENOENT, under the same "listing tests"
  // wording.
  const RunOutput unwritable = run({"--logfile", "/nonexistent-dir/x.log"});
  EXPECT_EQ(unwritable.status, 101);
  EXPECT_EQ(unwritable.err,
            "warning: `--logfile` is deprecated and will be removed in a later version\n"
            "error: io error when listing tests: Os { code: 2, kind: NotFound, message: \"No such "
            "file or "
            "directory\" }\n");
}

TEST(Runner, ReportTimeShowsRunTimes) {
  // Only scenarios that ran get a time; the ignored gamma line has none.
  const RunOutput r = run({"-Zunstable-options", "--report-time", "alpha", "gamma"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("test tests::alpha ... ok <T>\ntest tests::gamma ... ignored, later\n"),
            std::string::npos)
      << r.out;
}

TEST(Runner, EnsureTimeFailsScenariosOverTheirCriticalTime) {
  // A critical time of zero is exceeded by any run.
  const RunOutput r =
      run({"-Zunstable-options", "--ensure-time", "alpha"}, env_with("ZARN_TEST_TIME_UNIT", "0,0"));
  // A time-limit failure has its own headings and keeps the scenario's captured output, and the
  // three other scenarios count as filtered out.
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out,
            "\nrunning 1 test\n"
            "test tests::alpha ... FAILED (time limit exceeded) <T>\n"
            "\nfailures (time limit exceeded):\n\n"
            "---- tests::alpha stdout ----\n"
            "alpha says hi\n"
            "\n"
            "\nfailures (time limit exceeded):\n"
            "    tests::alpha\n"
            "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 3 filtered out; "
            "finished in T\n\n");
}

TEST(Runner, FailFastStartsNothingAfterAFailure) {
  // Results come in name order on one thread; once beta fails, delta_doc and gamma are neither run
  // nor counted, so the summary shows 0 ignored.
  const RunOutput r = run({"-Zunstable-options", "--fail-fast", "--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.out.find("test tests::alpha ... ok\ntest tests::beta ... FAILED\n\nfailures:"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("delta"), std::string::npos);
  EXPECT_NE(r.out.find("1 passed; 1 failed; 0 ignored"), std::string::npos);
}

TEST(Runner, ShuffleFollowsItsSeed) {
  std::vector<const ScenarioDescriptor*> many;
  std::vector<ScenarioDescriptor> descriptors;
  const std::vector<std::string> names = {"tests::a", "tests::b", "tests::c",
                                          "tests::d", "tests::e", "tests::f"};
  descriptors.reserve(names.size());
  for (const auto& name : names) descriptors.push_back(make(name, alpha, 1));
  // Pointers are taken only once descriptors is complete, so no later push_back can move what they
  // point at.
  for (const auto& d : descriptors) many.push_back(&d);

  std::vector<SelectedScenario> expected;
  for (const auto& d : descriptors) expected.push_back({&d, false});
  // The expected order comes from calling shuffle_scenarios with seed 5 directly, and the run
  // given that seed must match it line by line.
  shuffle_scenarios(expected, 5);
  std::string lines;
  for (const auto& s : expected) lines += "test " + std::string(s.descriptor->name) + " ... ok\n";

  const RunOutput r = run({"-Zunstable-options", "--shuffle-seed", "5"}, {}, many);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\nrunning 6 tests (shuffle seed: 5)\n" + lines, 0), 0U) << r.out;
}

TEST(Runner, ColourWhenAskedFor) {
  const RunOutput r = run({"--color", "always", "alpha"});
  // \x1b[32m is the ANSI green code and \x1b[0m resets it; with colour forced, both the result and
  // the summary are coloured.
  EXPECT_NE(r.out.find("test tests::alpha ... \x1b[32mok\x1b[0m\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("test result: \x1b[32mok\x1b[0m. 1 passed"), std::string::npos);
  // Automatic colour needs a terminal; a file is none.
  EXPECT_EQ(run({"alpha"}, env_with("TERM", "xterm")).out.find('\x1b'), std::string::npos);
}

// What a run writes onto a terminal: the report goes to a pseudo-terminal.
std::string run_on_terminal(std::vector<std::string> args, const Environment& env) {
  // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal; grantpt
  // and unlockpt must succeed before ptsname's side can be opened.
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  std::FILE* terminal = std::fopen(::ptsname(controller), "w");
  if (terminal == nullptr) {
    ADD_FAILURE() << "pseudo-terminal does not open";
    ::close(controller);
    return {};
  }
  std::FILE* err = std::tmpfile();
  // The status is ignored, because only the bytes that reach the terminal matter here.
  run_scenarios(LIST, command_line(std::move(args), env), env, terminal, err);
  std::fclose(terminal);
  std::fclose(err);
  // A short report fits the terminal's buffer; reading ends when the other side is closed.
  std::string shown;
  char buffer[4096];
  // The loop stops at the first result that is not positive, which covers both end of input and a
  // read error after the writing side has closed.
  for (ssize_t got; (got = ::read(controller, buffer, sizeof buffer)) > 0;)
    shown.append(buffer, static_cast<std::size_t>(got));
  ::close(controller);
  return shown;
}

// Automatic colour needs a TERM other than "dumb" and output capture left on; --color always gives
// colour even with capture off.
TEST(Runner, AutomaticColourNeedsATerminalThatHasColoursAndCapturedOutput) {
  using Values = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    Values env;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {"a colour terminal", {"delta"}, {{"TERM", "xterm"}}, true},
      {"a dumb terminal", {"delta"}, {{"TERM", "dumb"}}, false},
      {"no terminal type", {"delta"}, {}, false},
      {"capture off", {"--nocapture", "delta"}, {{"TERM", "xterm"}}, false},
      {"capture off from the environment",
       {"delta"},
       {{"TERM", "xterm"}, {"ZARN_TEST_NOCAPTURE", "1"}},
       false},
      {"colour asked for with capture off",
       {"--color", "always", "--nocapture", "delta"},
       {{"TERM", "xterm"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // TERM is read from the given Environment, not from the process's own environment.
    const std::string shown = run_on_terminal(c.args, Environment(c.env));
    ASSERT_NE(shown.find("test tests::delta_doc ... "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("test tests::delta_doc ... \x1b[32mok\x1b[0m") != std::string::npos,
              c.coloured)
        << shown;
  }
}

TEST(Runner, AFailingOutputStreamEndsWith101AndTheError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--list"}}) {
    SCOPED_TRACE(args.empty() ? "run" : "list");
    std::vector<std::string> full = args;
    // command_line is not used here, so argv[0] is just "zarn-selfcheck" and no thread count is
    // added.
    full.insert(full.begin(), "zarn-selfcheck");
    // Every write to /dev/full fails with ENOSPC (code 28), so the run and the list both stop at
    // their first write with the same error.
    std::FILE* full_device = std::fopen("/dev/full", "w");
    ASSERT_NE(full_device, nullptr);
    std::FILE* err = std::tmpfile();
    const int status = run_scenarios(LIST, full, Environment{}, full_device, err);
    std::fclose(full_device);
    EXPECT_EQ(status, 101);
    EXPECT_EQ(
        read_all(err),
        "error: io error when listing tests: Os { code: 28, kind: StorageFull, message: \"No space "
        "left on device\" }\n");
  }
}

}  // namespace
}  // namespace zarn_runner
