// A failed check and how it is reported on the thread that raised it.
#pragma once

#include <string>
#include <string_view>

#include "runner/source_location.hpp"

namespace zarn_runner {

// Raised by a failing check on a scenario's thread and caught by the runner there. It
// deliberately does not derive from std::exception: code that handles those must not
// swallow a failed check.
class Failure {
 public:
  Failure(std::string message, SourceLocation where)
      : message_(std::move(message)), where_(where) {}

  const std::string& message() const { return message_; }
  const SourceLocation& where() const { return where_; }

 private:
  std::string message_;
  SourceLocation where_;
};

// Ends the current scenario as failed with `message`, reported at `where`.
[[noreturn]] void fail(std::string message, SourceLocation where = SourceLocation::call_to("fail"));

// A failure caught by the runner: the message that decides the outcome, and the text
// printed on the failing thread ("thread 'NAME' panicked at FILE:LINE:COLUMN:\nMESSAGE\n").
struct CaughtFailure {
  std::string message;
  std::string report;
  const void* thrown = nullptr;  // the exception object, when its type is known
};

// Describes the exception being handled; call it only inside a catch block. A `Failure`
// reports its message and position, a std::exception its what(), anything else a fixed
// text.
CaughtFailure describe_caught_failure(std::string_view thread_name);

}  // namespace zarn_runner
