#include "detail/capnp_boundary.hpp"

#include <cxxabi.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <exception>
#include <new>
#include <string>

namespace zarn_package::detail {
namespace {

// A failure of the caller's stream, already converted, on its way through the message
// layer to the guard. Deliberately not a kj::Exception: the guard must not mistake it
// for one of the message layer's own.
struct CallerStreamFailure {
  PackageError error;
};

// Call only inside a catch block: rethrows the caller's exception as a
// CallerStreamFailure. std::bad_alloc passes unchanged, to be reported like every other
// allocation failure; so does a failure to allocate the converted error's text, and so
// does the forced unwinding of a thread that ends inside the stream.
[[noreturn]] void rethrow_as_caller_failure() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const kj::Exception& exception) {
    throw CallerStreamFailure{capnp_error(exception)};
  } catch (const std::exception& exception) {
    throw CallerStreamFailure{CapnpError{CapnpErrorKind::Failed, exception.what()}};
  } catch (...) {
    throw CallerStreamFailure{CapnpError{CapnpErrorKind::Failed, UNKNOWN_EXCEPTION}};
  }
}

}  // namespace

CapnpError capnp_error(const kj::Exception& exception) {
  CapnpErrorKind kind = CapnpErrorKind::Failed;
  switch (exception.getType()) {
    case kj::Exception::Type::FAILED:
      kind = CapnpErrorKind::Failed;
      break;
    case kj::Exception::Type::OVERLOADED:
      kind = CapnpErrorKind::Overloaded;
      break;
    case kj::Exception::Type::DISCONNECTED:
      kind = CapnpErrorKind::Disconnected;
      break;
    case kj::Exception::Type::UNIMPLEMENTED:
      kind = CapnpErrorKind::Unimplemented;
      break;
  }
  const kj::StringPtr description = exception.getDescription();
  return CapnpError{kind, std::string(description.cStr(), description.size())};
}

PackageError out_of_memory() { return CapnpError{CapnpErrorKind::Overloaded, OUT_OF_MEMORY}; }

PackageError settle(PackageError error) {
  // The codec reports each library failure by the library's name for it and throws
  // std::bad_alloc for what it allocates itself, so this is exactly libzstd failing to
  // allocate inside a call (the compressor's workspace).
  if (error.is_io() && error.io().message == ZSTD_getErrorString(ZSTD_error_memory_allocation)) {
    return out_of_memory();
  }
  return error;
}

PackageError current_exception_error() {
  try {
    try {
      throw;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (CallerStreamFailure& failure) {
      return std::move(failure.error);
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    } catch (const kj::Exception& exception) {
      // Inside one process the message layer is overloaded only when its allocator
      // fails (a stream's failures arrive as CallerStreamFailure instead).
      if (exception.getType() == kj::Exception::Type::OVERLOADED) return out_of_memory();
      return capnp_error(exception);
    } catch (const std::exception& exception) {
      return CapnpError{CapnpErrorKind::Failed, exception.what()};
    } catch (...) {
      return CapnpError{CapnpErrorKind::Failed, UNKNOWN_EXCEPTION};
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Converting the exception needed memory that was not there.
    return out_of_memory();
  }
}

size_t CallerInputStream::tryRead(void* buffer, size_t min_bytes, size_t max_bytes) {
  try {
    return input_.tryRead(buffer, min_bytes, max_bytes);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    rethrow_as_caller_failure();
  }
}

void CallerOutputStream::write(const void* buffer, size_t size) {
  try {
    output_.write(buffer, size);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    rethrow_as_caller_failure();
  }
}

void CallerOutputStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  try {
    output_.write(pieces);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    rethrow_as_caller_failure();
  }
}

}  // namespace zarn_package::detail
