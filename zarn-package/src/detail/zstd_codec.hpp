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

// The most output that frames written by the library's compressor can hold in `stored`
// bytes: the capacity a blob of that stored length is decoded with at most.
[[nodiscard]] std::uint64_t zstd_room_bound(std::size_t stored);

// Decodes the zstd blobs of one read. Each call is one-shot decompression in a fresh
// context with the capacity min(`limit`, zstd_room_bound(frames.size())): its result is
// the library's own for that capacity, the decoded bytes (possibly fewer than the
// capacity) or `Io` with the library's error name ("Destination buffer is too small" for
// content beyond it). The output room is address space that takes pages only where the
// library writes (its output and, ahead of it, at most one block's literals), kept from
// blob to blob so that its pages are touched once per read, and released with the decoder.
class ZstdDecoder {
 public:
  ZstdDecoder() = default;
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  ~ZstdDecoder();

  [[nodiscard]] Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> frames,
                                                             std::uint64_t limit);

 private:
  // Room for at least `capacity` bytes; false when the address space is not there.
  bool reserve(std::size_t capacity);
  void release();

  std::uint8_t* room_ = nullptr;
  std::size_t room_size_ = 0;
  bool mapped_ = false;
};

// One blob decoded by a decoder of its own.
[[nodiscard]] Result<std::vector<std::uint8_t>> zstd_decompress(
    std::span<const std::uint8_t> frames, std::uint64_t limit);

}  // namespace zarn_package::detail
