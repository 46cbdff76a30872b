// The invariants the fuzz targets assert, shared with the test that replays the committed
// corpus. Each check returns the invariant an input breaks, with what it can show, or
// nothing when the input keeps them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn_package/error.hpp"

namespace zarn_fuzz {

using Broken = std::optional<std::string>;

// Application::read over any bytes: span and stream agree; what reads is valid, writes,
// reads back equal and writes the same bytes again, and its tile images stay inside the
// tile memory window.
[[nodiscard]] Broken check_package(std::span<const std::uint8_t> input);

// ProfileReport::read over any bytes: span and stream agree; what reads writes, reads
// back equal and writes the same bytes again.
[[nodiscard]] Broken check_profile(std::span<const std::uint8_t> input);

// The blob decoder over any frames: the first three bytes (little-endian, modulo 1 MiB
// + 1) give the output limit, the rest are the frames. Inputs go through one decoder that
// lives from call to call, as a read's blobs do, and each outcome keeps
// blob_outcome_broken's contract.
[[nodiscard]] Broken check_blob_decode(std::span<const std::uint8_t> input);

// What `ours`, the blob decoder's outcome for `frames` under `limit`, breaks of its
// contract with the library: where its capacity is the limit, it is the library's one-shot
// outcome at the limit; where the capacity is cut short of the limit, a success is the
// library's at the full limit, and a failure is the library's at the capacity, or
// "Destination buffer is too small" where the library fits the output into it.
[[nodiscard]] Broken blob_outcome_broken(
    std::span<const std::uint8_t> frames, std::uint64_t limit,
    const zarn_package::Result<std::vector<std::uint8_t>>& ours);

// The library's own one-shot decompression of `frames` into a fresh buffer of `capacity`
// bytes (none at 0; pages only where written, so the capacity may be far beyond the
// output) in a fresh context: the bytes, or `Io` with its error name.
[[nodiscard]] zarn_package::Result<std::vector<std::uint8_t>> one_shot_decompress(
    std::span<const std::uint8_t> frames, std::uint64_t capacity);

// The blob decoder's input for `frames` under `limit` (at most 1 MiB).
[[nodiscard]] std::vector<std::uint8_t> blob_decode_input(std::span<const std::uint8_t> frames,
                                                          std::uint32_t limit);

// What a fuzz target does when an invariant breaks: print it and abort, so that
// libFuzzer keeps the input as a crash.
void abort_if_broken(const Broken& broken);

}  // namespace zarn_fuzz
