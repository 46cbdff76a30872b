// The one place where message-layer exceptions become `PackageError::Capnp`.
#pragma once

#include <kj/exception.h>

#include <type_traits>
#include <utility>

#include "zarn_package/error.hpp"

namespace zarn_package::detail {

// The message layer's error, kind and description unchanged.
CapnpError capnp_error(const kj::Exception& exception);

// Runs `body` (which returns a Result) and turns any kj::Exception it throws into
// `PackageError::Capnp`, so that no exception leaves the library.
template <class Body>
auto guard_capnp(Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (const kj::Exception& exception) {
    return PackageError(capnp_error(exception));
  }
}

}  // namespace zarn_package::detail
