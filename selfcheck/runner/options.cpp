/*
 * Parses the runner's command line in two passes, then hands back one of three results: an error,
 * a help request, or options. collect sorts arguments into per-option values and free arguments,
 * catching unknown, malformed and repeated options. If help was seen, nothing is interpreted.
 * Otherwise resolve turns the collected values into Options and then fills the settings left open
 * from the Environment snapshot. It stops at the first problem and gathers warnings along the way.
 * usage builds the help text, and for_kind picks a scenario kind's time threshold.
 */
#include "runner/options.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace zarn_runner {

// Integration and DocExample have their own thresholds; Unit and Other both fall through to the
// unit thresholds.
const TimeThreshold& TimeThresholds::for_kind(ScenarioKind kind) const {
  switch (kind) {
    case ScenarioKind::Integration:
      return integration;
    case ScenarioKind::DocExample:
      return doc_example;
    case ScenarioKind::Unit:
    case ScenarioKind::Other:
      break;
  }
  return unit;
}

namespace {

// Count must stay last, because it sizes OPTION_SPECS and the per-option arrays in Collected,
// which are indexed by an Id's value.
enum class Id : std::uint8_t {
  IncludeIgnored,
  Ignored,
  Bench,
  List,
  Logfile,
  NoCapture,
  TestThreads,
  Skip,
  Quiet,
  Exact,
  Color,
  Format,
  ShowOutput,
  Unstable,
  ReportTime,
  EnsureTime,
  Shuffle,
  ShuffleSeed,
  FailFast,
  Help,
  Count
};

// A repeatable option may appear more than once, and each value is kept in order; a second
// appearance of any other option is an error.
struct OptionSpec {
  Id id;
  std::string_view long_name;  // empty: short form only
  char short_name;             // '\0': long form only
  bool takes_value;
  bool repeatable;
};

// Only -Z lacks a long form, only -q, -h and -Z have short forms, and only --skip and -Z are
// repeatable.
constexpr std::array<OptionSpec, static_cast<std::size_t>(Id::Count)> OPTION_SPECS = {{
    {Id::IncludeIgnored, "include-ignored", '\0', false, false},
    {Id::Ignored, "ignored", '\0', false, false},
    {Id::Bench, "bench", '\0', false, false},
    {Id::List, "list", '\0', false, false},
    {Id::Logfile, "logfile", '\0', true, false},
    {Id::NoCapture, "nocapture", '\0', false, false},
    {Id::TestThreads, "test-threads", '\0', true, false},
    {Id::Skip, "skip", '\0', true, true},
    {Id::Quiet, "quiet", 'q', false, false},
    {Id::Exact, "exact", '\0', false, false},
    {Id::Color, "color", '\0', true, false},
    {Id::Format, "format", '\0', true, false},
    {Id::ShowOutput, "show-output", '\0', false, false},
    {Id::Unstable, "", 'Z', true, true},
    {Id::ReportTime, "report-time", '\0', false, false},
    {Id::EnsureTime, "ensure-time", '\0', false, false},
    {Id::Shuffle, "shuffle", '\0', false, false},
    {Id::ShuffleSeed, "shuffle-seed", '\0', true, false},
    {Id::FailFast, "fail-fast", '\0', false, false},
    {Id::Help, "help", 'h', false, false},
}};

// The long form is preferred: Quiet shows as "--quiet", and Unstable, which has no long name, as
// "-Z".
std::string display_name(const OptionSpec& option) {
  if (!option.long_name.empty()) return "--" + std::string(option.long_name);
  return std::string("-") + option.short_name;
}

// What the command line said, before any value is interpreted.
struct Collected {
  // Values are stored only for options that take one; seen marks every option given, flags
  // included.
  std::array<std::vector<std::string>, static_cast<std::size_t>(Id::Count)> values;
  std::array<bool, static_cast<std::size_t>(Id::Count)> seen{};
  std::vector<std::string> free;

