// Machine-readable report: one JSON object per line.
#include "runner/report.hpp"
#include "runner/report_formats.hpp"

namespace zarn_runner {

namespace {

// Writes each event as one JSON object and a newline straight to the console, holding no state
// between calls.
class JsonFormatter final : public Formatter {
 public:
  JsonFormatter(Console& console, ReportSettings settings) : out_(console), settings_(settings) {}

  void run_start(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
    std::string line =
        R"({ "type": "suite", "event": "started", "test_count": )" + std::to_string(count);
    // The seed field is present only when a seed is given.
    if (shuffle_seed) line += R"(, "shuffle_seed": )" + std::to_string(*shuffle_seed);
    out_.write(line + " }\n");
  }

  // A scenario past the long-running notice is reported as event "timeout".
  void long_running(const ScenarioDescriptor& descriptor) override {
    out_.write(R"({ "type": "test", "event": "timeout", "name": )" + json_string(descriptor.name) +
               " }\n");
  }

  void result(const ScenarioReport& report) override {
    const std::string name = json_string(report.descriptor->name);
    std::string line = R"({ "type": "test", "name": )" + name + R"(, "event": )";
    // Output is attached always to failures, to passes only with --show-output, and never to
    // ignored scenarios.
    bool show_output = false;
    switch (report.outcome.kind) {
      case Outcome::Kind::Passed:
        line += R"("ok")";
        show_output = settings_.show_output;
        break;
      case Outcome::Kind::Failed:
        line += R"("failed")";
        show_output = true;
        if (!report.outcome.note.empty())
          line += R"(, "message": )" + json_string(report.outcome.note);
        break;
      case Outcome::Kind::TimeLimitExceeded:
        // A time-limit failure reads as event "failed" with a reason field and no message.
        line += R"("failed", "reason": "time limit exceeded")";
        show_output = true;
        break;
      case Outcome::Kind::Ignored:
        line += R"("ignored")";
        if (report.descriptor->ignore_reason) {
          line += R"(, "message": )" + json_string(*report.descriptor->ignore_reason);
        }
        break;
    }
    // Ignored scenarios carry no exec_time, matching the text formats.
    if (settings_.report_time && report.outcome.kind != Outcome::Kind::Ignored) {
      line += R"(, "exec_time": )" + format_seconds(report.duration, 6);
    }
    if (show_output && !report.output.empty())
      line += R"(, "stdout": )" + json_string(report.output);
    // The started event is written only now, immediately before the result and in the same write,
    // so both lines appear once the scenario has finished.
    out_.write(R"({ "type": "test", "event": "started", "name": )" + name + " }\n" + line + " }\n");
  }

  // The suite event is "ok" only when no scenario failed; its exec_time is the elapsed time of the
  // whole run.
  void run_finish(const RunSummary& summary) override {
    out_.write(R"({ "type": "suite", "event": )" +
               std::string(summary.success() ? R"("ok")" : R"("failed")") + R"(, "passed": )" +
               std::to_string(summary.passed) + R"(, "failed": )" + std::to_string(summary.failed) +
               R"(, "ignored": )" + std::to_string(summary.ignored) + R"(, "measured": )" +
               std::to_string(summary.measured) + R"(, "filtered_out": )" +
               std::to_string(summary.filtered_out) + R"(, "exec_time": )" +
               format_seconds(summary.elapsed, 6) + " }\n");
  }

 private:
  Console& out_;
  ReportSettings settings_;
};

}  // namespace

std::unique_ptr<Formatter> make_json_formatter(Console& console, ReportSettings settings) {
  return std::make_unique<JsonFormatter>(console, settings);
}

}  // namespace zarn_runner
