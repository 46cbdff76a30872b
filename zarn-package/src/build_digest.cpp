// The canonical encoding of a model that its build digest covers: little-endian
// integers, every sequence and text preceded by its 64-bit length, blobs by their stored
// digests, and two labelled blocks that appear only when they carry something.
#include <cstdint>
#include <span>
#include <string_view>

#include "detail/little_endian.hpp"
#include "zarn_package/digest.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {

namespace {

// Feeds every value into one running SHA-256 in call order, so the sequence of calls alone defines
// the encoding. `u64` and `len` go through the same function, so a count and a 64-bit field encode
// alike.
class Encoder {
 public:
  void u32(std::uint32_t value) { hash_.update(detail::little_endian(value)); }
  void u64(std::uint64_t value) { hash_len(hash_, value); }
  void len(std::size_t count) { hash_len(hash_, count); }
  void str(std::string_view text) { hash_string(hash_, text); }
  // A label goes in raw, with no length before it, so an optional block's presence shows in the
  // hashed bytes.
  void label(std::string_view text) { hash_.update(text); }
  void digest(const Digest& value) { hash_.update(value); }
  Digest finish() { return hash_.finalize(); }

  // The count before the values keeps adjacent lists apart: [] then [1, 2] feeds counts 0 and 2,
  // while [1] then [2] feeds 1 and 1.
  void u32s(std::span<const std::uint32_t> values) {
    len(values.size());
    for (const std::uint32_t value : values) u32(value);
  }

 private:
  Sha256 hash_;
};

// Fields go in a fixed order; reordering these calls, or adding one, changes the digest of every
// package.
void encode_tile(Encoder& encoder, const TileImage& tile) {
  encoder.u32(tile.physical_tile);
  encoder.u32(tile.entry_point);
  encoder.u32(tile.command_address);
  encoder.u32(tile.diagnostic_address);
  encoder.len(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    encoder.u32(segment.address);
    encoder.u32(segment.memory_size);
    encoder.u64(segment.blob);
    encoder.u64(segment.blob_offset);
    encoder.u32(segment.file_size);
    encoder.u32(segment.flags);
  }
}

void encode_bindings(Encoder& encoder, const std::vector<Binding>& bindings) {
  encoder.len(bindings.size());
  for (const Binding& binding : bindings) {
    encoder.str(binding.name);
    encoder.str(binding.dtype);
    encoder.u32s(binding.shape);
    encoder.len(binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      encoder.u32(slice.tile);
      encoder.u32(slice.tile_address);
      encoder.u64(slice.file_offset);
      encoder.u64(slice.size);
    }
  }
}

void encode_host_slices(Encoder& encoder, const std::vector<HostSlice>& slices) {
  encoder.len(slices.size());
  for (const HostSlice& slice : slices) {
    encoder.u32(slice.page);
    encoder.u64(slice.page_offset);
    encoder.u64(slice.file_offset);
    encoder.u64(slice.size);
  }
}

void encode_host_call(Encoder& encoder, const HostCall& call) {
  encoder.str(call.name);
  encoder.u32(call.command);
  encoder.u32(call.phases);
  encoder.u32(call.invocations);
  encode_host_slices(encoder, call.inputs);
  encode_host_slices(encoder, call.outputs);
  // An unbatched call feeds nothing here, so its digest does not depend on batching.
  if (!call.input_batch_ends.empty() || !call.output_batch_ends.empty()) {
    encoder.label("host-batches");
    // Once either list is non-empty, both are written with their counts: inputs [2, 4] and outputs
    // [] feed 2, 2, 4, 0.
    encoder.u32s(call.input_batch_ends);
    encoder.u32s(call.output_batch_ends);
  }
}

void encode_host_exchange(Encoder& encoder, const HostExchange& exchange) {
  encoder.u32(exchange.startup_mark);
  encoder.u32(exchange.command_page);
  encoder.u64(exchange.command_offset);
  encoder.len(exchange.pages.size());
  for (const HostPage& page : exchange.pages) {
    encoder.u32(page.index);
    encoder.u64(page.size);
  }
  encoder.u32s(exchange.attach_order);
  encoder.len(exchange.calls.size());
  for (const HostCall& call : exchange.calls) encode_host_call(encoder, call);
}

void encode_entry_point(Encoder& encoder, const EntryPoint& entry) {
  encoder.str(entry.name);
  encoder.u32(entry.command);
  // Likewise an entry point without external syncs feeds nothing for them.
  if (entry.external_syncs != 0) {
    encoder.label("external-syncs");
    encoder.u32(entry.external_syncs);
  }
}

}  // namespace

// Starts from the schema version, device target and tile memory layout, so the same content built
// for another target or layout gets another digest.
Digest Application::build_digest() const {
  Encoder encoder;
  encoder.u32(SCHEMA_VERSION);
  encoder.str(DEVICE_TARGET);
  encoder.u32(TILE_MEMORY_BASE);
  encoder.u32(TILE_MEMORY_SIZE);
  encoder.str(compiler_version);

  encoder.len(blobs.size());
  // A blob's bytes enter only through its stored digest field; the blob data itself is not hashed
  // here.
  for (const Blob& blob : blobs) encoder.digest(blob.digest);

  encoder.len(tiles.size());
  for (const TileImage& tile : tiles) encode_tile(encoder, tile);

  // Each binding list carries its own count, so moving a binding from inputs to weights changes
  // the digest even when the set of bindings is the same.
  encode_bindings(encoder, inputs);
  encode_bindings(encoder, outputs);
  encode_bindings(encoder, weights);

  encode_host_exchange(encoder, host_exchange);

  encoder.len(entry_points.size());
  for (const EntryPoint& entry : entry_points) encode_entry_point(encoder, entry);

  encoder.len(device_config_writes.size());
  // Writes are hashed in their stored order, so the same writes in another order give another
  // digest.
  for (const DeviceConfigWrite& write : device_config_writes) {
    encoder.u32(write.offset);
    encoder.u32(write.value);
  }
  return encoder.finish();
}

}  // namespace zarn_package
