/*
 * Renders the package's error types as text. Each error struct is written as one record through
 * detail::RecordWriter with its fields by name, and each enum prints the name of its enumerant.
 * PackageError prints its kind wrapped around the printed form of the error it holds, as `Io(...)`
 * or `Capnp(...)`.
 */
#include "zarn_package/error.hpp"

#include "detail/debug_format.hpp"

namespace zarn_package {

std::ostream& operator<<(std::ostream& out, CapnpErrorKind kind) {
  switch (kind) {
    case CapnpErrorKind::Failed:
      return out << "Failed";
    case CapnpErrorKind::Overloaded:
      return out << "Overloaded";
    case CapnpErrorKind::Disconnected:
      return out << "Disconnected";
    case CapnpErrorKind::Unimplemented:
      return out << "Unimplemented";
  }
  // A value outside the named enumerants, which a cast can produce, falls out of the switch and
  // prints with its number, as `CapnpErrorKind(7)`, so printing never loses the value.
  return out << "CapnpErrorKind(" << static_cast<unsigned>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const CapnpError& error) {
  detail::RecordWriter(out, "CapnpError")
      .field("kind", error.kind)
      .field("description", error.description)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other:
      return out << "Other";
    case IoErrorKind::Interrupted:
      return out << "Interrupted";
    case IoErrorKind::UnexpectedEof:
      return out << "UnexpectedEof";
  }
  // The same fallback as for CapnpErrorKind: an unnamed kind prints as `IoErrorKind(n)`.
  return out << "IoErrorKind(" << static_cast<unsigned>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const IoError& error) {
  detail::RecordWriter(out, "IoError")
      .field("kind", error.kind)
      .field("message", error.message)
      .finish();
  return out;
}

namespace {

// An optional prints as `Some(value)` or `None`.
struct OptionalLength {
  // Holds a reference, so an OptionalLength must not outlive the Utf8Error whose error_len it
  // wraps; it lives only for the one field call in the Utf8Error printer.
  const std::optional<std::uint8_t>& value;
};

std::ostream& operator<<(std::ostream& out, const OptionalLength& length) {
  if (!length.value) return out << "None";
  out << "Some(";
  detail::write_value(out, *length.value);
  return out << ')';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Utf8Error& error) {
  // valid_up_to is printed as a 64-bit integer whatever its declared type.
  detail::RecordWriter(out, "Utf8Error")
      .field("valid_up_to", static_cast<std::uint64_t>(error.valid_up_to))
      .field("error_len", OptionalLength{error.error_len})
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const NotInSchema& error) {
  out << "NotInSchema(";
  detail::write_value(out, error.value);
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const PackageError& error) {
  switch (error.kind()) {
    case PackageError::Kind::Capnp:
      return out << "Capnp(" << error.capnp() << ')';
    case PackageError::Kind::Io:
      return out << "Io(" << error.io() << ')';
    case PackageError::Kind::Utf8:
      return out << "Utf8(" << error.utf8() << ')';
    case PackageError::Kind::SchemaEnum:
      return out << "SchemaEnum(" << error.schema_enum() << ')';
    case PackageError::Kind::Invalid:
      out << "Invalid(";
      // Unlike the other kinds, which print a record or a value, the invalid message is plain text
      // and is written quoted.
      detail::write_quoted(out, error.invalid_message());
      return out << ')';
  }
  // Reached only for a kind outside the listed ones, which then prints nothing.
  return out;
}

}  // namespace zarn_package
