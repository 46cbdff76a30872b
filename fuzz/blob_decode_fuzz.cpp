// The zstd blob decoder alone over arbitrary frames and output limits, one decoder kept
// across inputs as across a read's blobs: its outcome, the bytes or the error name, must
// be the library's own one-shot decompression with the same capacity (the limit, or the
// room the frames' length allows when that is less, where a success must also be the
// library's at the limit). The first three bytes give the limit (at most 1 MiB, so the
// reference stays small); the rest are the frames.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn_fuzz::abort_if_broken(
      zarn_fuzz::check_blob_decode(std::span<const std::uint8_t>(data, size)));
  return 0;
}
