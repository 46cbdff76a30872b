// The human-readable formats: pretty (a line per scenario) and terse (a character each).
#include <algorithm>

#include "runner/report.hpp"
#include "runner/report_formats.hpp"

namespace zarn_runner {

namespace {

// ANSI colour sequences, used only through paint when colour is on.
constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view YELLOW = "\x1b[33m";
constexpr std::string_view RESET = "\x1b[0m";

// Terse mode ends a line of characters after this many, with a progress count.
constexpr std::size_t TERSE_COLUMNS = 88;

// Shared base of pretty and terse: the run header, the long-running notice and the summary are the
// same, and only the per-result output differs.
class TextFormatter : public Formatter {
 public:
  TextFormatter(Console& console, ReportSettings settings) : out_(console), settings_(settings) {}

  void run_start(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
    // Kept for the terse format's progress count.
    total_ = count;
    // For example, "running 1 test" or "running 12 tests (shuffle seed: 7)".
    std::string text = "\nrunning " + std::to_string(count) + (count == 1 ? " test" : " tests");
    if (shuffle_seed) text += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
    out_.write(text + "\n");
  }

  void long_running(const ScenarioDescriptor& descriptor) override {
    out_.write("test " + std::string(descriptor.name) + " has been running for over " +
               std::to_string(LONG_RUNNING_SECONDS) + " seconds\n");
  }

  void run_finish(const RunSummary& summary) override {
    // With --show-output the passed scenarios' section comes first, and the failure sections
    // follow.
    if (settings_.show_output) write_outputs("successes", summary.successes);
    // Failure sections appear only on a failed run, ordinary failures before time-limit ones.
    if (!summary.success()) {
      if (!summary.failures.empty()) write_outputs("failures", summary.failures);
      if (!summary.time_failures.empty()) {
        write_outputs("failures (time limit exceeded)", summary.time_failures);
      }
    }
    std::string text = "\ntest result: ";
    text += summary.success() ? paint("ok", GREEN) : paint("FAILED", RED);
    // For example, "ok. 3 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; finished in
    // 0.25s".
    text += ". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
            " failed; " + std::to_string(summary.ignored) + " ignored; " +
            std::to_string(summary.measured) + " measured; " +
            std::to_string(summary.filtered_out) + " filtered out; finished in " +
            format_seconds(summary.elapsed, 2) + "s\n\n";
    out_.write(text);
  }

 protected:
  // With colour off the text is returned bare, so no escape sequences reach the output.
  std::string paint(std::string_view text, std::string_view color) const {
    if (!settings_.color) return std::string(text);
    return std::string(color) + std::string(text) + std::string(RESET);
  }

  std::string status_word(const ScenarioReport& report) const {
    switch (report.outcome.kind) {
      case Outcome::Kind::Passed:
        return paint("ok", GREEN);
      case Outcome::Kind::Failed:
        return paint("FAILED", RED);
      case Outcome::Kind::TimeLimitExceeded:
        return paint("FAILED (time limit exceeded)", RED);
      case Outcome::Kind::Ignored: {
        std::string text = paint("ignored", YELLOW);
        // An ignore reason follows the word, e.g. "ignored, slow".
        if (report.descriptor->ignore_reason)
          text += ", " + std::string(*report.descriptor->ignore_reason);
        return text;
      }
    }
    return {};
  }

  // Empty unless --report-time is set, and empty for ignored scenarios. For example, 0.1234 s
  // gives " <0.123s>", yellow for Warn and red for Critical.
  std::string time_suffix(const ScenarioReport& report) const {
    if (!settings_.report_time || report.outcome.kind == Outcome::Kind::Ignored) return {};
    const std::string text = "<" + format_seconds(report.duration, 3) + "s>";
    switch (report.time_class) {
      case TimeClass::Warn:
        return " " + paint(text, YELLOW);
      case TimeClass::Critical:
        return " " + paint(text, RED);
      case TimeClass::Normal:
        break;
    }
    return " " + text;
  }

  Console& out_;
  ReportSettings settings_;
  // The count announced in run_start.
  std::size_t total_ = 0;

 private:
  // A section of captured outputs (of the scenarios that have any) and then the names of
  // all, as "failures:" or "successes:".
  void write_outputs(std::string_view title, const std::vector<ScenarioReport>& reports) {
    std::string outputs;
    std::vector<std::string> names;
    for (const ScenarioReport& report : reports) {
      std::string shown = report.output;
      // The note comes after the captured output: output "x\n" with note "n" shows "x\nnote: n\n".
      if (!report.outcome.note.empty()) shown += "note: " + report.outcome.note + "\n";
      names.emplace_back(report.descriptor->name);
      // A scenario with neither output nor note gets no block but still appears in the name list.
      if (!shown.empty()) {
        outputs += "---- " + std::string(report.descriptor->name) + " stdout ----\n";
        outputs += shown;
        outputs += '\n';
      }
    }
    // Only the name list is sorted; the output blocks keep the order of the reports.
    std::sort(names.begin(), names.end());
    std::string text = "\n" + std::string(title) + ":\n";
    if (!outputs.empty()) text += "\n" + outputs;
    // The title is written twice, once above the output blocks and once above the sorted names.
    text += "\n" + std::string(title) + ":\n";
    for (const std::string& name : names) text += "    " + name + "\n";
    out_.write(text);
  }
};

// One line per result, e.g. "test a::b ... ok <0.010s>".
class PrettyFormatter final : public TextFormatter {
 public:
  using TextFormatter::TextFormatter;

  void result(const ScenarioReport& report) override {
    out_.write("test " + std::string(report.descriptor->name) + " ... " + status_word(report) +
               time_suffix(report) + "\n");
  }
};

class TerseFormatter final : public TextFormatter {
 public:
  using TextFormatter::TextFormatter;

  // Terse results are written without newlines, so a notice written mid-line would be joined to
  // the characters.
  void long_running(const ScenarioDescriptor& descriptor) override {
    // Keep the notice on a line of its own.
    if (column_ != 0) out_.write("\n");
    column_ = 0;
    TextFormatter::long_running(descriptor);
  }

  // One character per result: "." for a pass, "F" for both failure kinds, "i" for ignored.
  void result(const ScenarioReport& report) override {
    std::string text;
    switch (report.outcome.kind) {
      case Outcome::Kind::Passed:
        text = paint(".", GREEN);
        break;
      case Outcome::Kind::Failed:
      case Outcome::Kind::TimeLimitExceeded:
        text = paint("F", RED);
        break;
      case Outcome::Kind::Ignored:
        text = paint("i", YELLOW);
        break;
    }
    ++done_;
    // Every 88 characters the line ends with a progress count, e.g. " 88/200"; a shorter last line
    // gets no count.
    if (++column_ == TERSE_COLUMNS) {
      text += " " + std::to_string(done_) + "/" + std::to_string(total_) + "\n";
      column_ = 0;
    }
    out_.write(text);
  }

 private:
  std::size_t column_ = 0;
  std::size_t done_ = 0;
};

}  // namespace

// Terse chooses the one-character-per-result formatter; otherwise pretty.
std::unique_ptr<Formatter> make_text_formatter(bool terse, Console& console,
                                               ReportSettings settings) {
  if (terse) return std::make_unique<TerseFormatter>(console, settings);
  return std::make_unique<PrettyFormatter>(console, settings);
}

}  // namespace zarn_runner