  bool has(Id id) const { return seen[static_cast<std::size_t>(id)]; }
  const std::vector<std::string>& all(Id id) const { return values[static_cast<std::size_t>(id)]; }
  // This is the first value; for a non-repeatable option, record refuses a second, so there is at
  // most one.
  std::optional<std::string> one(Id id) const {
    if (all(id).empty()) return std::nullopt;
    return all(id).front();
  }
};

// A flag's value is dropped, since only options that take a value store one.
std::optional<std::string> record(Collected& collected, const OptionSpec& option,
                                  std::string value) {
  const auto index = static_cast<std::size_t>(option.id);
  if (collected.seen[index] && !option.repeatable) {
    return "option `" + display_name(option) + "` given more than once";
  }
  collected.seen[index] = true;
  if (option.takes_value) collected.values[index].push_back(std::move(value));
  return std::nullopt;
}

// The empty-name check matters: "--=x" leaves an empty body, which would otherwise match the -Z
// entry with its empty long name.
const OptionSpec* find_long(std::string_view name) {
  for (const auto& option : OPTION_SPECS) {
    if (!option.long_name.empty() && option.long_name == name) return &option;
  }
  return nullptr;
}

// Only 'q', 'h' and 'Z' can match, because the other entries have no short form.
const OptionSpec* find_short(char name) {
  for (const auto& option : OPTION_SPECS) {
    if (option.short_name == name) return &option;
  }
  return nullptr;
}

// Sorts the arguments into options and free arguments; the message of the first
// unknown, malformed or repeated option otherwise.
std::optional<std::string> collect(std::span<const std::string> args, Collected& collected) {
  // After "--", every remaining argument is free, even one starting with '-'.
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument shorter than two characters is free, so a lone "-" becomes a filter.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      collected.free.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      std::optional<std::string> attached;
      // The split is at the first '=': "--color=always" gives name "color" and value "always",
      // while "--skip=a=b" gives value "a=b".
      if (auto equals = body.find('='); equals != std::string_view::npos) {
        attached = std::string(body.substr(equals + 1));
        body = body.substr(0, equals);
      }
      const OptionSpec* option = find_long(body);
      if (option == nullptr) return "unrecognized option `--" + std::string(body) + "`";
      std::string value;
      if (option->takes_value) {
        if (attached) {
          value = *attached;
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return "option `" + display_name(*option) + "` needs an argument";
        }
      } else if (attached) {
        return "option `" + display_name(*option) + "` takes no argument";
      }
      if (auto error = record(collected, *option, std::move(value))) return error;
      continue;
    }
    // A group of short options; one that takes a value takes the rest of the group or
    // the next argument.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const OptionSpec* option = find_short(arg[at]);
      if (option == nullptr) return std::string("unrecognized option `-") + arg[at] + "`";
      std::string value;
      if (option->takes_value) {
        // The rest of the group is the value: "-Zunstable-options" gives "unstable-options", while
        // "-qZ x" sets quiet and takes "x" as the -Z value.
        if (at + 1 < arg.size()) {
          value = arg.substr(at + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return "option `" + display_name(*option) + "` needs an argument";
        }
        // Setting at to the end stops the group, since the value has consumed the rest of it.
        at = arg.size();
      }
      if (auto error = record(collected, *option, std::move(value))) return error;
    }
  }
  return std::nullopt;
}

// A decimal number without sign, or nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // A leading digit is required, which refuses empty text and signs; from_chars must then consume
  // every character without overflow. "007" gives 7, while "12ms" and any value above 2^64-1 give
  // nothing.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string unstable_only(std::string_view what) {
  return std::string(what) + " is experimental: enable it with `-Z unstable-options`";
}

