/*
 * Checks the invariants the fuzz targets assert: package and report readers must agree between
 * span and stream input, and what they read must validate, round-trip and keep tile images inside
 * tile memory; the zstd blob decoder must match libzstd's one-shot decompression.
 * check_blob_decode takes the limit from the first three bytes, runs a thread-local decoder and
 * hands its outcome to blob_outcome_broken, which picks which capacity the reference decodes at.
 * one_shot_decompress decodes into a Mapping, whose pages are only backed once written. Each check
 * returns a message or nullopt, and abort_if_broken turns a message into an abort.
 */
#include "fuzz_check.hpp"

#include <kj/io.h>
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "detail/message_input.hpp"
#include "detail/zstd_codec.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/model.hpp"
#include "zarn_package/profile.hpp"

namespace zarn_fuzz {
namespace {

using zarn_package::Application;
using zarn_package::debug_string;
using zarn_package::PackageError;
using zarn_package::ProfileReport;
using zarn_package::Result;

// The remainder keeps the limit in 0..1048576, so exactly 1 MiB is reachable, while three bytes
// alone could give up to 16777215.
constexpr std::uint32_t BLOB_LIMIT_MODULUS = (1u << 20) + 1;
constexpr std::size_t BLOB_LIMIT_BYTES = 3;

// The span and stream readers must give the same value or the same failure, each
// reader wording an input that ends early its own way.
template <class T>
Broken same_outcome(const Result<T>& from_span, const Result<T>& from_stream) {
  // When only one side succeeds, the message shows the error of the side that failed.
  if (from_span.has_value() != from_stream.has_value()) {
    return "span and stream reads disagree: " +
           (from_span ? debug_string(from_stream.error()) : debug_string(from_span.error()));
  }
  // Successes are compared by value; failures go through same_failure instead of ==.
  if (from_span ? !(*from_span == *from_stream)
                : !zarn_package::detail::same_failure(from_span.error(), from_stream.error())) {
    return "span and stream reads give different results" +
           (from_span ? std::string()
                      : ": " + debug_string(from_span.error()) + " vs " +
                            debug_string(from_stream.error()));
  }
  return std::nullopt;
}

template <class T>
Result<T> read_stream(std::span<const std::uint8_t> input) {
  // The stream reads the same bytes as the span reader, so both readers see identical input.
  kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(input.data(), input.size()));
  return T::read(stream);
}

// Writes, reads back equal and writes the same bytes again.
template <class T>
Broken round_trips(const T& value, const char* what) {
  const std::string name(what);
  std::vector<std::uint8_t> written;
  if (auto result = value.write(written); !result) {
    return "a " + name + " that reads does not write: " + debug_string(result.error());
  }
  // The read-back goes through the span reader over the freshly written bytes.
  Result<T> again = T::read(written);
  if (!again) return "a written " + name + " does not read back: " + debug_string(again.error());
  if (!(*again == value)) {
    return "a written " + name + " reads back different:\n" + debug_string(value) + "\n" +
           debug_string(*again);
  }
  // A second write from the read-back value must match byte for byte, so equal values always
  // serialize the same way.
  std::vector<std::uint8_t> rewritten;
  if (auto result = again->write(rewritten); !result || rewritten != written) {
    return "writing an equal " + name + " gives different bytes";
  }
  return std::nullopt;
}

Broken tile_images_fit(const Application& app) {
  for (const zarn_package::TileImage& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile);
    // An empty tile must fail with exactly this invalid error; an image or any other error breaks
    // the invariant.
    if (tile.segments.empty()) {
      if (image || !(image.error() == PackageError::invalid("tile has no loadable segments"))) {
        return "a tile without segments gives an image";
      }
    } else if (!image) {
      return "a tile of a valid model has no image: " + debug_string(image.error());
    } else if (image->size() > zarn_package::TILE_MEMORY_SIZE) {
      return "a tile image is larger than tile memory";
    }
  }
  return std::nullopt;
}

struct DecompressContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The failure accepted from our decoder at the cut capacity when the library, given that capacity,
// succeeds.
const PackageError TOO_SMALL =
    zarn_package::IoError{zarn_package::IoErrorKind::Other, "Destination buffer is too small"};

