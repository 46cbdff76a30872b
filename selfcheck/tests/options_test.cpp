// The runner's command line and environment settings: what each accepted line means,
// and the exact message of each refused one.
#include "runner/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn_runner {
namespace {

using namespace std::chrono_literals;

// The arguments hold options and filters only, with no program name. env defaults to a
// default-constructed Environment, so tests read only the variables they set.
ParsedCommandLine parse(std::vector<std::string> args, Environment env = {}) {
  return parse_command_line(args, env);
}

// Brackets each argument so SCOPED_TRACE shows where an empty or spaced argument begins and ends;
// {"-q", "a b"} gives [-q][a b].
std::string describe(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(CommandLine, NoArgumentsMeansDefaults) {
  const auto parsed = parse({});
  // An empty line must still parse as a run, not as help or an error.
  ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Run);
  const Options& o = parsed.options;
  EXPECT_TRUE(o.filters.empty());
  EXPECT_TRUE(o.skip.empty());
  EXPECT_FALSE(o.exact);
  EXPECT_EQ(o.run_ignored, RunIgnored::No);
  EXPECT_FALSE(o.list);
  // No thread count is fixed at parse time when neither the line nor the environment gives one.
  EXPECT_FALSE(o.test_threads.has_value());
  EXPECT_FALSE(o.nocapture);
  EXPECT_EQ(o.color, ColorChoice::Auto);
  EXPECT_EQ(o.format, OutputFormat::Pretty);
  // The default stack size is expected to be 2 << 20, that is 2097152 bytes.
  EXPECT_EQ(o.stack_size, std::size_t{2} << 20);
  EXPECT_FALSE(o.shuffle);
  EXPECT_FALSE(o.report_time);
  EXPECT_TRUE(parsed.warnings.empty());
}

struct Accepted {
  std::vector<std::string> args;
  // A plain function pointer is enough because none of the check lambdas capture anything.
  void (*check)(const Options&);
};

TEST(CommandLine, AcceptedLines) {
  const std::vector<Accepted> cases = {
      {{"rejects", "round"},
       [](const Options& o) {
         // Bare words become filters, kept in the order given.
         EXPECT_EQ(o.filters, (std::vector<std::string>{"rejects", "round"}));
       }},
      {{"--exact", "tests::a"},
       [](const Options& o) {
         EXPECT_TRUE(o.exact);
         // --exact takes no value, so the word after it is a filter.
         EXPECT_EQ(o.filters, std::vector<std::string>{"tests::a"});
       }},
      {{"--skip", "a", "--skip=b", "c"},
       [](const Options& o) {
         // The separate and = forms of --skip both collect values in order. The bare word after
         // them is still a filter.
         EXPECT_EQ(o.skip, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(o.filters, std::vector<std::string>{"c"});
       }},
      {{"--ignored"}, [](const Options& o) { EXPECT_EQ(o.run_ignored, RunIgnored::Only); }},
      {{"--include-ignored"}, [](const Options& o) { EXPECT_EQ(o.run_ignored, RunIgnored::Yes); }},
      {{"--list"}, [](const Options& o) { EXPECT_TRUE(o.list); }},
      {{"--test-threads", "3"}, [](const Options& o) { EXPECT_EQ(o.test_threads, 3U); }},
      {{"--test-threads=12"}, [](const Options& o) { EXPECT_EQ(o.test_threads, 12U); }},
      {{"--nocapture", "--show-output"},
       [](const Options& o) {
         // Both flags can appear on one line and each sets its own field.
         EXPECT_TRUE(o.nocapture);
         EXPECT_TRUE(o.show_output);
       }},
      {{"-q"}, [](const Options& o) { EXPECT_EQ(o.format, OutputFormat::Terse); }},
      {{"--quiet"}, [](const Options& o) { EXPECT_EQ(o.format, OutputFormat::Terse); }},
      // An explicit format wins over -q.
      {{"-q", "--format", "pretty"},
       [](const Options& o) { EXPECT_EQ(o.format, OutputFormat::Pretty); }},
      {{"--format=terse"}, [](const Options& o) { EXPECT_EQ(o.format, OutputFormat::Terse); }},
      {{"-Z", "unstable-options", "--format", "json"},
       [](const Options& o) {
         // -Z with its value as a separate word enables the unstable set that the json format
         // needs.
         EXPECT_TRUE(o.unstable);
         EXPECT_EQ(o.format, OutputFormat::Json);
       }},
      {{"-Zunstable-options", "--format=junit"},
       [](const Options& o) { EXPECT_EQ(o.format, OutputFormat::Junit); }},
      {{"--color", "always"}, [](const Options& o) { EXPECT_EQ(o.color, ColorChoice::Always); }},
      {{"--color=never"}, [](const Options& o) { EXPECT_EQ(o.color, ColorChoice::Never); }},
      {{"-Zunstable-options", "--ensure-time"},
       [](const Options& o) {
         // --ensure-time also turns on report_time.
         EXPECT_TRUE(o.ensure_time);
         EXPECT_TRUE(o.report_time);
       }},
      {{"-Zunstable-options", "--shuffle-seed", "42"},
       [](const Options& o) {
         // Giving a seed implies shuffle.
         EXPECT_TRUE(o.shuffle);
         EXPECT_EQ(o.shuffle_seed, 42U);
       }},
      {{"-Zunstable-options", "--shuffle", "--fail-fast"},
       [](const Options& o) {
         EXPECT_TRUE(o.shuffle);
         // Shuffling without a seed leaves the seed unset, and --fail-fast is accepted once
         // unstable options are on.
         EXPECT_FALSE(o.shuffle_seed.has_value());
         EXPECT_TRUE(o.fail_fast);
       }},
      {{"--bench"}, [](const Options& o) { EXPECT_TRUE(o.bench); }},
      // After "--" everything is a filter, even what looks like an option.
      {{"--", "--list", "-q"},
       [](const Options& o) {
         // Options after "--" set nothing, so list and format keep their defaults.
         EXPECT_FALSE(o.list);
         EXPECT_EQ(o.format, OutputFormat::Pretty);
         EXPECT_EQ(o.filters, (std::vector<std::string>{"--list", "-q"}));
       }},
      {{"-"}, [](const Options& o) { EXPECT_EQ(o.filters, std::vector<std::string>{"-"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const auto parsed = parse(c.args);
    // ASSERT ends the whole test at the first line that fails to parse and prints its error;
    // SCOPED_TRACE names that line.
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Run) << parsed.error;
    c.check(parsed.options);
  }
}

struct Refused {
  std::vector<std::string> args;
  std::string message;
};

TEST(CommandLine, RefusedLinesGiveTheirMessage) {
  const std::vector<Refused> cases = {
      {{"--test-threads", "0"}, "argument for --test-threads must not be 0"},
      {{"--test-threads=0"}, "argument for --test-threads must not be 0"},
      {{"--test-threads", "two"}, "argument for --test-threads must be a number > 0, got `two`"},
      {{"--test-threads", "-1"}, "argument for --test-threads must be a number > 0, got `-1`"},
      {{"--test-threads", "99999999999999999999"},
       "argument for --test-threads must be a number > 0, got `99999999999999999999`"},
      {{"--test-threads"}, "option `--test-threads` needs an argument"},
      {{"--ignored", "--include-ignored"},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--frobnicate"}, "unrecognized option `--frobnicate`"},
      {{"-x"}, "unrecognized option `-x`"},
      {{"-qx"}, "unrecognized option `-x`"},
      {{"--list=yes"}, "option `--list` takes no argument"},
      {{"--exact", "--exact"}, "option `--exact` given more than once"},
      {{"-q", "--quiet"}, "option `--quiet` given more than once"},
      {{"--color", "sometimes"},
       "argument for --color must be auto, always or never, got `sometimes`"},
      {{"--format", "xml"},
       "argument for --format must be pretty, terse, json or junit, got `xml`"},
      {{"--format", "json"},
       "the `json` format is experimental: enable it with `-Z unstable-options`"},
      {{"--format", "junit"},
       "the `junit` format is experimental: enable it with `-Z unstable-options`"},
      {{"--report-time"}, "`--report-time` is experimental: enable it with `-Z unstable-options`"},
      {{"--ensure-time"}, "`--ensure-time` is experimental: enable it with `-Z unstable-options`"},
      {{"--shuffle"}, "`--shuffle` is experimental: enable it with `-Z unstable-options`"},
      {{"--shuffle-seed", "1"},
       "`--shuffle-seed` is experimental: enable it with `-Z unstable-options`"},
      {{"--fail-fast"}, "`--fail-fast` is experimental: enable it with `-Z unstable-options`"},
      {{"-Z", "everything"}, "unknown -Z option `everything`: the only one is `unstable-options`"},
      {{"-Z"}, "option `-Z` needs an argument"},
      {{"-Zunstable-options", "--shuffle-seed", "x"},
       "argument for --shuffle-seed must be a number, got `x`"},
  };
  // Each refused line must give Error and the exact message. For -qx, only the unknown letter is
  // named, so the short flags in a bundle are read one by one. A count too large to hold is
  // refused with the same message as a non-number.
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const auto parsed = parse(c.args);
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Error);
    EXPECT_EQ(parsed.error, c.message);
  }
}

TEST(CommandLine, HelpWinsOverCheckedValuesButNotOverUnknownOptions) {
  // Help comes out even when other values would be refused, such as a zero thread count or json
  // without -Z.
  EXPECT_EQ(parse({"--help"}).kind, ParsedCommandLine::Kind::Help);
  EXPECT_EQ(parse({"-h", "--test-threads", "0"}).kind, ParsedCommandLine::Kind::Help);
  EXPECT_EQ(parse({"--format", "json", "-h"}).kind, ParsedCommandLine::Kind::Help);
  // An unknown option is still an error when -h comes before it.
  const auto unknown = parse({"-h", "--frobnicate"});
  ASSERT_EQ(unknown.kind, ParsedCommandLine::Kind::Error);
  EXPECT_EQ(unknown.error, "unrecognized option `--frobnicate`");
}

TEST(CommandLine, LogfileIsAcceptedWithAWarning) {
  const auto parsed = parse({"--logfile", "/tmp/x.log"});
  ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Run);
  // --logfile still parses and keeps its path; the warning is the only sign of deprecation.
  EXPECT_EQ(parsed.options.logfile, "/tmp/x.log");
  EXPECT_EQ(
      parsed.warnings,
      std::vector<std::string>{"`--logfile` is deprecated and will be removed in a later version"});
}

// A fixed map means a test sees only the variables it names. std::less<> lets the map look keys up
// without building a std::string.
Environment env(std::map<std::string, std::string, std::less<>> values) {
  return Environment(std::move(values));
}

TEST(EnvironmentSettings, FillWhatTheCommandLineLeavesOpen) {
  // The command line wins over the environment: 2 beats 5.
  EXPECT_EQ(parse({}, env({{"ZARN_TEST_THREADS", "5"}})).options.test_threads, 5U);
  EXPECT_EQ(parse({"--test-threads", "2"}, env({{"ZARN_TEST_THREADS", "5"}})).options.test_threads,
            2U);
  // Only 1 turns nocapture on here; 0 leaves it off.
  EXPECT_TRUE(parse({}, env({{"ZARN_TEST_NOCAPTURE", "1"}})).options.nocapture);
  EXPECT_FALSE(parse({}, env({{"ZARN_TEST_NOCAPTURE", "0"}})).options.nocapture);
  EXPECT_EQ(parse({}, env({{"ZARN_TEST_STACK_SIZE", "8388608"}})).options.stack_size, 8388608U);
  // Without ZARN_TEST_BACKTRACE, the backtrace style is Off.
  EXPECT_EQ(parse({}).options.backtrace, BacktraceStyle::Off);
  EXPECT_EQ(parse({}, env({{"ZARN_TEST_BACKTRACE", "off"}})).options.backtrace,
            BacktraceStyle::Off);
  EXPECT_EQ(parse({}, env({{"ZARN_TEST_BACKTRACE", "short"}})).options.backtrace,
            BacktraceStyle::Short);
  EXPECT_EQ(parse({}, env({{"ZARN_TEST_BACKTRACE", "full"}})).options.backtrace,
            BacktraceStyle::Full);
}

TEST(EnvironmentSettings, TimeThresholdsApplyOnlyWhenTimesAreReported) {
  const auto thresholds = env({{"ZARN_TEST_TIME_UNIT", "10,20"},
                               {"ZARN_TEST_TIME_INTEGRATION", "30,40"},
                               {"ZARN_TEST_TIME_DOCTEST", "50,60"}});
  // The thresholds are read only with --report-time, which itself needs -Zunstable-options.
  const auto reported = parse({"-Zunstable-options", "--report-time"}, thresholds);
  ASSERT_EQ(reported.kind, ParsedCommandLine::Kind::Run) << reported.error;
  EXPECT_EQ(reported.options.time_thresholds.unit, (TimeThreshold{10ms, 20ms}));
  EXPECT_EQ(reported.options.time_thresholds.integration, (TimeThreshold{30ms, 40ms}));
  EXPECT_EQ(reported.options.time_thresholds.doc_example, (TimeThreshold{50ms, 60ms}));
  // A kind without its own pair falls back to the unit thresholds, 10 ms and 20 ms here.
  EXPECT_EQ(reported.options.time_thresholds.for_kind(ScenarioKind::Other),
            (TimeThreshold{10ms, 20ms}));

  // Without --report-time, even an unparsable value is ignored and the thresholds keep their
  // defaults.
  const auto unreported = parse({}, env({{"ZARN_TEST_TIME_UNIT", "nonsense"}}));
  ASSERT_EQ(unreported.kind, ParsedCommandLine::Kind::Run);
  EXPECT_EQ(unreported.options.time_thresholds, TimeThresholds{});
}

TEST(EnvironmentSettings, ShufflingFromTheEnvironmentIsExperimentalToo) {
  const auto shuffle = env({{"ZARN_TEST_SHUFFLE", "1"}});
  // The shuffle setting needs -Zunstable-options, just as the flag does. Without it the setting is
  // ignored rather than refused.
  EXPECT_FALSE(parse({}, shuffle).options.shuffle);
  EXPECT_TRUE(parse({"-Zunstable-options"}, shuffle).options.shuffle);

  // A seed from the environment implies shuffle.
  const auto seeded = parse({"-Zunstable-options"}, env({{"ZARN_TEST_SHUFFLE_SEED", "9"}}));
  EXPECT_TRUE(seeded.options.shuffle);
  EXPECT_EQ(seeded.options.shuffle_seed, 9U);
  const auto both =
      parse({"-Zunstable-options", "--shuffle-seed", "3"}, env({{"ZARN_TEST_SHUFFLE_SEED", "9"}}));
  // A seed on the command line beats the environment's seed: 3 over 9.
  EXPECT_EQ(both.options.shuffle_seed, 3U);
}

TEST(EnvironmentSettings, RefusedValuesGiveTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "ZARN_TEST_THREADS", "0", "ZARN_TEST_THREADS is `0`, should be a positive integer"},
      {{},
       "ZARN_TEST_THREADS",
       "many",
       "ZARN_TEST_THREADS is `many`, should be a positive integer"},
      {{},
       "ZARN_TEST_STACK_SIZE",
       "0",
       "ZARN_TEST_STACK_SIZE is `0`, should be a positive number of bytes"},
      {{},
       "ZARN_TEST_STACK_SIZE",
       "2M",
       "ZARN_TEST_STACK_SIZE is `2M`, should be a positive number of bytes"},
      {{"-Zunstable-options", "--report-time"},
       "ZARN_TEST_TIME_UNIT",
       "20,10",
       "ZARN_TEST_TIME_UNIT is `20,10`, should be `WARN,CRITICAL` in milliseconds with WARN not "
       "above CRITICAL"},
      {{"-Zunstable-options", "--report-time"},
       "ZARN_TEST_TIME_DOCTEST",
       "10",
       "ZARN_TEST_TIME_DOCTEST is `10`, should be `WARN,CRITICAL` in milliseconds with WARN not "
       "above CRITICAL"},
      {{}, "ZARN_TEST_BACKTRACE", "1", "ZARN_TEST_BACKTRACE is `1`, should be off, short or full"},
      {{}, "ZARN_TEST_BACKTRACE", "", "ZARN_TEST_BACKTRACE is ``, should be off, short or full"},
      {{"-Zunstable-options"},
       "ZARN_TEST_SHUFFLE_SEED",
       "-4",
       "ZARN_TEST_SHUFFLE_SEED is `-4`, should be a number"},
  };
  // Each case sets one variable. The message quotes its raw value in backticks, so an empty value
  // shows as ``. The time cases carry --report-time, because without it their values would not be
  // read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const auto parsed = parse(c.args, env({{c.name, c.value}}));
    // Any refused value must stop the parse with Error and the exact message, not be dropped
    // silently.
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Error);
    EXPECT_EQ(parsed.error, c.message);
  }
  // A thread count on the command line leaves the setting unread.
  EXPECT_EQ(parse({"--test-threads", "2"}, env({{"ZARN_TEST_THREADS", "0"}})).kind,
            ParsedCommandLine::Kind::Run);
}

}  // namespace
}  // namespace zarn_runner
