// The runner's command line and settings, parsed and checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/backtrace.hpp"
#include "runner/descriptor.hpp"
#include "runner/environment.hpp"

namespace zarn_runner {

enum class RunIgnored : std::uint8_t { No, Yes, Only };
enum class ColorChoice : std::uint8_t { Auto, Always, Never };
enum class OutputFormat : std::uint8_t { Pretty, Terse, Json, Junit };

// Run times above `warn` are flagged in the report; above `critical` they are
// flagged more strongly and, with --ensure-time, fail the scenario.
struct TimeThreshold {
  std::chrono::milliseconds warn;
  std::chrono::milliseconds critical;
  friend bool operator==(const TimeThreshold&, const TimeThreshold&) = default;
};

struct TimeThresholds {
  TimeThreshold unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  TimeThreshold integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  TimeThreshold doc_example{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

  const TimeThreshold& for_kind(ScenarioKind kind) const;
  friend bool operator==(const TimeThresholds&, const TimeThresholds&) = default;
};

inline constexpr std::size_t DEFAULT_STACK_SIZE = std::size_t{2} << 20;

struct Options {
  std::vector<std::string> filters;  // positional: a scenario is selected when it matches any
  std::vector<std::string> skip;     // a scenario matching any is left out
  bool exact = false;                // filters match whole names instead of substrings
  RunIgnored run_ignored = RunIgnored::No;
  bool list = false;
  bool bench = false;  // benchmark mode: plain scenarios are reported as ignored
  std::optional<std::size_t> test_threads;  // absent: as many as the processors available
  bool nocapture = false;
  bool show_output = false;
  ColorChoice color = ColorChoice::Auto;
  OutputFormat format = OutputFormat::Pretty;
  bool report_time = false;
  bool ensure_time = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool fail_fast = false;
  std::optional<std::string> logfile;
  bool unstable = false;  // -Z unstable-options
  std::size_t stack_size = DEFAULT_STACK_SIZE;
  TimeThresholds time_thresholds;
  BacktraceStyle backtrace = BacktraceStyle::Off;
};

struct ParsedCommandLine {
  enum class Kind : std::uint8_t { Run, Help, Error };
  Kind kind = Kind::Run;
  Options options;                    // for `Run`
  std::string error;                  // for `Error`: the message, without "error: "
  std::vector<std::string> warnings;  // to print on standard error, without "warning: "
};

// Parses the arguments after the program name, then the environment settings. The
// first problem found makes the result an `Error`; help wins over every check after
// the options themselves were recognised.
ParsedCommandLine parse_command_line(std::span<const std::string> args, const Environment& env);

// The help text for `program`.
std::string usage(std::string_view program);

}  // namespace zarn_runner
