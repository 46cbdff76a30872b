// One-shot Zstandard compression and decompression of blobs, each call in a fresh
// context of its own with no dictionary. Library failures come back as
// `IoError{Other, <the library's error name>}`; where a context or the output room cannot
// be allocated, std::bad_alloc is thrown.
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
// bytes.
[[nodiscard]] std::uint64_t zstd_room_bound(std::size_t stored);

// The capacity a blob of `stored` bytes is decoded with under `limit`: the limit, or when
// that is more, the room bound with a margin past it beyond which libzstd's choices no
// longer depend on the room.
[[nodiscard]] std::uint64_t zstd_capacity(std::size_t stored, std::uint64_t limit);

// Decodes the zstd blobs of one read. Each call is one-shot decompression in a fresh
// context with the capacity zstd_capacity(frames.size(), limit), whose outcome it is: the
// decoded bytes (possibly fewer than the capacity) or `Io` with the library's error name
// ("Destination buffer is too small" for content beyond it). Where the capacity is less
// than the limit, output beyond the room bound is refused with that error too, so every
// success is the library's own at the limit. The output room is address space that takes
// pages only where the library writes (its output and, ahead of it, at most one block's
// literals; rooms up to 128 KiB are heap memory), kept from blob to blob, taken anew when a
// blob needs more, and released with the decoder.
class ZstdDecoder {
 public:
  ZstdDecoder() = default;
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  ~ZstdDecoder();

  [[nodiscard]] Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> frames,
                                                             std::uint64_t limit);

 private:
  // Room for at least `capacity` bytes; std::bad_alloc when the address space is not there.
  void reserve(std::size_t capacity);
  void release() noexcept;

  std::uint8_t* room_ = nullptr;
  std::size_t room_size_ = 0;
  bool mapped_ = false;
};

// One blob decoded by a decoder of its own.
[[nodiscard]] Result<std::vector<std::uint8_t>> zstd_decompress(
    std::span<const std::uint8_t> frames, std::uint64_t limit);

}  // namespace zarn_package::detail
