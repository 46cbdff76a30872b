#include "runner/assertions.hpp"

#include <cstdio>

namespace zarn_runner::detail {

void write_quoted(std::ostream& out, std::string_view text) {
  out << '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      case '\0':
        out << "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out << escaped;
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

}  // namespace zarn_runner::detail
