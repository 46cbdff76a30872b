// The one place where whatever is thrown inside an operation becomes its result, so
// that no exception leaves the library. The rule, the same for both readers and both
// writers:
//   - a failed allocation (std::bad_alloc, the message layer's own Overloaded failure of
//     its allocator, zstd's "Allocation error : not enough memory") is
//     `Capnp{Overloaded, OUT_OF_MEMORY}`: one cause, one outcome wherever it strikes;
//   - a failure of the caller's stream, of any type, is `Capnp` carrying its text: a
//     kj::Exception keeps its kind and description, a std::exception is Failed with its
//     what(), anything else is Failed with UNKNOWN_EXCEPTION;
//   - a kj::Exception of the message layer is `Capnp` with its kind and description;
//   - a std::exception of ours (Sha256Unavailable) is `Capnp{Failed, what()}`;
//   - the forced unwinding that ends a thread (pthread_exit, cancellation) is no failure:
//     it passes through every catch, and the thread ends.
// The caller's streams are wrapped in the adapters below, so that a failure of theirs is
// told apart from one of ours while it travels through the message layer.
#pragma once

#include <cxxabi.h>
#include <kj/exception.h>
#include <kj/io.h>

#include <cstddef>
#include <utility>

#include "zarn_package/error.hpp"

namespace zarn_package::detail {

// The description of every allocation failure. Short enough for the small-string
// buffer, so that reporting it needs no memory.
inline constexpr const char* OUT_OF_MEMORY = "out of memory";
// The description of a thrown value that carries no text of its own.
inline constexpr const char* UNKNOWN_EXCEPTION = "unknown exception";

// The message layer's error, kind and description unchanged.
CapnpError capnp_error(const kj::Exception& exception);

// `Capnp{Overloaded, OUT_OF_MEMORY}`.
PackageError out_of_memory();

// Maps an allocation failure reported as a result (zstd's) to `out_of_memory()`, and
// returns every other error unchanged.
PackageError settle(PackageError error);

// The result for the exception being handled; call only inside a catch block. Rethrows
// a forced unwinding.
PackageError current_exception_error();

// Runs `body` (which returns a Result) and turns whatever it throws into its error, by
// the rule above.
template <class Body>
auto guard_capnp(Body&& body) -> decltype(body()) {
  try {
    auto result = std::forward<Body>(body)();
    if (!result) return settle(std::move(result).error());
    return result;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return current_exception_error();
  }
}

// The caller's byte source. What it throws is converted by the rule above and carried
// through the message layer to the guard; std::bad_alloc passes as it is.
class CallerInputStream final : public kj::InputStream {
 public:
  explicit CallerInputStream(kj::InputStream& input) : input_(input) {}
  size_t tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override;

 private:
  kj::InputStream& input_;
};

// The caller's byte sink, likewise.
class CallerOutputStream final : public kj::OutputStream {
 public:
  explicit CallerOutputStream(kj::OutputStream& output) : output_(output) {}
  void write(const void* buffer, size_t size) override;
  void write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;

 private:
  kj::OutputStream& output_;
};

}  // namespace zarn_package::detail
