// JUnit XML report, written as one document when the run ends.
#include "runner/report.hpp"
#include "runner/report_formats.hpp"

namespace zarn_runner {

namespace {

// CDATA cannot hold "]]>": close the section before the '>' and open a new one.
std::string cdata(std::string_view text) {
  std::string result = "<![CDATA[";
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Comparing 3 characters near the end just compares the shorter tail, so positions past size
    // minus 3 never match.
    if (text.compare(at, 3, "]]>") == 0) {
      result += "]]]]><![CDATA[>";
      // Skips the remaining "]]" of the match, and the loop's ++at passes the '>'. For example,
      // "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>", which reads back as "a]]>b".
      at += 2;
    } else {
      result += text[at];
    }
  }
  return result + "]]>";
}

// Buffers every result and writes the whole document in run_finish, so nothing appears before the
// run ends; start and long-running events are dropped.
class JunitFormatter final : public Formatter {
 public:
  explicit JunitFormatter(Console& console) : out_(console) {}

  void run_start(std::size_t, std::optional<std::uint64_t>) override {}
  void long_running(const ScenarioDescriptor&) override {}
  // The report is stored by value, captured output included, until the document is built.
  void result(const ScenarioReport& report) override { reports_.push_back(report); }

  void run_finish(const RunSummary& summary) override {
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    // tests counts the buffered results, while failures and skipped come from the summary; errors
    // is always 0.
    xml += R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" failures=")" +
           std::to_string(summary.failed) + R"(" tests=")" + std::to_string(reports_.size()) +
           R"(" skipped=")" + std::to_string(summary.ignored) + R"(">)";
    for (const ScenarioReport& report : reports_) {
      // The module path becomes the class name, the last part the case name.
      const std::string_view name = report.descriptor->name;
      // For example, "a::b::c" gives classname "a::b" and name "c"; a name without "::" gets an
      // empty classname.
      const auto split = name.rfind("::");
      const std::string_view module = split == std::string_view::npos ? "" : name.substr(0, split);
      const std::string_view leaf = split == std::string_view::npos ? name : name.substr(split + 2);
      xml += R"(<testcase classname=")" + xml_escape(module) + R"(" name=")" + xml_escape(leaf) +
             R"(" time=")" + format_seconds(report.duration, 6) + R"(")";
      switch (report.outcome.kind) {
        case Outcome::Kind::Passed:
          xml += "/>";
          break;
        case Outcome::Kind::Ignored:
          xml += "><skipped/></testcase>";
          break;
        case Outcome::Kind::Failed:
        case Outcome::Kind::TimeLimitExceeded: {
          const bool timed = report.outcome.kind == Outcome::Kind::TimeLimitExceeded;
          std::string shown = report.output;
          // The note follows the captured output, the same text the text formats show for a
          // failure.
          if (!report.outcome.note.empty()) shown += "note: " + report.outcome.note + "\n";
          // The failure element is left empty; the details go only in system-out.
          xml += timed ? R"(><failure type="timeout"/>)" : R"(><failure type="assert"/>)";
          if (!shown.empty()) xml += "<system-out>" + cdata(shown) + "</system-out>";
          xml += "</testcase>";
          break;
        }
      }
    }
    // The suite-level output elements are written empty.
    xml += "<system-out/><system-err/></testsuite></testsuites>\n";
    out_.write(xml);
  }

 private:
  Console& out_;
  std::vector<ScenarioReport> reports_;
};

}  // namespace

std::unique_ptr<Formatter> make_junit_formatter(Console& console, ReportSettings) {
  return std::make_unique<JunitFormatter>(console);
}

}  // namespace zarn_runner
