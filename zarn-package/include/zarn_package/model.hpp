// The application model: plain records owned by value, the package constants and the
// content-addressed blob store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarn_package/digest.hpp"
#include "zarn_package/error.hpp"

namespace kj {
class InputStream;
class OutputStream;
}  // namespace kj

namespace zarn_package {

inline constexpr std::uint32_t SCHEMA_VERSION = 2;
inline constexpr std::string_view DEVICE_TARGET = "zarn21";
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4c000;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9c000;
inline constexpr std::uint32_t BLOB_ZSTD_LEVEL = 3;

struct Blob {
  Digest digest{};
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
  friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;  // the message's default
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

using BlobIndexMap = std::unordered_map<Digest, std::uint64_t, DigestHash>;

namespace detail {
struct ApplicationAccess;
}

// The root of a package. Every field but the blob digest map is open to callers.
// Texts (`compiler_version`, the names of bindings, host calls and entry points, and a
// binding's `dtype`) must be valid UTF-8: `write` copies a text as it is and `read`
// refuses one that is not with `Utf8`, so a model holding such a text writes without
// complaint and never reads back.
class Application {
 public:
  std::string compiler_version = "0.1.0";
  // Filled by add_blob, which keeps the digest map beside it. A blob placed here directly
  // has no entry in that map: a later add_blob of the same bytes appends a second copy,
  // and the model is not == to the one read back, which holds an entry for every blob.
  // `write` stores each blob's `digest` as held, not recomputed, so `read` refuses the
  // package of a wrong one ("blob digest mismatch") or a repeated one ("duplicate package
  // blob digest").
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  // The empty model: compiler version "0.1.0", everything else empty.
  Application() = default;

  // Enters `bytes` once per content and returns its position in `blobs`; equal contents
  // share one position. A map entry for the digest that names a position past `blobs`,
  // or a blob with other bytes (the store changed behind its back), is a programming
  // error and aborts; blobs without an entry are not looked at (see `blobs`). A failed
  // allocation throws std::bad_alloc, SHA-256 missing from libcrypto Sha256Unavailable;
  // either leaves the store as it was. The process's first digest under memory shortage
  // may fail otherwise (see Sha256).
  std::uint64_t add_blob(std::vector<std::uint8_t> bytes);

  // Success when every package rule holds; otherwise `Invalid` with the first broken
  // rule's message.
  [[nodiscard]] Result<void> validate() const;

  // SHA-256 over the canonical encoding of the model; blobs enter by their digests.
  // Throws what Sha256 throws.
  [[nodiscard]] Digest build_digest() const;

  // Validates, then appends one package message to `output`. On failure nothing is
  // appended (a failing stream may have taken part of the message).
  [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& output) const;
  [[nodiscard]] Result<void> write(kj::OutputStream& output) const;

  // Reads exactly one package message from the front of `input` and proves it; the
  // bytes after the message are never read.
  [[nodiscard]] static Result<Application> read(std::span<const std::uint8_t> input);
  [[nodiscard]] static Result<Application> read(kj::InputStream& input);

  // The memory image of `physical_tile`, from its lowest segment address to its highest
  // segment end; `Invalid` for an unknown tile, a tile without segments, or a segment
  // that cannot be loaded ("invalid segment on tile N": a blob position past `blobs`,
  // `blob_offset` + `file_size` past the blob, `file_size` above `memory_size`, or
  // `address` + `memory_size` beyond 32 bits). No other package rule is applied: where
  // the file bytes of two segments fall on the same image bytes the later segment wins,
  // and a segment outside the tile memory window still builds its image, which for such
  // a model can approach 4 GiB. A failed allocation of the image throws std::bad_alloc.
  [[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;

  // The private digest-to-position map, read only.
  const BlobIndexMap& blob_indices() const { return blob_indices_; }

  friend bool operator==(const Application&, const Application&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Application& app);

 private:
  friend struct detail::ApplicationAccess;
  BlobIndexMap blob_indices_;
};

// Debug forms, one line each: `Segment { address: 311296, memory_size: 8, ... }`.
std::ostream& operator<<(std::ostream& out, const Blob& value);
std::ostream& operator<<(std::ostream& out, const Segment& value);
std::ostream& operator<<(std::ostream& out, const TileImage& value);
std::ostream& operator<<(std::ostream& out, const RegionSlice& value);
std::ostream& operator<<(std::ostream& out, const Binding& value);
std::ostream& operator<<(std::ostream& out, const HostPage& value);
std::ostream& operator<<(std::ostream& out, const HostSlice& value);
std::ostream& operator<<(std::ostream& out, const HostCall& value);
std::ostream& operator<<(std::ostream& out, const HostExchange& value);
std::ostream& operator<<(std::ostream& out, const EntryPoint& value);
std::ostream& operator<<(std::ostream& out, const DeviceConfigWrite& value);

}  // namespace zarn_package
