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

IoError allocation_error() {
  return IoError{IoErrorKind::Other, ZSTD_getErrorString(ZSTD_error_memory_allocation)};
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

// Rooms up to this size (glibc's least threshold for mapping an allocation) come from the
// heap, where a read's small blobs find memory already resident; larger ones are mapped.
constexpr std::size_t HEAP_ROOM_MAX = std::size_t{128} << 10;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// The frame header takes at least 6 bytes (magic, descriptor, and a window or content
// size byte), and each block that produces output at least 4 (its 3-byte header and one
// RLE byte), for at most 128 KiB: the compressor never writes a larger block.
constexpr std::size_t MIN_FRAME_HEADER_BYTES = 6;
constexpr std::size_t MIN_PRODUCTIVE_BLOCK_BYTES = 4;

}  // namespace

std::uint64_t zstd_room_bound(std::size_t stored) {
  if (stored < MIN_FRAME_HEADER_BYTES) return 0;
  return std::uint64_t{(stored - MIN_FRAME_HEADER_BYTES) / MIN_PRODUCTIVE_BLOCK_BYTES} *
         ZSTD_BLOCKSIZE_MAX;
}

ZstdDecoder::~ZstdDecoder() { release(); }

void ZstdDecoder::release() {
  if (mapped_) {
    munmap(room_, room_size_);
  } else {
    delete[] room_;
  }
  room_ = nullptr;
  room_size_ = 0;
  mapped_ = false;
}

bool ZstdDecoder::reserve(std::size_t capacity) {
  if (capacity <= room_size_) return true;
  if (capacity <= HEAP_ROOM_MAX) {
    release();
    room_ = new (std::nothrow) std::uint8_t[capacity];
    if (room_ == nullptr) return false;
    room_size_ = capacity;
    return true;
  }
  // Pages stay unbacked until the library writes them, so the room may be far larger than
  // what it will hold; growing a mapping keeps the pages an earlier blob touched.
  void* mapped = MAP_FAILED;
  if (mapped_) {
    mapped = mremap(room_, room_size_, capacity, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED) return false;
  } else {
    release();
    mapped = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return false;
  }
  room_ = static_cast<std::uint8_t*>(mapped);
  room_size_ = capacity;
  mapped_ = true;
  // Output past the first 2 MiB is large whatever the frame: huge pages there save most of
  // the page faults and round what is touched up by one huge page at most (a hint;
  // refused, nothing changes).
  if (room_size_ > HUGE_PAGE) madvise(room_ + HUGE_PAGE, room_size_ - HUGE_PAGE, MADV_HUGEPAGE);
  return true;
}

Result<std::vector<std::uint8_t>> ZstdDecoder::decompress(std::span<const std::uint8_t> frames,
                                                          std::uint64_t limit) {
  const auto capacity = static_cast<std::size_t>(std::min(limit, zstd_room_bound(frames.size())));
  if (!reserve(capacity)) return PackageError(allocation_error());
  const std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
  if (!context) return PackageError(allocation_error());
  const std::size_t decoded =
      ZSTD_decompressDCtx(context.get(), room_, capacity, frames.data(), frames.size());
  if (ZSTD_isError(decoded)) return PackageError(zstd_error(decoded));
  return std::vector<std::uint8_t>(room_, room_ + decoded);
}

Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frames,
                                                  std::uint64_t limit) {
  ZstdDecoder decoder;
  return decoder.decompress(frames, limit);
}

}  // namespace zarn_package::detail
