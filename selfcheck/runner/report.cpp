/*
 * Picks the formatter for an output format, writes the --list listing, and supplies the escaping
 * and number formatting shared by the formatters. The JSON listing emits a discovery event, then
 * one discovered line per scenario, then a completed line with counts. The text listing names each
 * scenario and, except in terse format, adds a count line.
 */
#include "runner/report.hpp"

#include <cstdio>

#include "runner/report_formats.hpp"

namespace zarn_runner {

std::unique_ptr<Formatter> make_formatter(OutputFormat format, Console& console,
                                          ReportSettings settings) {
  switch (format) {
    case OutputFormat::Json:
      return make_json_formatter(console, settings);
    case OutputFormat::Junit:
      return make_junit_formatter(console, settings);
    case OutputFormat::Terse:
      return make_text_formatter(true, console, settings);
    case OutputFormat::Pretty:
      break;
  }
  // Pretty, and any value outside the enum, ends up with the full text formatter.
  return make_text_formatter(false, console, settings);
}

void write_listing(Console& console, OutputFormat format,
                   std::span<const SelectedScenario> scenarios) {
  if (format == OutputFormat::Json) {
    console.write("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
    std::size_t ignored = 0;
    for (const SelectedScenario& selected : scenarios) {
      const ScenarioDescriptor& d = *selected.descriptor;
      if (selected.ignored) ++ignored;
      console.write("{ \"type\": \"test\", \"event\": \"discovered\", \"name\": " +
                    json_string(d.name) + ", \"ignore\": " + (selected.ignored ? "true" : "false") +
                    ", \"ignore_message\": " + json_string(d.ignore_reason.value_or("")) +
                    ", \"source_path\": " + json_string(d.source_file) +
                    ", \"start_line\": " + std::to_string(d.start_line) +
                    ", \"start_col\": " + std::to_string(d.start_column) +
                    ", \"end_line\": " + std::to_string(d.end_line) +
                    ", \"end_col\": " + std::to_string(d.end_column) + " }\n");
    }
    // tests and total both count every listed scenario and benchmarks is always 0; ignored counts
    // only the entries the selection marked ignored.
    console.write("{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": " +
                  std::to_string(scenarios.size()) +
                  ", \"benchmarks\": 0, \"total\": " + std::to_string(scenarios.size()) +
                  ", \"ignored\": " + std::to_string(ignored) + " }\n");
    return;
  }
  std::string text;
  for (const SelectedScenario& selected : scenarios) {
    text += std::string(selected.descriptor->name) + ": test\n";
  }
  if (format != OutputFormat::Terse) {
    // The blank separator is written only after names, so an empty selection gives just "0 tests,
    // 0 benchmarks".
    if (!scenarios.empty()) text += "\n";
    const std::size_t count = scenarios.size();
    // For example, 1 gives "1 test, 0 benchmarks" and 3 gives "3 tests, 0 benchmarks".
    text += std::to_string(count) + (count == 1 ? " test" : " tests") + ", 0 benchmarks\n";
  }
  console.write(text);
}

// Quotes and escapes byte by byte; bytes of 0x80 and above pass unchanged, so UTF-8 text is kept
// as is.
std::string json_string(std::string_view text) {
  std::string result = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\b':
        result += "\\b";
        break;
      case '\f':
        result += "\\f";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          result += escaped;
        } else {
          result += c;
        }
    }
  }
  return result + "\"";
}

// Escapes all five XML special characters, so the result fits in element text and in a
// double-quoted attribute alike.
std::string xml_escape(std::string_view text) {
  std::string result;
  for (char c : text) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      case '\'':
        result += "&apos;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

// Fixed-point seconds, e.g. 1.5 s with 2 decimals gives "1.50" and with 6 gives "1.500000".
std::string format_seconds(std::chrono::duration<double> duration, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, duration.count());
  return text;
}

}  // namespace zarn_runner
