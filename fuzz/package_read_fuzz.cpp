// Application::read over arbitrary bytes. Any input may be refused with a PackageError;
// what reads must be a valid model that writes, reads back equal and writes the same
// bytes again, and whose tile images stay inside the tile memory window. The span and
// the stream reader must agree on every input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::abort_if_broken(zarn_fuzz::check_package(std::span<const std::uint8_t>(data, size)));
  return 0;
}
