// The static description of one scenario, as the runner receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarn_runner {

// Selects the default time thresholds of a scenario.
enum class ScenarioKind : std::uint8_t { Unit, Integration, DocExample, Other };

// When a run counts as passed.
struct ExpectedFailure {
  enum class Mode : std::uint8_t { None, Any, Containing };
  Mode mode = Mode::None;
  std::string_view text;  // for `Containing`: the failure message must contain it

  static constexpr ExpectedFailure none() { return {}; }
  static constexpr ExpectedFailure any() { return {Mode::Any, {}}; }
  static constexpr ExpectedFailure containing(std::string_view text) {
    return {Mode::Containing, text};
  }
};

// What a run function returns: success, or a failure with its message.
class RunResult {
 public:
  static RunResult success() { return RunResult(); }
  static RunResult failure(std::string message) {
    RunResult result;
    result.failed_ = true;
    result.message_ = std::move(message);
    return result;
  }

  bool passed() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  RunResult() = default;
  bool failed_ = false;
  std::string message_;
};

using RunFunction = RunResult (*)();

// One scenario. Static and read-only: the runner only reads it.
struct ScenarioDescriptor {
  std::string_view name;  // shown, sorted and filtered by
  bool ignored = false;
  std::optional<std::string_view> ignore_reason;
  // The span of the scenario function's name in its source file, the file relative to
  // the root of the source tree.
  std::string_view source_file;
  std::uint64_t start_line = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_column = 0;
  ExpectedFailure expected_failure;
  bool compile_only = false;  // documentation examples only: never run
  bool no_run = false;        // documentation examples only: never run
  ScenarioKind kind = ScenarioKind::Unit;
  RunFunction run = nullptr;
};

}  // namespace zarn_runner
