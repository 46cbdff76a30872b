// Application model -> package message. Objects land in the message in the order they
// are created, so the order of the text, data and list calls below fixes the bytes of
// the package; number setters create nothing and may come in any order.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zarn_package/schema/application.capnp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "detail/capnp_boundary.hpp"
#include "detail/event_target.hpp"
#include "detail/message_io.hpp"
#include "detail/package_limits.hpp"
#include "detail/zstd_codec.hpp"
#include "zarn_package/digest.hpp"
#include "zarn_package/events.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {
namespace {

namespace schema = application_capnp;

using detail::count32;
using detail::data_of;
using detail::EVENT_TARGET;
using detail::text_of;

// Copies each number to the same position in `output`. The caller's init call has already sized
// the list to `numbers.size()`, so every index is in range. Setting numbers creates no objects, so
// this can be called wherever its list was created.
void write_numbers(capnp::List<std::uint32_t>::Builder output,
                   const std::vector<std::uint32_t>& numbers) {
  for (std::size_t i = 0; i < numbers.size(); ++i) output.set(count32(i), numbers[i]);
}

// For each tile it sets four numbers and then creates that tile's segment list. Segment lists
// therefore land in the message in tile order, and each segment's fields are plain numbers.
void write_tiles(capnp::List<schema::TileImage>::Builder output,
                 const std::vector<TileImage>& tiles) {
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto record = output[count32(i)];
    record.setPhysicalTile(tile.physical_tile);
    record.setEntryPoint(tile.entry_point);
    record.setCommandAddress(tile.command_address);
    record.setDiagnosticAddress(tile.diagnostic_address);
    // This creates an object, so where the call sits in the tile loop decides where each tile's
    // segment list lands in the message.
    auto segments = record.initSegments(count32(tile.segments.size()));
    for (std::size_t j = 0; j < tile.segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto out = segments[count32(j)];
      out.setAddress(segment.address);
      out.setMemorySize(segment.memory_size);
      out.setBlobIndex(static_cast<std::uint32_t>(segment.blob));  // below the blob count
      out.setBlobOffset(segment.blob_offset);
      out.setFileSize(segment.file_size);
      out.setFlags(segment.flags);
    }
  }
}

// Each binding creates four objects in a fixed order: name text, dtype text, shape list, slice
// list. This runs for inputs, outputs and weights in turn, so that order and the order of the
// three calls fix the bytes.
void write_bindings(capnp::List<schema::Binding>::Builder output,
                    const std::vector<Binding>& bindings) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto record = output[count32(i)];
    record.setName(text_of(binding.name));
    record.setDtype(text_of(binding.dtype));
    write_numbers(record.initShape(count32(binding.shape.size())), binding.shape);
    auto slices = record.initSlices(count32(binding.slices.size()));
    for (std::size_t k = 0; k < binding.slices.size(); ++k) {
      const RegionSlice& slice = binding.slices[k];
      auto out = slices[count32(k)];
      out.setTile(slice.tile);
      out.setTileAddress(slice.tile_address);
      out.setFileOffset(slice.file_offset);
      out.setSize(slice.size);
    }
  }
}

// Only number setters run here, so the order of these setters does not affect the message bytes.
void write_host_slices(capnp::List<schema::HostSlice>::Builder output,
                       const std::vector<HostSlice>& slices) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const HostSlice& slice = slices[i];
    auto out = output[count32(i)];
    out.setPage(slice.page);
    out.setPageOffset(slice.page_offset);
    out.setFileOffset(slice.file_offset);
    out.setSize(slice.size);
  }
}

