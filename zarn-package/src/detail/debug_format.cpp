/*
 * Renders values for the one-line debug forms: integers in decimal whatever the stream's flags,
 * and texts as escaped double-quoted literals. A `RecordWriter` writes the type name when built,
 * each `field` adds a separator and a value, and `finish` closes the braces, so it comes last.
 */
#include "detail/debug_format.hpp"

#include <array>
#include <charconv>

namespace zarn_package::detail {

namespace {

// Decimal through to_chars, so that a stream left in hex or with a fill width set by
// the caller cannot change a debug form.
void write_decimal(std::ostream& out, std::uint64_t value) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run
  // out of room.
  std::array<char, 20> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.write(digits.data(), result.ptr - digits.data());
}

void write_unicode_escape(std::ostream& out, unsigned char byte) {
  std::array<char, 2> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), byte, 16);
  out << "\\u{";
  out.write(digits.data(), result.ptr - digits.data());
  out << '}';
}

}  // namespace

void write_quoted(std::ostream& out, std::string_view text) {
  out << '"';
  for (const char c : text) {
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
      case '\t':
        out << "\\t";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\0':
        out << "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          write_unicode_escape(out, byte);
        } else {
          out << c;  // printable ASCII and every byte of a multi-byte UTF-8 character
        }
    }
  }
  out << '"';
}

RecordWriter::RecordWriter(std::ostream& out, std::string_view type_name) : out_(out) {
  out_ << type_name;
}

void RecordWriter::begin_field(std::string_view name) {
  out_ << (first_ ? " { " : ", ") << name << ": ";
  first_ = false;
}

// A record with no fields prints its type name alone, without braces.
void RecordWriter::finish() {
  if (!first_) out_ << " }";
}

// Through operator<< a uint8_t would print as a character; write_decimal prints its number.
void write_value(std::ostream& out, std::uint8_t value) { write_decimal(out, value); }
void write_value(std::ostream& out, std::uint16_t value) { write_decimal(out, value); }
void write_value(std::ostream& out, std::uint32_t value) { write_decimal(out, value); }
void write_value(std::ostream& out, std::uint64_t value) { write_decimal(out, value); }
void write_value(std::ostream& out, std::string_view text) { write_quoted(out, text); }
void write_value(std::ostream& out, const std::string& text) { write_quoted(out, text); }

}  // namespace zarn_package::detail
