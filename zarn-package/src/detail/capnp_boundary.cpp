#include "detail/capnp_boundary.hpp"

#include <string>

namespace zarn_package::detail {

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

}  // namespace zarn_package::detail
