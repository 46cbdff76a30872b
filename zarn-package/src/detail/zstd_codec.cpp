#include "detail/zstd_codec.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader; exported by the shared library
#include <sys/mman.h>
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

namespace {

// The first output buffer is sized by the frames' expected output, but never beyond
// what a corrupt frame may make us touch for nothing: a floor of one block, or so many
// times the input.
constexpr std::uint64_t FIRST_BUFFER_FLOOR = ZSTD_BLOCKSIZE_MAX;
constexpr std::uint64_t FIRST_BUFFER_PER_INPUT_BYTE = 16;

// No input byte makes the library produce more than this: an RLE block turns 4 bytes
// into at most 2^21 - 1, sequences of no extra bits turn a 12-byte block into about
// 3.5 MB, and sequences of long matches need at least 2 bytes per 128 KiB.
constexpr std::uint64_t OUTPUT_PER_INPUT_BYTE_CEILING = std::uint64_t{1} << 21;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

std::size_t error_code(ZSTD_ErrorCode code) {
  return std::size_t{0} - static_cast<std::size_t>(code);
}

// One-shot decompression exactly as a caller with `capacity` bytes at `output` would do
// it, in a fresh context.
std::size_t decompress_once(std::span<const std::uint8_t> frames, std::uint8_t* output,
                            std::size_t capacity) {
  const std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
  if (!context) return error_code(ZSTD_error_memory_allocation);
  return ZSTD_decompressDCtx(context.get(), output, capacity, frames.data(), frames.size());
}

// Anonymous memory that takes no page until it is written: the library may be handed a
// large capacity while only what it writes becomes resident.
class UntouchedBuffer {
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

 public:
  explicit UntouchedBuffer(std::size_t size) : size_(size) {
    void* mapped = size == 0 ? MAP_FAILED
                             : mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
    // Output past the first 2 MiB is large whatever the frame: huge pages there save most
    // of the page faults and round what it touches up by one huge page at most (a hint;
    // refused, nothing changes).
    if (data_ != nullptr && size_ > HUGE_PAGE) {
      madvise(data_ + HUGE_PAGE, size_ - HUGE_PAGE, MADV_HUGEPAGE);
    }
  }
  UntouchedBuffer(const UntouchedBuffer&) = delete;
  UntouchedBuffer& operator=(const UntouchedBuffer&) = delete;
  ~UntouchedBuffer() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

}  // namespace

// The outcome is the one-shot call's with `limit` as capacity; only the memory behind it
// differs. The first try decodes straight into the bytes that are returned, with room for
// what the frames are expected to produce; for a well-formed frame that states its size
// this is the exact size and the only try. When that room is all of `limit`, the try was
// the one-shot call itself. Otherwise a success stands (a decoder that completes within
// less room completes the same way with more), and any failure is decoded again with a
// capacity that no output of these frames can exceed, in memory that takes pages only
// as the library writes them, so a corrupt frame costs what it really produced.
Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frames,
                                                  std::uint64_t limit) {
  const std::uint64_t first_guess = std::min(
      {limit, zstd_expected_output(frames),
       std::max(FIRST_BUFFER_FLOOR, saturating_mul(frames.size(), FIRST_BUFFER_PER_INPUT_BYTE))});
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(first_guess));
  const std::size_t decoded = decompress_once(frames, bytes.data(), bytes.size());
  if (!ZSTD_isError(decoded) || first_guess == limit) {
    if (ZSTD_isError(decoded)) return PackageError(zstd_error(decoded));
    if (decoded < bytes.size()) {
      bytes.resize(decoded);
      bytes.shrink_to_fit();
    }
    return bytes;
  }
  bytes = {};

  const std::uint64_t ceiling = saturating_add(
      saturating_mul(frames.size(), OUTPUT_PER_INPUT_BYTE_CEILING), OUTPUT_PER_INPUT_BYTE_CEILING);
  const auto capacity = static_cast<std::size_t>(std::min(limit, ceiling));
  const UntouchedBuffer output(capacity);
  if (output.data() == nullptr) return PackageError(allocation_error());
  const std::size_t again = decompress_once(frames, output.data(), capacity);
  if (ZSTD_isError(again)) return PackageError(zstd_error(again));
  return std::vector<std::uint8_t>(output.data(), output.data() + again);
}

std::uint64_t zstd_expected_output(std::span<const std::uint8_t> frames) {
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
