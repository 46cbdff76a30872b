/*
 * Keeps an Application's blob store free of duplicates by SHA-256 digest, and renders the model's
 * records as text. add_blob looks up the digest of the new content in blob_indices_. When the same
 * bytes are already stored it returns their position; otherwise it appends a Blob and records the
 * new position. A disagreement between the map and the list ends the process rather than return a
 * wrong position. Each operator<< writes one record through detail::RecordWriter, and the
 * Application printer also shows the private digest map.
 */
#include "zarn_package/model.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "detail/debug_format.hpp"
#include "zarn_package/digest.hpp"

namespace zarn_package {

namespace {

// The map and the blob list disagree: someone changed `blobs` behind the store, or
// two contents share a digest. Returning any position would hand out wrong bytes.
[[noreturn]] void broken_blob_store(const char* what, std::uint64_t position) {
  // The report is written straight to stderr, and abort then ends the process without unwinding,
  // so no destructor runs and no caller can go on with the inconsistent store.
  std::fprintf(stderr,
               "zarn_package: Application::add_blob: blob store invariant violated: %s "
               "(position %llu)\n",
               what, static_cast<unsigned long long>(position));
  std::abort();
}

}  // namespace

std::uint64_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  // The digest of the whole content is the key, so adding the same bytes twice yields the same
  // position: on an empty store two calls with equal bytes both return 0.
  const Digest digest = Sha256::of(bytes);
  if (const auto found = blob_indices_.find(digest); found != blob_indices_.end()) {
    const std::uint64_t position = found->second;
    // A recorded position must index blobs; one at or past blobs.size() means the list shrank or
    // was replaced behind the map.
    if (position >= blobs.size()) {
      broken_blob_store("recorded position lies outside blobs", position);
    }
    // The bytes are compared in full, not just by digest, so two different contents that share a
    // digest are caught instead of being merged.
    if (blobs[position].bytes != bytes) {
      broken_blob_store("stored bytes differ from the bytes of the same digest", position);
    }
    return position;
  }
  // Entered in the index first and taken out again if the list cannot grow, so that a
  // failed allocation leaves the store as it was.
  const std::uint64_t position = blobs.size();
  // The lookup above failed, so emplace always inserts here and .first is the new entry, which the
  // catch below can erase.
  const auto entry = blob_indices_.emplace(digest, position).first;
  try {
    blobs.push_back(Blob{.digest = digest, .bytes = std::move(bytes)});
  } catch (...) {
    // Undoing the entry keeps the map from pointing at a position past the end of blobs.
    blob_indices_.erase(entry);
    throw;
  }
  // Positions are handed out in order: the n-th distinct content gets position n-1, its index in
  // blobs.
  return position;
}

// The whole byte vector is printed, so the output grows with the size of the blob.
std::ostream& operator<<(std::ostream& out, const Blob& value) {
  detail::RecordWriter(out, "Blob")
      .field("digest", value.digest)
      .field("bytes", value.bytes)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const Segment& value) {
  detail::RecordWriter(out, "Segment")
      .field("address", value.address)
      .field("memory_size", value.memory_size)
      .field("blob", value.blob)
      .field("blob_offset", value.blob_offset)
      .field("file_size", value.file_size)
      .field("flags", value.flags)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const TileImage& value) {
  detail::RecordWriter(out, "TileImage")
      .field("physical_tile", value.physical_tile)
      .field("entry_point", value.entry_point)
      .field("command_address", value.command_address)
      .field("diagnostic_address", value.diagnostic_address)
      .field("segments", value.segments)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const RegionSlice& value) {
  detail::RecordWriter(out, "RegionSlice")
      .field("tile", value.tile)
      .field("tile_address", value.tile_address)
      .field("file_offset", value.file_offset)
      .field("size", value.size)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const Binding& value) {
  detail::RecordWriter(out, "Binding")
      .field("name", value.name)
      .field("dtype", value.dtype)
      .field("shape", value.shape)
      .field("slices", value.slices)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const HostPage& value) {
  detail::RecordWriter(out, "HostPage")
      .field("index", value.index)
      .field("size", value.size)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const HostSlice& value) {
  detail::RecordWriter(out, "HostSlice")
      .field("page", value.page)
      .field("page_offset", value.page_offset)
      .field("file_offset", value.file_offset)
      .field("size", value.size)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const HostCall& value) {
  detail::RecordWriter(out, "HostCall")
      .field("name", value.name)
      .field("command", value.command)
      .field("phases", value.phases)
      .field("inputs", value.inputs)
      .field("outputs", value.outputs)
      .field("invocations", value.invocations)
      .field("input_batch_ends", value.input_batch_ends)
      .field("output_batch_ends", value.output_batch_ends)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const HostExchange& value) {
  detail::RecordWriter(out, "HostExchange")
      .field("startup_mark", value.startup_mark)
      .field("command_page", value.command_page)
      .field("command_offset", value.command_offset)
      .field("pages", value.pages)
      .field("attach_order", value.attach_order)
      .field("calls", value.calls)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const EntryPoint& value) {
  detail::RecordWriter(out, "EntryPoint")
      .field("name", value.name)
      .field("command", value.command)
      .field("external_syncs", value.external_syncs)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const DeviceConfigWrite& value) {
  detail::RecordWriter(out, "DeviceConfigWrite")
      .field("offset", value.offset)
      .field("value", value.value)
      .finish();
  return out;
}

namespace {

// The blob map prints as `{[..32 values..]: position, ...}` in its own order.
struct BlobIndicesForm {
  const BlobIndexMap& map;
};

std::ostream& operator<<(std::ostream& out, const BlobIndicesForm& form) {
  out << '{';
  bool first = true;
  // Entries come in the map's iteration order, not sorted by position.
  for (const auto& [digest, position] : form.map) {
    // The separator goes before every entry except the first.
    if (!first) out << ", ";
    first = false;
    detail::write_value(out, digest);
    out << ": ";
    detail::write_value(out, position);
  }
  return out << '}';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Application& app) {
  // The private digest map is printed last through its own wrapper, so the output shows both the
  // list and the map that add_blob requires to agree.
  detail::RecordWriter(out, "Application")
      .field("compiler_version", app.compiler_version)
      .field("blobs", app.blobs)
      .field("tiles", app.tiles)
      .field("inputs", app.inputs)
      .field("outputs", app.outputs)
      .field("weights", app.weights)
      .field("host_exchange", app.host_exchange)
      .field("entry_points", app.entry_points)
      .field("device_config_writes", app.device_config_writes)
      .field("blob_indices", BlobIndicesForm{app.blob_indices_})
      .finish();
  return out;
}

}  // namespace zarn_package
