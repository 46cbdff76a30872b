// Package message -> application model. Every field is fetched at the step that needs
// it and not before, and the first failing step ends the read, so the order of the
// steps below decides which error a message with several faults yields.
#include <capnp/message.h>
#include <kj/io.h>
#include <zarn_package/schema/application.capnp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "detail/application_access.hpp"
#include "detail/capnp_boundary.hpp"
#include "detail/event_target.hpp"
#include "detail/message_input.hpp"
#include "detail/message_io.hpp"
#include "detail/record_conversion.hpp"
#include "detail/zstd_codec.hpp"
#include "zarn_package/digest.hpp"
#include "zarn_package/events.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {
namespace {

namespace schema = application_capnp;

using detail::EVENT_TARGET;

std::span<const std::uint8_t> bytes_of(capnp::Data::Reader data) {
  return {data.begin(), data.size()};
}

bool digest_matches(capnp::Data::Reader stored, const Digest& digest) {
  return stored.size() == digest.size() &&
         std::memcmp(stored.begin(), digest.data(), digest.size()) == 0;
}

PackageError incompatible_header() { return PackageError::invalid("incompatible package header"); }

// The target is fetched only once the schema version has passed, and a target that
// cannot be read or decoded is reported as such, not as a mismatch.
Result<void> check_header(schema::Application::Reader root) {
  if (root.getSchemaVersion() != SCHEMA_VERSION) return incompatible_header();
  auto target = detail::read_text(root.getTarget());
  if (!target) return std::move(target).error();
  if (*target != DEVICE_TARGET) return incompatible_header();
  if (root.getTileMemoryBase() != TILE_MEMORY_BASE) return incompatible_header();
  if (root.getTileMemorySize() != TILE_MEMORY_SIZE) return incompatible_header();
  return {};
}

// Within one blob: data, codec, decoding, digest compared, digest unique. A blob larger
// than one Data field is legitimate here: only its compressed form has to fit.
Result<void> read_blob(schema::Blob::Reader blob, detail::ZstdDecoder& decoder, Application& app) {
  const auto data = bytes_of(blob.getData());
  // The generated accessor passes undefined enumerants through.
  const auto codec = static_cast<std::uint16_t>(blob.getCodec());
  Result<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>();
  if (codec == static_cast<std::uint16_t>(schema::BlobCodec::RAW)) {
    bytes = std::vector<std::uint8_t>(data.begin(), data.end());
  } else if (codec == static_cast<std::uint16_t>(schema::BlobCodec::ZSTD)) {
    bytes = decoder.decompress(data, blob.getUncompressedSize());
  } else {
    return PackageError(NotInSchema{codec});
  }
  if (!bytes) return std::move(bytes).error();

  const Digest digest = Sha256::of(*bytes);
  if (!digest_matches(blob.getSha256(), digest)) {
    return PackageError::invalid("blob digest mismatch");
  }
  BlobIndexMap& indices = detail::ApplicationAccess::blob_indices(app);
  if (indices.contains(digest)) return PackageError::invalid("duplicate package blob digest");
  indices.emplace(digest, app.blobs.size());
  app.blobs.push_back(Blob{digest, std::move(*bytes)});
  return {};
}

Result<void> read_blobs(capnp::List<schema::Blob>::Reader blobs, Application& app) {
  app.blobs.reserve(blobs.size());
  detail::ZstdDecoder decoder;
  for (const auto blob : blobs) {
    if (auto read = read_blob(blob, decoder, app); !read) return read;
  }
  return {};
}

// The conversions, each list or struct fetched right before it is converted.
Result<void> read_records(schema::Application::Reader root, Application& app) {
  auto tiles = detail::read_tiles(root.getTiles());
  if (!tiles) return std::move(tiles).error();
  app.tiles = std::move(*tiles);

  auto inputs = detail::read_bindings(root.getInputs());
  if (!inputs) return std::move(inputs).error();
  app.inputs = std::move(*inputs);
  auto outputs = detail::read_bindings(root.getOutputs());
  if (!outputs) return std::move(outputs).error();
  app.outputs = std::move(*outputs);
  auto weights = detail::read_bindings(root.getWeights());
  if (!weights) return std::move(weights).error();
  app.weights = std::move(*weights);

  auto host = detail::read_host_exchange(root.getHostExchange());
  if (!host) return std::move(host).error();
  app.host_exchange = std::move(*host);

  const auto entry_points = root.getEntryPoints();
  app.entry_points.reserve(entry_points.size());
  for (const auto element : entry_points) {
    auto entry = detail::read_entry_point(element);
    if (!entry) return std::move(entry).error();
    app.entry_points.push_back(std::move(*entry));
  }

  const auto writes = root.getDeviceConfigWrites();
  app.device_config_writes.reserve(writes.size());
  for (const auto element : writes) {
    app.device_config_writes.push_back(detail::read_device_config_write(element));
  }
  return {};
}

Result<Application> read_package(detail::ReceivedMessage& message) {
  const auto root = message.reader().getRoot<schema::Application>();
  if (auto header = check_header(root); !header) return std::move(header).error();

  auto compiler_version = detail::read_text(root.getCompilerVersion());
  if (!compiler_version) return std::move(compiler_version).error();
  Application app;
  app.compiler_version = std::move(*compiler_version);

  if (auto blobs = read_blobs(root.getBlobs(), app); !blobs) return std::move(blobs).error();
  if (auto records = read_records(root, app); !records) return std::move(records).error();

  // The rules come first, so a package that breaks one is reported by its own message
  // even when its build digest is wrong as well.
  if (auto valid = app.validate(); !valid) return std::move(valid).error();
  if (!digest_matches(root.getBuildDigest(), app.build_digest())) {
    return PackageError::invalid("build digest mismatch");
  }

  if (events::enabled(events::Level::Info)) {
    events::emit(events::Level::Info, EVENT_TARGET, "application package read",
                 {{"tiles", std::uint64_t{app.tiles.size()}},
                  {"blobs", std::uint64_t{app.blobs.size()}},
                  {"compiler", app.compiler_version}});
  }
  return app;
}

void emit_read_start() {
  if (events::enabled(events::Level::Info)) {
    events::emit(events::Level::Info, EVENT_TARGET, "reading application package");
  }
}

}  // namespace

Result<Application> Application::read(std::span<const std::uint8_t> input) {
  return detail::guard_capnp([&]() -> Result<Application> {
    emit_read_start();
    auto message = detail::receive_message(input);
    if (!message) return std::move(message).error();
    return read_package(**message);
  });
}

Result<Application> Application::read(kj::InputStream& input) {
  return detail::guard_capnp([&]() -> Result<Application> {
    emit_read_start();
    auto message = detail::receive_message(input);
    if (!message) return std::move(message).error();
    return read_package(**message);
  });
}

}  // namespace zarn_package
