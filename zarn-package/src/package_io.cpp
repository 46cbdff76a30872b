#include "zarn_package/package_io.hpp"

namespace zarn_package {

capnp::ReaderOptions capnp_reader_options() {
  capnp::ReaderOptions options;
  // No traversal limit, so that packages beyond 64 MiB read; the nesting limit keeps
  // its default of 64.
  options.traversalLimitInWords = kj::maxValue;
  return options;
}

}  // namespace zarn_package