// Sets the three startup numbers, then creates the page list, the attach-order list and the call
// list in that order. Each call then adds its name text and four lists.
void write_host_exchange(schema::HostExchange::Builder output, const HostExchange& host) {
  output.setStartupMark(host.startup_mark);
  output.setCommandPage(host.command_page);
  output.setCommandOffset(host.command_offset);
  auto pages = output.initPages(count32(host.pages.size()));
  for (std::size_t i = 0; i < host.pages.size(); ++i) {
    auto page = pages[count32(i)];
    page.setIndex(host.pages[i].index);
    page.setSize(host.pages[i].size);
  }
  write_numbers(output.initAttachOrder(count32(host.attach_order.size())), host.attach_order);
  auto calls = output.initCalls(count32(host.calls.size()));
  for (std::size_t i = 0; i < host.calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    auto record = calls[count32(i)];
    record.setName(text_of(call.name));
    record.setCommand(call.command);
    record.setPhases(call.phases);
    record.setInvocations(call.invocations);
    // The batch-end lists come before the slice lists: this order fixes the bytes.
    write_numbers(record.initInputBatchEnds(count32(call.input_batch_ends.size())),
                  call.input_batch_ends);
    write_numbers(record.initOutputBatchEnds(count32(call.output_batch_ends.size())),
                  call.output_batch_ends);
    // Inputs are created before outputs, after both batch-end lists. Swapping any of these calls
    // changes the bytes of the package.
    write_host_slices(record.initInputs(count32(call.inputs.size())), call.inputs);
    write_host_slices(record.initOutputs(count32(call.outputs.size())), call.outputs);
  }
}

// The stored digest is the model's, not recomputed; zstd output is kept only when it is
// strictly shorter than the bytes, so an empty blob is always stored raw. Only the
// stored form has to fit one Data field, so a large blob that compresses well is written.
Result<void> write_blob(schema::Blob::Builder output, std::size_t position, const Blob& blob) {
  // The digest text is created before the stored data, so each blob's digest precedes its bytes in
  // the message.
  output.setSha256(data_of(blob.digest));
  // Records the raw length whichever codec is chosen below.
  output.setUncompressedSize(blob.bytes.size());
  auto compressed = detail::zstd_compress(blob.bytes, static_cast<int>(BLOB_ZSTD_LEVEL));
  // A compression failure stops here, before the codec and data are set. The error passes up
  // through `build_message`, so nothing is delivered.
  if (!compressed) return std::move(compressed).error();
  // Example: 1000 raw bytes that compress to 400 are stored as ZSTD. 10 raw bytes that compress to
  // 19, or to exactly 10, are stored raw.
  const bool store_compressed = compressed->size() < blob.bytes.size();
  const std::span<const std::uint8_t> stored =
      store_compressed ? std::span<const std::uint8_t>(*compressed) : blob.bytes;
  // The limit is checked against the chosen stored form, together with the blob's position in the
  // list.
  if (auto fits = detail::check_stored_blob(position, stored.size()); !fits) return fits;
  if (events::enabled(events::Level::Debug)) {
    // The compressed size is logged even when the raw bytes are the ones stored.
    events::emit(events::Level::Debug, EVENT_TARGET, "encoded package blob",
                 {{"blob", std::uint64_t{position}},
                  {"raw_bytes", std::uint64_t{blob.bytes.size()}},
                  {"compressed_bytes", std::uint64_t{compressed->size()}}});
  }
  output.setCodec(store_compressed ? schema::BlobCodec::ZSTD : schema::BlobCodec::RAW);
  output.setData(data_of(stored));
  return {};
}

