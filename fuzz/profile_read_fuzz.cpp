// ProfileReport::read over arbitrary bytes. Any input may be refused with a
// PackageError; a report that reads must write, read back equal and write the same
// bytes again. The span and the stream reader must agree on every input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::abort_if_broken(zarn_fuzz::check_profile(std::span<const std::uint8_t>(data, size)));
  return 0;
}
