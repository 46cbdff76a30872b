// Building blocks of the one-line debug forms shared by every record type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zarn_package::detail {

// A double-quoted literal with backslash escapes: \" \\ \n \t \r \0 and \u{..} for
// other control characters.
void write_quoted(std::ostream& out, std::string_view text);

// Writes "Name { a: 1, b: 2 }": `field` calls go between `RecordWriter` and `finish`.
class RecordWriter {
 public:
  RecordWriter(std::ostream& out, std::string_view type_name);
  template <class Value>
  RecordWriter& field(std::string_view name, const Value& value);
  void finish();

 private:
  void begin_field(std::string_view name);
  std::ostream& out_;
  bool first_ = true;
};

// Debug form of one value: integers in decimal, texts quoted, vectors bracketed,
// records through their operator<<.
void write_value(std::ostream& out, std::uint8_t value);
void write_value(std::ostream& out, std::uint16_t value);
void write_value(std::ostream& out, std::uint32_t value);
void write_value(std::ostream& out, std::uint64_t value);
void write_value(std::ostream& out, std::string_view text);
void write_value(std::ostream& out, const std::string& text);
template <class T>
void write_value(std::ostream& out, const T& value) {
  out << value;
}
template <class T>
void write_value(std::ostream& out, const std::vector<T>& values) {
  out << '[';
  bool first = true;
  for (const auto& value : values) {
    if (!first) out << ", ";
    first = false;
    write_value(out, value);
  }
  out << ']';
}

template <class T, std::size_t N>
void write_value(std::ostream& out, const std::array<T, N>& values) {
  out << '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out << ", ";
    write_value(out, values[i]);
  }
  out << ']';
}

template <class Value>
RecordWriter& RecordWriter::field(std::string_view name, const Value& value) {
  begin_field(name);
  write_value(out_, value);
  return *this;
}

}  // namespace zarn_package::detail
