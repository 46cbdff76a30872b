// One-shot Zstandard compression and decompression of blobs, each call in a fresh
// context of its own with no dictionary. Library failures come back as
// `IoError{Other, <the library's error name>}`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zarn_package/error.hpp"

namespace zarn_package::detail {

// One frame holding `bytes` at `level`, with the content size in its header and no
// checksum; `Io` when the library fails.
[[nodiscard]] Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes,
                                                              int level);

// The content of `frames` decoded by one call into a buffer of `capacity` bytes (the
// decoded length may be shorter); `Io` when the library refuses the input or its output
// does not fit ("Destination buffer is too small").
[[nodiscard]] Result<std::vector<std::uint8_t>> zstd_decompress(
    std::span<const std::uint8_t> frames, std::size_t capacity);

// An upper bound on the bytes that decoding `frames` can produce before it ends or
// fails, from the frames' structure alone: per frame the sum of its complete blocks'
// largest outputs, no more than the content size it declares. Unlike the library's own
// bound it never trusts a declared content size beyond the blocks that are present, so
// a tiny frame that claims 2^62 bytes is bounded by what its blocks can hold.
[[nodiscard]] std::uint64_t zstd_output_bound(std::span<const std::uint8_t> frames);

}  // namespace zarn_package::detail
