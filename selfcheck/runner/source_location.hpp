// Where a check sits in the source, for failure reports.
#pragma once

#include <cstdint>
#include <string_view>

#ifndef __clang__
#include <source_location>
#endif

namespace zarn_runner {

// A file, line and column (from 1, in bytes) of the source.
class SourceLocation {
 public:
  // Used as the default argument of a function called `callee`: the position of the call
  // that the argument is evaluated for, at the call's first character. Both compilers
  // know the call's line, but g++ gives its opening parenthesis as the column (clang the
  // first character), so with g++ the column moves back by the callee's name; a call
  // through a qualified name then starts at the name's last part.
#ifdef __clang__
  static constexpr SourceLocation call_to(
      std::string_view callee, const char* file = __builtin_FILE(),
      std::uint_least32_t line = __builtin_LINE(),
      std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    (void)callee;
    return SourceLocation(file, line, column);
  }
#else
  static constexpr SourceLocation call_to(
      std::string_view callee, std::source_location at = std::source_location::current()) noexcept {
    std::uint_least32_t column = at.column();
    if (column > callee.size()) column -= static_cast<std::uint_least32_t>(callee.size());
    return SourceLocation(at.file_name(), at.line(), column);
  }
#endif

  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  constexpr SourceLocation(const char* file, std::uint_least32_t line,
                           std::uint_least32_t column) noexcept
      : file_(file), line_(line), column_(column) {}

  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};

}  // namespace zarn_runner
