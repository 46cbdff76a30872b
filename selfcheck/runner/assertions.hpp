// Checks for scenario code. A failing check raises `Failure` at the caller's position.
#pragma once

#include <concepts>
#include <cstdint>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "runner/failure.hpp"
#include "runner/source_location.hpp"

namespace zarn_runner {

namespace detail {

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

void write_quoted(std::ostream& out, std::string_view text);

}  // namespace detail

// Writes the debug form of `value`: integers in decimal (bytes too), texts as quoted
// literals, ranges as "[a, b]", and everything else through its own operator<<.
template <class T>
void write_debug(std::ostream& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out << static_cast<long long>(value);
  } else if constexpr (std::is_integral_v<T>) {
    out << static_cast<unsigned long long>(value);
  } else if constexpr (detail::TextLike<T>) {
    detail::write_quoted(out, std::string_view(value));
  } else if constexpr (detail::Streamable<T>) {
    out << value;
  } else if constexpr (std::ranges::range<const T>) {
    out << '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out << ", ";
      first = false;
      write_debug(out, element);
    }
    out << ']';
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

template <class T>
std::string debug_form(const T& value) {
  std::ostringstream out;
  write_debug(out, value);
  return out.str();
}

// Fails with "assertion failed: " and `expression` unless `condition` holds.
inline void check(bool condition, std::string_view expression,
                  SourceLocation where = SourceLocation::call_to("check")) {
  if (!condition) fail("assertion failed: " + std::string(expression), where);
}

// Fails unless `left == right`, showing both debug forms.
template <class L, class R>
void check_eq(const L& left, const R& right,
              SourceLocation where = SourceLocation::call_to("check_eq")) {
  if (left == right) return;
  fail("assertion `left == right` failed\n  left: " + debug_form(left) +
           "\n right: " + debug_form(right),
       where);
}

}  // namespace zarn_runner
