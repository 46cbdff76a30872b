// Checked writes of the runner's own output.
#pragma once

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zarn_runner {

// An error reported by the OS, by its errno value.
struct OsError {
  int code = 0;
  friend bool operator==(const OsError&, const OsError&) = default;
};

// Debug form: Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }.
std::ostream& operator<<(std::ostream& out, const OsError& error);

// Writes to a stdio stream, flushing after every write so that progress shows at once
// and a failing write is seen where it happens. The first failure is kept; every
// write after it is skipped.
class Console {
 public:
  explicit Console(std::FILE* stream) : stream_(stream) {}

  void write(std::string_view text);
  bool failed() const { return error_.has_value(); }
  const std::optional<OsError>& error() const { return error_; }
  bool is_terminal() const;

 private:
  std::FILE* stream_;
  std::optional<OsError> error_;
};

}  // namespace zarn_runner
