// The debug form of any library value as a string.
#pragma once

#include <sstream>
#include <string>

namespace zarn_package {

// The one-line debug form that `operator<<` prints for `value`.
template <class T>
std::string debug_string(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace zarn_package
