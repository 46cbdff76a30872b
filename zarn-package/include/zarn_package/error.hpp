// The one error type of the library and the result type that carries it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace zarn_package {

// Kind of a message-layer failure, as the message layer classifies it.
enum class CapnpErrorKind : std::uint8_t { Failed, Overloaded, Disconnected, Unimplemented };

// A failure of the Cap'n Proto message layer (parsing, a field read, a failing sink).
struct CapnpError {
  CapnpErrorKind kind = CapnpErrorKind::Failed;
  std::string description;
  friend bool operator==(const CapnpError&, const CapnpError&) = default;
};

// Kind of an I/O failure; zstd failures are always `Other`.
enum class IoErrorKind : std::uint8_t { Other, Interrupted, UnexpectedEof };

// An I/O failure; for zstd the message is the library's error name.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// A text that is not valid UTF-8: the length of its valid prefix, and the length of
// the invalid sequence found there (absent when the text ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// An enumerant number that the schema does not define.
struct NotInSchema {
  std::uint16_t value = 0;
  friend bool operator==(const NotInSchema&, const NotInSchema&) = default;
};

// Every failure of the package and profile code. The first four variants are made only
// by the implicit conversions from the library errors above; `Invalid` carries the
// message of a broken package or report rule.
class PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  PackageError(CapnpError error) : payload_(std::move(error)) {}   // NOLINT: implicit by design
  PackageError(IoError error) : payload_(std::move(error)) {}      // NOLINT
  PackageError(Utf8Error error) : payload_(std::move(error)) {}    // NOLINT
  PackageError(NotInSchema error) : payload_(std::move(error)) {}  // NOLINT

  // `PackageError::Invalid` with the given message.
  static PackageError invalid(std::string message) {
    return PackageError(InvalidTag{}, std::move(message));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is_capnp() const { return kind() == Kind::Capnp; }
  bool is_io() const { return kind() == Kind::Io; }
  bool is_utf8() const { return kind() == Kind::Utf8; }
  bool is_schema_enum() const { return kind() == Kind::SchemaEnum; }
  bool is_invalid() const { return kind() == Kind::Invalid; }

  // Payload accessors; each requires the matching kind and throws
  // std::bad_variant_access for another (where `Result`'s value() and error() abort).
  const CapnpError& capnp() const { return std::get<CapnpError>(payload_); }
  const IoError& io() const { return std::get<IoError>(payload_); }
  const Utf8Error& utf8() const { return std::get<Utf8Error>(payload_); }
  const NotInSchema& schema_enum() const { return std::get<NotInSchema>(payload_); }
  const std::string& invalid_message() const { return std::get<Invalid>(payload_).message; }

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  struct InvalidTag {};
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  PackageError(InvalidTag, std::string message) : payload_(Invalid{std::move(message)}) {}

  std::variant<CapnpError, IoError, Utf8Error, NotInSchema, Invalid> payload_;
};

// Debug forms: `Invalid("application has no tiles")`, `SchemaEnum(NotInSchema(2))`, ...
std::ostream& operator<<(std::ostream& out, CapnpErrorKind kind);
std::ostream& operator<<(std::ostream& out, const CapnpError& error);
std::ostream& operator<<(std::ostream& out, IoErrorKind kind);
std::ostream& operator<<(std::ostream& out, const IoError& error);
std::ostream& operator<<(std::ostream& out, const Utf8Error& error);
std::ostream& operator<<(std::ostream& out, const NotInSchema& error);
std::ostream& operator<<(std::ostream& out, const PackageError& error);

namespace detail {
[[noreturn]] inline void bad_result_access(const char* what) {
  std::fprintf(stderr, "zarn_package: %s\n", what);
  std::abort();
}
}  // namespace detail

// Either a value or a `PackageError`, shaped like std::expected<T, PackageError>.
// Reaching for the value of an error (or the error of a value) is a programming
// error and aborts.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}             // NOLINT
  Result(PackageError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& operator*() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked_value(); }

  const PackageError& error() const& {
    if (has_value()) detail::bad_result_access("error() called on a result that holds a value");
    return std::get<1>(state_);
  }
  PackageError&& error() && {
    if (has_value()) detail::bad_result_access("error() called on a result that holds a value");
    return std::move(std::get<1>(state_));
  }

 private:
  T& checked_value() {
    if (!has_value()) detail::bad_result_access("value() called on a result that holds an error");
    return std::get<0>(state_);
  }
  std::variant<T, PackageError> state_;
};

// Success or a `PackageError`.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(PackageError error) : error_(std::move(error)) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) detail::bad_result_access("value() called on a result that holds an error");
  }
  void operator*() const { value(); }

  const PackageError& error() const& {
    if (has_value()) detail::bad_result_access("error() called on a result that holds a value");
    return *error_;
  }
  PackageError&& error() && {
    if (has_value()) detail::bad_result_access("error() called on a result that holds a value");
    return std::move(*error_);
  }

 private:
  std::optional<PackageError> error_;
};

}  // namespace zarn_package
