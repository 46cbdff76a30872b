// The zstd blob decoder alone over arbitrary frames and output limits: its outcome, the
// bytes or the error name, must equal the library's own one-shot decompression with the
// same capacity (the limit, or the room the frames' length allows when that is less).
// The first three bytes give the limit (at most 1 MiB, so the reference stays small);
// the rest are the frames.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::abort_if_broken(
      zarn_fuzz::check_blob_decode(std::span<const std::uint8_t>(data, size)));
  return 0;
}