std::optional<std::string> parse_threshold(std::string_view name, std::string_view text,
                                           TimeThreshold& threshold) {
  // Text without a comma leaves both parts empty and so fails. "50,100" gives warn 50 and critical
  // 100, but "100,50" and "1,2,3" fail, the latter because "2,3" is not a number.
  const auto comma = text.find(',');
  std::optional<std::uint64_t> warn;
  std::optional<std::uint64_t> critical;
  if (comma != std::string_view::npos) {
    warn = parse_number(text.substr(0, comma));
    critical = parse_number(text.substr(comma + 1));
  }
  // The cap keeps the cast to int64 milliseconds from wrapping negative.
  constexpr auto MAX_MILLIS = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!warn || !critical || *warn > *critical || *critical > MAX_MILLIS) {
    return std::string(name) + " is `" + std::string(text) +
           "`, should be `WARN,CRITICAL` in milliseconds with WARN not above CRITICAL";
  }
  threshold.warn = std::chrono::milliseconds(static_cast<std::int64_t>(*warn));
  threshold.critical = std::chrono::milliseconds(static_cast<std::int64_t>(*critical));
  return std::nullopt;
}

// Any value other than exactly "0" counts as on, including an empty value and "00".
bool switched_on(const Environment& env, std::string_view name) {
  const auto value = env.get(name);
  return value.has_value() && *value != "0";
}

