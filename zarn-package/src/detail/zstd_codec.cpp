#include "detail/zstd_codec.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader; exported by the shared library
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

namespace zarn_package::detail {
namespace {

struct CompressContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecompressContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

IoError zstd_error(std::size_t code) {
  return IoError{IoErrorKind::Other, ZSTD_getErrorName(code)};
}

IoError allocation_error() {
  return IoError{IoErrorKind::Other, ZSTD_getErrorString(ZSTD_error_memory_allocation)};
}

// Block header layout: bit 0 last block, bits 1-2 type, bits 3-23 size.
constexpr std::size_t BLOCK_HEADER_BYTES = 3;
constexpr std::uint32_t BLOCK_RAW = 0;
constexpr std::uint32_t BLOCK_RLE = 1;
constexpr std::uint32_t BLOCK_COMPRESSED = 2;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Largest output of the complete blocks of the frame at `frame`, and the bytes it spans
// (more than `size` when the frame is cut short, which ends the walk).
struct FrameWalk {
  std::uint64_t bound = 0;
  std::size_t span = 0;
  bool complete = false;
};

FrameWalk walk_frame(const std::uint8_t* frame, std::size_t size) {
  FrameWalk walk;
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, frame, size) != 0) return walk;  // broken or cut short
  if (header.frameType == ZSTD_skippableFrame) {
    const std::size_t span = ZSTD_findFrameCompressedSize(frame, size);
    if (ZSTD_isError(span)) return walk;
    walk.span = span;
    walk.complete = true;
    return walk;
  }
  std::size_t at = header.headerSize;
  std::uint64_t blocks_bound = 0;
  bool last = false;
  while (!last) {
    if (size - at < BLOCK_HEADER_BYTES) break;
    const std::uint32_t block = static_cast<std::uint32_t>(frame[at]) |
                                static_cast<std::uint32_t>(frame[at + 1]) << 8 |
                                static_cast<std::uint32_t>(frame[at + 2]) << 16;
    at += BLOCK_HEADER_BYTES;
    last = (block & 1) != 0;
    const std::uint32_t type = (block >> 1) & 3;
    const std::uint32_t block_size = block >> 3;
    std::size_t stored = 0;
    std::uint64_t output = 0;
    if (type == BLOCK_RAW) {
      stored = block_size;
      output = block_size;
    } else if (type == BLOCK_RLE) {
      stored = 1;
      output = block_size;
    } else if (type == BLOCK_COMPRESSED) {
      stored = block_size;
      output = ZSTD_BLOCKSIZE_MAX;
    } else {
      break;  // reserved type: the decoder stops here
    }
    if (stored > size - at) break;  // the decoder never decodes a block cut short
    at += stored;
    blocks_bound = saturating_add(blocks_bound, output);
  }
  walk.bound = blocks_bound;
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
    // The decoder refuses a frame whose content differs from the size it declares.
    walk.bound = std::min<std::uint64_t>(walk.bound, header.frameContentSize);
  }
  if (last) {
    if (header.checksumFlag != 0) at += 4;
    walk.span = at;
    walk.complete = at <= size;
  }
  return walk;
}

}  // namespace

Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes, int level) {
  const std::unique_ptr<ZSTD_CCtx, CompressContextFree> context(ZSTD_createCCtx());
  if (!context) return PackageError(allocation_error());
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t written = ZSTD_compressCCtx(context.get(), frame.data(), frame.size(),
                                                bytes.data(), bytes.size(), level);
  if (ZSTD_isError(written)) return PackageError(zstd_error(written));
  frame.resize(written);
  return frame;
}

Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frames,
                                                  std::size_t capacity) {
  const std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
  if (!context) return PackageError(allocation_error());
  // Decoded straight into the blob's own bytes: the readers size `capacity` from the
  // frames, so for a well-formed frame it is the exact content size and nothing is
  // copied or trimmed afterwards.
  std::vector<std::uint8_t> bytes(capacity);
  const std::size_t decoded =
      ZSTD_decompressDCtx(context.get(), bytes.data(), capacity, frames.data(), frames.size());
  if (ZSTD_isError(decoded)) return PackageError(zstd_error(decoded));
  if (decoded < bytes.size()) {
    bytes.resize(decoded);
    bytes.shrink_to_fit();
  }
  return bytes;
}

std::uint64_t zstd_output_bound(std::span<const std::uint8_t> frames) {
  std::uint64_t bound = 0;
  std::size_t at = 0;
  while (at < frames.size()) {
    const FrameWalk walk = walk_frame(frames.data() + at, frames.size() - at);
    bound = saturating_add(bound, walk.bound);
    if (!walk.complete) break;
    at += walk.span;
  }
  return bound;
}

}  // namespace zarn_package::detail