// Fills `message` from `app` and returns the build digest stored last.
Result<Digest> build_message(const Application& app, capnp::MessageBuilder& message) {
  // The root's numbers and its two texts are set first. The target text is copied from
  // `DEVICE_TARGET`, not from the model.
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(SCHEMA_VERSION);
  root.setCompilerVersion(text_of(app.compiler_version));
  root.setTarget(text_of(std::string(DEVICE_TARGET)));
  root.setTileMemoryBase(TILE_MEMORY_BASE);
  root.setTileMemorySize(TILE_MEMORY_SIZE);

  // Blobs are written in list order. The first blob that fails returns its error, and no later
  // blob is compressed or written.
  auto blobs = root.initBlobs(count32(app.blobs.size()));
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    if (auto written = write_blob(blobs[count32(i)], i, app.blobs[i]); !written) {
      return std::move(written).error();
    }
  }

  // The order of tiles, inputs, outputs, weights, host exchange, entry points and configuration
  // writes fixes the bytes of the package.
  write_tiles(root.initTiles(count32(app.tiles.size())), app.tiles);
  write_bindings(root.initInputs(count32(app.inputs.size())), app.inputs);
  write_bindings(root.initOutputs(count32(app.outputs.size())), app.outputs);
  write_bindings(root.initWeights(count32(app.weights.size())), app.weights);
  write_host_exchange(root.initHostExchange(), app.host_exchange);

  auto entry_points = root.initEntryPoints(count32(app.entry_points.size()));
  for (std::size_t i = 0; i < app.entry_points.size(); ++i) {
    const EntryPoint& entry = app.entry_points[i];
    auto record = entry_points[count32(i)];
    record.setName(text_of(entry.name));
    record.setCommand(entry.command);
    record.setExternalSyncs(entry.external_syncs);
  }

  auto writes = root.initDeviceConfigWrites(count32(app.device_config_writes.size()));
  for (std::size_t i = 0; i < app.device_config_writes.size(); ++i) {
    auto record = writes[count32(i)];
    record.setOffset(app.device_config_writes[i].offset);
    record.setValue(app.device_config_writes[i].value);
  }

  // The digest comes from the model through `build_digest`, which is not given the message. It is
  // returned so the caller can report it.
  const Digest digest = app.build_digest();
  root.setBuildDigest(data_of(digest));
  return digest;
}

// The steps shared by both overloads; `deliver` hands the finished message to the sink
// in one stream-writer call.
template <class Deliver>
Result<void> write_package(const Application& app, Deliver&& deliver) {
  // Validation and limit checks run before any event is emitted or message is built, so an invalid
  // application yields no bytes and no Info events.
  if (auto valid = app.validate(); !valid) return valid;
  if (auto fits = detail::check_package_limits(app); !fits) return fits;
  if (events::enabled(events::Level::Info)) {
    events::emit(
        events::Level::Info, EVENT_TARGET, "writing application package",
        {{"tiles", std::uint64_t{app.tiles.size()}}, {"blobs", std::uint64_t{app.blobs.size()}}});
  }
  return detail::guard_capnp([&]() -> Result<void> {
    capnp::MallocMessageBuilder message;
    // If a blob fails, the function returns here, so `deliver` is never called and the sink
    // receives nothing.
    auto digest = build_message(app, message);
    if (!digest) return std::move(digest).error();
    // Delivery happens only once the whole message is built. The "written" event follows it.
    deliver(message);
    if (events::enabled(events::Level::Info)) {
      events::emit(events::Level::Info, EVENT_TARGET, "application package written",
                   {{"digest", hex_digest(*digest)}});
    }
    return {};
  });
}

}  // namespace

// Each overload is guarded as a whole: the checks and the start event allocate too.
Result<void> Application::write(std::vector<std::uint8_t>& output) const {
  // The vector overload hands the finished message to `append_message` along with the caller's
  // vector.
  return detail::guard_capnp([&] {
    return write_package(*this, [&output](capnp::MessageBuilder& message) {
      detail::append_message(output, message);
    });
  });
}

Result<void> Application::write(kj::OutputStream& output) const {
  return detail::guard_capnp([&] {
    return write_package(*this, [&output](capnp::MessageBuilder& message) {
      // The caller's stream is wrapped in `CallerOutputStream` and given to `capnp::writeMessage`,
      // which writes the standard framed message in one call.
      detail::CallerOutputStream sink(output);
      capnp::writeMessage(sink, message);
    });
  });
}

}  // namespace zarn_package
