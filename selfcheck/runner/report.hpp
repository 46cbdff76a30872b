// The runner's report: progress, results and the summary, in the chosen format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runner/console.hpp"
#include "runner/descriptor.hpp"
#include "runner/options.hpp"
#include "runner/outcome.hpp"
#include "runner/selection.hpp"

namespace zarn_runner {

inline constexpr int LONG_RUNNING_SECONDS = 60;

// How a run time compares with its scenario kind's thresholds.
enum class TimeClass : std::uint8_t { Normal, Warn, Critical };

struct ScenarioReport {
  const ScenarioDescriptor* descriptor = nullptr;
  Outcome outcome;
  std::string output;  // captured output
  std::chrono::duration<double> duration{};
  TimeClass time_class = TimeClass::Normal;
};

struct RunSummary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  std::vector<ScenarioReport> failures;       // failed by their outcome
  std::vector<ScenarioReport> time_failures;  // failed by --ensure-time
  std::vector<ScenarioReport> successes;      // passed, kept for --show-output
  std::chrono::duration<double> elapsed{};

  bool success() const { return failed == 0; }
};

struct ReportSettings {
  bool color = false;
  bool report_time = false;
  bool show_output = false;
};

// Writes one run's report. Every write goes through the console, which keeps the
// first failing write; the caller checks it.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void run_start(std::size_t count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual void long_running(const ScenarioDescriptor& descriptor) = 0;
  virtual void result(const ScenarioReport& report) = 0;
  virtual void run_finish(const RunSummary& summary) = 0;
};

std::unique_ptr<Formatter> make_formatter(OutputFormat format, Console& console,
                                          ReportSettings settings);

// The listing of the selected scenarios (--list).
void write_listing(Console& console, OutputFormat format,
                   std::span<const SelectedScenario> scenarios);

// Text helpers shared by the formats.
std::string json_string(std::string_view text);
std::string xml_escape(std::string_view text);
std::string format_seconds(std::chrono::duration<double> duration, int decimals);

}  // namespace zarn_runner
