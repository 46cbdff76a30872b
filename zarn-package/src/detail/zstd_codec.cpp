#include "detail/zstd_codec.hpp"

#include <sys/mman.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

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

}  // namespace

Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes, int level) {
  const std::unique_ptr<ZSTD_CCtx, CompressContextFree> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t written = ZSTD_compressCCtx(context.get(), frame.data(), frame.size(),
                                                bytes.data(), bytes.size(), level);
  if (ZSTD_isError(written)) return PackageError(zstd_error(written));
  frame.resize(written);
  return frame;
}

namespace {

// Rooms up to this size (glibc's least threshold for mapping an allocation) come from the
// heap, where a read's small blobs find memory already resident; larger ones are mapped.
constexpr std::size_t HEAP_ROOM_MAX = std::size_t{128} << 10;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// The frame header takes at least 6 bytes (magic, descriptor, and a window or content
// size byte), and each block that produces output at least 4 (its 3-byte header and one
// RLE byte), for at most 128 KiB: the compressor never writes a larger block.
constexpr std::size_t MIN_FRAME_HEADER_BYTES = 6;
constexpr std::size_t MIN_PRODUCTIVE_BLOCK_BYTES = 4;

// libzstd decodes a compressed block with R bytes of room left the same way whatever R is
// once R > 128 KiB + 32 + L + 32, L being the block's literals: it then stages them in
// the output at most 128 KiB + 32 bytes ahead (min(window size, 128 KiB) + 32 in
// Debian's 1.5.4; its wildcopy slack is 32), and that position, not the room's end,
// bounds the block's matches; with less room it stages them at the room's end or in its
// context, and matches may run up to the end. A block succeeds only with
// L <= 128 KiB, so past this margin left at every block a success is the one any larger
// room gives, while raw and RLE blocks need only their own size.
constexpr std::uint64_t LIBZSTD_ROOM_MARGIN = 2 * std::uint64_t{ZSTD_BLOCKSIZE_MAX} + 2 * 32;

}  // namespace

std::uint64_t zstd_room_bound(std::size_t stored) {
  if (stored < MIN_FRAME_HEADER_BYTES) return 0;
  return std::uint64_t{(stored - MIN_FRAME_HEADER_BYTES) / MIN_PRODUCTIVE_BLOCK_BYTES} *
         ZSTD_BLOCKSIZE_MAX;
}

std::uint64_t zstd_capacity(std::size_t stored, std::uint64_t limit) {
  return std::min(limit, zstd_room_bound(stored) + LIBZSTD_ROOM_MARGIN + 1);
}

ZstdDecoder::~ZstdDecoder() { release(); }

void ZstdDecoder::release() noexcept {
  if (mapped_) {
    munmap(room_, room_size_);
  } else {
    delete[] room_;
  }
  room_ = nullptr;
  room_size_ = 0;
  mapped_ = false;
}

void ZstdDecoder::reserve(std::size_t capacity) {
  if (capacity <= room_size_) return;
  // What the room holds between blobs is dead, so growing it is taking a new one: a
  // mapping split by the hint below could not be grown in place anyway.
  release();
  if (capacity <= HEAP_ROOM_MAX) {
    room_ = new std::uint8_t[capacity];
    room_size_ = capacity;
    return;
  }
  // Pages stay unbacked until the library writes them, so the room may be far larger than
  // what it will hold.
  void* mapped = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  room_ = static_cast<std::uint8_t*>(mapped);
  room_size_ = capacity;
  mapped_ = true;
  // Output past the first 2 MiB is large whatever the frame: huge pages there save most of
  // the page faults and round what is touched up by one huge page at most (a hint;
  // refused, nothing changes).
  if (room_size_ > HUGE_PAGE) madvise(room_ + HUGE_PAGE, room_size_ - HUGE_PAGE, MADV_HUGEPAGE);
}

Result<std::vector<std::uint8_t>> ZstdDecoder::decompress(std::span<const std::uint8_t> frames,
                                                          std::uint64_t limit) {
  const auto capacity = static_cast<std::size_t>(zstd_capacity(frames.size(), limit));
  // libzstd treats a null output apart from an empty one, and a fresh buffer of no bytes
  // has none, so a blob's outcome does not depend on the room earlier blobs left.
  std::uint8_t* output = nullptr;
  if (capacity > 0) {
    reserve(capacity);
    output = room_;
  }
  const std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  const std::size_t decoded =
      ZSTD_decompressDCtx(context.get(), output, capacity, frames.data(), frames.size());
  if (ZSTD_isError(decoded)) return PackageError(zstd_error(decoded));
  // Output that came within the margin of a capacity cut short of the limit might have
  // been decoded otherwise with the limit's room: it lies beyond the bound, refused as
  // content that does not fit.
  if (capacity < limit && capacity - decoded <= LIBZSTD_ROOM_MARGIN) {
    return PackageError(
        IoError{IoErrorKind::Other, ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)});
  }
  return std::vector<std::uint8_t>(output, output + decoded);
}

Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frames,
                                                  std::uint64_t limit) {
  ZstdDecoder decoder;
  return decoder.decompress(frames, limit);
}

}  // namespace zarn_package::detail
