// The formatters behind `make_formatter`, one per file.
#pragma once

#include <memory>

#include "runner/report.hpp"

namespace zarn_runner {

std::unique_ptr<Formatter> make_text_formatter(bool terse, Console& console,
                                               ReportSettings settings);
std::unique_ptr<Formatter> make_json_formatter(Console& console, ReportSettings settings);
std::unique_ptr<Formatter> make_junit_formatter(Console& console, ReportSettings settings);

}  // namespace zarn_runner