// A fresh anonymous mapping of `size` bytes, or none at all for 0.
struct Mapping {
  explicit Mapping(std::uint64_t wanted) {
    // Zero, a size beyond size_t or a failed mmap all leave bytes null and size 0, so callers tell
    // a failure apart only by a nonzero capacity.
    if (wanted == 0 || wanted > SIZE_MAX) return;
    void* mapped = mmap(nullptr, static_cast<std::size_t>(wanted), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;
    bytes = static_cast<std::uint8_t*>(mapped);
    size = static_cast<std::size_t>(wanted);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (bytes != nullptr) munmap(bytes, size);
  }

  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> one_shot_decompress(std::span<const std::uint8_t> frames,
                                                      std::uint64_t capacity) {
  // A fresh context per call keeps the reference free of state from earlier inputs, unlike the
  // decoder under test.
  const std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
  if (!context) return PackageError::invalid("no decompression context");
  const Mapping buffer(capacity);
  if (capacity > 0 && buffer.bytes == nullptr) return PackageError::invalid("no output buffer");
  // At capacity 0 the output pointer stays null with size 0 and is passed to libzstd as is.
  const std::size_t decoded =
      ZSTD_decompressDCtx(context.get(), buffer.bytes, buffer.size, frames.data(), frames.size());
  if (ZSTD_isError(decoded)) {
    return PackageError(
        zarn_package::IoError{zarn_package::IoErrorKind::Other, ZSTD_getErrorName(decoded)});
  }
  // The decoded bytes are copied out before the mapping is unmapped on return.
  return std::vector<std::uint8_t>(buffer.bytes, buffer.bytes + decoded);
}

Broken blob_outcome_broken(std::span<const std::uint8_t> frames, std::uint64_t limit,
                           const Result<std::vector<std::uint8_t>>& ours) {
  // The capacity is the limit, or less when the frames' length allows less room.
  const std::uint64_t capacity = zarn_package::detail::zstd_capacity(frames.size(), limit);
  const auto library = one_shot_decompress(frames, capacity);
  const auto describe = [](const Result<std::vector<std::uint8_t>>& outcome) {
    return outcome ? std::to_string(outcome->size()) + " bytes" : debug_string(outcome.error());
  };
  const auto differs = [&](const Result<std::vector<std::uint8_t>>& reference,
                           std::uint64_t at) -> Broken {
    // Equal means both succeed with equal bytes or both fail with errors equal under ==.
    if (ours.has_value() == reference.has_value() &&
        (ours ? *ours == *reference : ours.error() == reference.error())) {
      return std::nullopt;
    }
    return "the blob decoder gives " + describe(ours) + ", one-shot decompression with capacity " +
           std::to_string(at) + " " + describe(reference);
  };
  // With an uncut capacity the outcome must simply be the library's at the limit.
  if (capacity == limit) return differs(library, capacity);
  // With a cut capacity a success must still be the library's at the full limit, which needs a
  // second one-shot decode.
  if (ours) return differs(one_shot_decompress(frames, limit), limit);
  // A cut capacity may make our decoder report too small even though the library fits its output
  // into that capacity; this pair is accepted.
  if (library && ours.error() == TOO_SMALL) return std::nullopt;
  // Any other failure must be the library's failure at the cut capacity.
  return differs(library, capacity);
}

Broken check_package(std::span<const std::uint8_t> input) {
  Result<Application> read = Application::read(input);
  if (Broken broken = same_outcome(read, read_stream<Application>(input))) return broken;
  // Inputs that fail to read the same way in both readers keep every invariant.
  if (!read) return std::nullopt;
  if (auto valid = read->validate(); !valid) {
    return "a model that reads is not valid: " + debug_string(valid.error());
  }
  if (Broken broken = round_trips(*read, "model")) return broken;
  return tile_images_fit(*read);
}

Broken check_profile(std::span<const std::uint8_t> input) {
  Result<ProfileReport> read = ProfileReport::read(input);
  if (Broken broken = same_outcome(read, read_stream<ProfileReport>(input))) return broken;
  if (!read) return std::nullopt;
  return round_trips(*read, "report");
}

Broken check_blob_decode(std::span<const std::uint8_t> input) {
  // Inputs shorter than three bytes carry no limit and pass trivially.
  if (input.size() < BLOB_LIMIT_BYTES) return std::nullopt;
  // Little-endian: bytes 0x00 0x10 0x00 give 4096, and 0xff 0xff 0xff give 16777215 % 1048577 =
  // 1048560.
  const std::uint32_t limit =
      (static_cast<std::uint32_t>(input[0]) | static_cast<std::uint32_t>(input[1]) << 8 |
       static_cast<std::uint32_t>(input[2]) << 16) %
      BLOB_LIMIT_MODULUS;
  const auto frames = input.subspan(BLOB_LIMIT_BYTES);
  // The room it keeps between blobs is fuzzed with them.
  static thread_local zarn_package::detail::ZstdDecoder decoder;
  return blob_outcome_broken(frames, limit, decoder.decompress(frames, limit));
}

std::vector<std::uint8_t> blob_decode_input(std::span<const std::uint8_t> frames,
                                            std::uint32_t limit) {
  // The reverse of check_blob_decode's decoding: since limit is at most 1 MiB the modulus leaves
  // it unchanged, e.g. 4096 is written as 0x00 0x10 0x00.
  std::vector<std::uint8_t> input(BLOB_LIMIT_BYTES + frames.size());
  for (std::size_t i = 0; i < BLOB_LIMIT_BYTES; ++i) {
    input[i] = static_cast<std::uint8_t>(limit >> (8 * i));
  }
  std::copy(frames.begin(), frames.end(), input.begin() + BLOB_LIMIT_BYTES);
  return input;
}

void abort_if_broken(const Broken& broken) {
  if (!broken) return;
  std::fprintf(stderr, "invariant broken: %s\n", broken->c_str());
  std::abort();
}

}  // namespace zarn_fuzz