// Interprets the collected options and then the environment; the first problem found.
std::optional<std::string> resolve(const Collected& c, const Environment& env, Options& o,
                                   std::vector<std::string>& warnings) {
  // -Z must be resolved first, because the json and junit formats and the gated options below test
  // o.unstable.
  for (const std::string& feature : c.all(Id::Unstable)) {
    if (feature != "unstable-options") {
      return "unknown -Z option `" + feature + "`: the only one is `unstable-options`";
    }
    o.unstable = true;
  }

  o.filters = c.free;
  o.skip = c.all(Id::Skip);
  o.exact = c.has(Id::Exact);
  o.list = c.has(Id::List);
  o.bench = c.has(Id::Bench);
  o.nocapture = c.has(Id::NoCapture);
  o.show_output = c.has(Id::ShowOutput);

  if (c.has(Id::Ignored) && c.has(Id::IncludeIgnored)) {
    return "the options --include-ignored and --ignored are mutually exclusive";
  }
  if (c.has(Id::Ignored)) o.run_ignored = RunIgnored::Only;
  if (c.has(Id::IncludeIgnored)) o.run_ignored = RunIgnored::Yes;

  // The upper bound can only fail where size_t is narrower than 64 bits.
  if (auto threads = c.one(Id::TestThreads)) {
    const auto count = parse_number(*threads);
    if (!count || *count > std::numeric_limits<std::size_t>::max()) {
      return "argument for --test-threads must be a number > 0, got `" + *threads + "`";
    }
    if (*count == 0) return "argument for --test-threads must not be 0";
    o.test_threads = static_cast<std::size_t>(*count);
  }

  if (auto color = c.one(Id::Color)) {
    if (*color == "auto") {
      o.color = ColorChoice::Auto;
    } else if (*color == "always") {
      o.color = ColorChoice::Always;
    } else if (*color == "never") {
      o.color = ColorChoice::Never;
    } else {
      return "argument for --color must be auto, always or never, got `" + *color + "`";
    }
  }

  // The format is applied after quiet whatever the command-line order, so "-q --format pretty"
  // gives Pretty.
  if (c.has(Id::Quiet)) o.format = OutputFormat::Terse;
  if (auto format = c.one(Id::Format)) {
    if (*format == "pretty") {
      o.format = OutputFormat::Pretty;
    } else if (*format == "terse") {
      o.format = OutputFormat::Terse;
    } else if (*format == "json" || *format == "junit") {
      if (!o.unstable) return unstable_only("the `" + *format + "` format");
      o.format = *format == "json" ? OutputFormat::Json : OutputFormat::Junit;
    } else {
      return "argument for --format must be pretty, terse, json or junit, got `" + *format + "`";
    }
  }

  const std::array<std::pair<Id, std::string_view>, 5> gated = {{
      {Id::ReportTime, "--report-time"},
      {Id::EnsureTime, "--ensure-time"},
      {Id::Shuffle, "--shuffle"},
      {Id::ShuffleSeed, "--shuffle-seed"},
      {Id::FailFast, "--fail-fast"},
  }};
  for (const auto& [id, name] : gated) {
    if (c.has(id) && !o.unstable) return unstable_only(std::string("`") + std::string(name) + "`");
  }
  o.ensure_time = c.has(Id::EnsureTime);
  // --ensure-time implies report time, which also makes the threshold variables below be read.
  o.report_time = c.has(Id::ReportTime) || o.ensure_time;
  o.fail_fast = c.has(Id::FailFast);
  o.shuffle = c.has(Id::Shuffle);
  if (auto seed = c.one(Id::ShuffleSeed)) {
    const auto value = parse_number(*seed);
    if (!value) return "argument for --shuffle-seed must be a number, got `" + *seed + "`";
    o.shuffle_seed = *value;
    // A seed implies shuffling, even without --shuffle.
    o.shuffle = true;
  }

  if (auto logfile = c.one(Id::Logfile)) {
    o.logfile = *logfile;
    // This warning survives only if no later problem is found, because parse_command_line clears
    // warnings on error.
    warnings.emplace_back("`--logfile` is deprecated and will be removed in a later version");
  }

  // The environment, for what the command line left open.
  if (!o.test_threads) {
    // The variable is read only when --test-threads set nothing, so the command line wins.
    if (auto threads = env.get(ENV_THREADS)) {
      const auto count = parse_number(*threads);
      if (!count || *count == 0 || *count > std::numeric_limits<std::size_t>::max()) {
        return std::string(ENV_THREADS) + " is `" + std::string(*threads) +
               "`, should be a positive integer";
      }
      o.test_threads = static_cast<std::size_t>(*count);
    }
  }
  // The environment can only switch capture off; it cannot undo --nocapture.
  if (!o.nocapture) o.nocapture = switched_on(env, ENV_NOCAPTURE);
  // The stack size and the backtrace style come only from the environment, as no option sets them.
  if (auto size = env.get(ENV_STACK_SIZE)) {
    const auto bytes = parse_number(*size);
    if (!bytes || *bytes == 0 || *bytes > std::numeric_limits<std::size_t>::max()) {
      return std::string(ENV_STACK_SIZE) + " is `" + std::string(*size) +
             "`, should be a positive number of bytes";
    }
    o.stack_size = static_cast<std::size_t>(*bytes);
  }
  if (auto style = env.get(ENV_BACKTRACE)) {
    if (*style == "off") {
      o.backtrace = BacktraceStyle::Off;
    } else if (*style == "short") {
      o.backtrace = BacktraceStyle::Short;
    } else if (*style == "full") {
      o.backtrace = BacktraceStyle::Full;
    } else {
      return std::string(ENV_BACKTRACE) + " is `" + std::string(*style) +
             "`, should be off, short or full";
    }
  }
  // Without report time the threshold variables are not read at all, so a malformed one goes
  // unnoticed.
  if (o.report_time) {
    const std::array<std::pair<std::string_view, TimeThreshold*>, 3> thresholds = {{
        {ENV_TIME_UNIT, &o.time_thresholds.unit},
        {ENV_TIME_INTEGRATION, &o.time_thresholds.integration},
        {ENV_TIME_DOC_EXAMPLE, &o.time_thresholds.doc_example},
    }};
    for (const auto& [name, threshold] : thresholds) {
      if (auto text = env.get(name)) {
        if (auto error = parse_threshold(name, *text, *threshold)) return error;
      }
    }
  }
  // Shuffling is experimental from the environment too.
  if (o.unstable) {
    // Without -Z these variables are ignored silently, unlike the command-line shuffle options,
    // which are refused.
    if (!o.shuffle) o.shuffle = switched_on(env, ENV_SHUFFLE);
    // A command-line seed wins over the environment one.
    if (!o.shuffle_seed) {
      if (auto seed = env.get(ENV_SHUFFLE_SEED)) {
        const auto value = parse_number(*seed);
        if (!value) {
          return std::string(ENV_SHUFFLE_SEED) + " is `" + std::string(*seed) +
                 "`, should be a number";
        }
        o.shuffle_seed = *value;
        o.shuffle = true;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Help beats any problem resolve would find: "--help --color bogus" gives Help. It does not beat a
// collect error: "--help --bogus" gives Error.
ParsedCommandLine parse_command_line(std::span<const std::string> args, const Environment& env) {
  ParsedCommandLine parsed;
  Collected collected;
  if (auto error = collect(args, collected)) {
    parsed.kind = ParsedCommandLine::Kind::Error;
    parsed.error = std::move(*error);
    return parsed;
  }
  if (collected.has(Id::Help)) {
    parsed.kind = ParsedCommandLine::Kind::Help;
    return parsed;
  }
  if (auto error = resolve(collected, env, parsed.options, parsed.warnings)) {
    parsed.kind = ParsedCommandLine::Kind::Error;
    parsed.error = std::move(*error);
    // On error only the message is meaningful, so earlier warnings are dropped.
    parsed.warnings.clear();
  }
  return parsed;
}

std::string usage(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text += R"( [OPTIONS] [FILTERS...]

Runs the scenarios whose names contain any of FILTERS (all of them when no filter is
given), each on a thread of its own, and reports the outcome.

Options:
        --include-ignored
                        Run ignored and not ignored scenarios
        --ignored       Run only ignored scenarios
        --bench         Benchmark mode: plain scenarios are reported as ignored
        --list          List the selected scenarios instead of running them
        --logfile PATH  Write the outcomes to PATH (deprecated)
        --nocapture     Let scenarios print directly instead of capturing their output
        --test-threads N
                        Run at most N scenarios at once (N > 0)
        --skip FILTER   Leave out scenarios whose names contain FILTER (repeatable)
    -q, --quiet         Terse output: one character per scenario (--format terse)
        --exact         Filters match whole names, not substrings
        --color auto|always|never
                        Colour the output: auto (on a terminal), always or never
        --format pretty|terse|json|junit
                        Output format; json and junit need -Z unstable-options
        --show-output   Show the captured output of passing scenarios too
    -Z unstable-options Enable the experimental options below
        --report-time   Show each scenario's run time (experimental)
        --ensure-time   Fail scenarios that run longer than their critical time
                        (experimental; implies --report-time)
        --shuffle       Run the scenarios in a random order (experimental)
        --shuffle-seed SEED
                        Shuffle with SEED, a number (experimental)
        --fail-fast     Start no scenario after the first failure (experimental)
    -h, --help          Show this help

Environment:
    ZARN_TEST_THREADS       thread count when --test-threads is not given
    ZARN_TEST_NOCAPTURE     any value but 0: as --nocapture
    ZARN_TEST_STACK_SIZE    stack size of each scenario thread in bytes (default 2 MiB)
    ZARN_TEST_TIME_UNIT, ZARN_TEST_TIME_INTEGRATION, ZARN_TEST_TIME_DOCTEST
                            time thresholds `WARN,CRITICAL` in milliseconds per kind
                            (defaults 50,100 for unit scenarios and 500,1000 otherwise)
    ZARN_TEST_SHUFFLE       any value but 0: as --shuffle (experimental)
    ZARN_TEST_SHUFFLE_SEED  as --shuffle-seed (experimental)
    ZARN_TEST_BACKTRACE     the stack shown with a failed check or an exception that
                            ends a scenario: off (the default), short (the scenario's
                            own frames, down to its run function) or full (every
                            frame of the thread, the runner's and the thread start's too)

Exit status: 0 when every selected scenario passed (and after --list or --help);
101 when a scenario failed, the command line was refused or the report could not be
written.
)";
  return text;
}

}  // namespace zarn_runner
