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
// + 1) give the output limit, the rest are the frames; the outcome equals the library's
// own one-shot decompression with that limit as capacity, or with the room bound of the
// frames' length when that is smaller, bytes or error name.
[[nodiscard]] Broken check_blob_decode(std::span<const std::uint8_t> input);

// The library's own one-shot decompression of `frames` into `limit` bytes in a fresh
// context: the bytes, or `Io` with its error name.
[[nodiscard]] zarn_package::Result<std::vector<std::uint8_t>> one_shot_decompress(
    std::span<const std::uint8_t> frames, std::size_t limit);

// The blob decoder's input for `frames` under `limit` (at most 1 MiB).
[[nodiscard]] std::vector<std::uint8_t> blob_decode_input(std::span<const std::uint8_t> frames,
                                                          std::uint32_t limit);

// What a fuzz target does when an invariant breaks: print it and abort, so that
// libFuzzer keeps the input as a crash.
void abort_if_broken(const Broken& broken);

}  // namespace zarn_fuzz
