#include "fuzz_check.hpp"

#include <kj/io.h>
#include <zstd.h>

#include <algorithm>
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

constexpr std::uint32_t BLOB_LIMIT_MODULUS = (1u << 20) + 1;
constexpr std::size_t BLOB_LIMIT_BYTES = 3;

// The span and stream readers must give the same value or the same failure, each
// reader wording an input that ends early its own way.
template <class T>
Broken same_outcome(const Result<T>& from_span, const Result<T>& from_stream) {
  if (from_span.has_value() != from_stream.has_value()) {
    return "span and stream reads disagree: " +
           (from_span ? debug_string(from_stream.error()) : debug_string(from_span.error()));
  }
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
  Result<T> again = T::read(written);
  if (!again) return "a written " + name + " does not read back: " + debug_string(again.error());
  if (!(*again == value)) {
    return "a written " + name + " reads back different:\n" + debug_string(value) + "\n" +
           debug_string(*again);
  }
  std::vector<std::uint8_t> rewritten;
  if (auto result = again->write(rewritten); !result || rewritten != written) {
    return "writing an equal " + name + " gives different bytes";
  }
  return std::nullopt;
}

Broken tile_images_fit(const Application& app) {
  for (const zarn_package::TileImage& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile);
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

}  // namespace

Result<std::vector<std::uint8_t>> one_shot_decompress(std::span<const std::uint8_t> frames,
                                                      std::size_t limit) {
  const std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
  if (!context) return PackageError::invalid("no decompression context");
  std::vector<std::uint8_t> bytes(limit);
  const std::size_t decoded =
      ZSTD_decompressDCtx(context.get(), bytes.data(), limit, frames.data(), frames.size());
  if (ZSTD_isError(decoded)) {
    return PackageError(
        zarn_package::IoError{zarn_package::IoErrorKind::Other, ZSTD_getErrorName(decoded)});
  }
  bytes.resize(decoded);
  return bytes;
}

Broken check_package(std::span<const std::uint8_t> input) {
  Result<Application> read = Application::read(input);
  if (Broken broken = same_outcome(read, read_stream<Application>(input))) return broken;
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
  if (input.size() < BLOB_LIMIT_BYTES) return std::nullopt;
  const std::uint32_t limit =
      (static_cast<std::uint32_t>(input[0]) | static_cast<std::uint32_t>(input[1]) << 8 |
       static_cast<std::uint32_t>(input[2]) << 16) %
      BLOB_LIMIT_MODULUS;
  const auto frames = input.subspan(BLOB_LIMIT_BYTES);
  const auto ours = zarn_package::detail::zstd_decompress(frames, limit);
  // Beyond the room that the stored length allows, the library is handed that room.
  const auto capacity = static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, zarn_package::detail::zstd_room_bound(frames.size())));
  const auto library = one_shot_decompress(frames, capacity);
  if (ours.has_value() != library.has_value() ||
      (ours ? *ours != *library : !(ours.error() == library.error()))) {
    return "the blob decoder differs from one-shot decompression with capacity " +
           std::to_string(capacity) + ": " +
           (ours ? std::to_string(ours->size()) + " bytes" : debug_string(ours.error())) + " vs " +
           (library ? std::to_string(library->size()) + " bytes" : debug_string(library.error()));
  }
  return std::nullopt;
}

std::vector<std::uint8_t> blob_decode_input(std::span<const std::uint8_t> frames,
                                            std::uint32_t limit) {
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
