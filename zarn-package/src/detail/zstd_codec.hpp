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

// The outcome of one-shot decompression of `frames` into a buffer of `limit` bytes in a
// fresh context: the decoded bytes (possibly fewer than `limit`), or `Io` with the
// library's error name ("Destination buffer is too small" for content beyond `limit`).
// The memory the decoding touches follows the output it produces, not `limit`.
[[nodiscard]] Result<std::vector<std::uint8_t>> zstd_decompress(
    std::span<const std::uint8_t> frames, std::uint64_t limit);

// What decoding `frames` is expected to produce, from their structure alone: per frame
// the sum of its complete blocks' usual largest outputs, no more than the content size it
// declares. A first guess to size the output by, never a limit: the library lets a
// compressed block produce more than the format's block maximum.
[[nodiscard]] std::uint64_t zstd_expected_output(std::span<const std::uint8_t> frames);

}  // namespace zarn_package::detail
