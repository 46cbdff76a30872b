// Options shared by the package and profile readers.
#pragma once

#include <capnp/message.h>

namespace zarn_package {

// The message layer's defaults with the traversal limit switched off (nesting limit 64).
// The readers bound hostile input on their own, by the size of the bytes received.
capnp::ReaderOptions capnp_reader_options();

}  // namespace zarn_package
