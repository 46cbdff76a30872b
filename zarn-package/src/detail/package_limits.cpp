/*
 * Tests a model against the package format's size limits before anything is built, stopping at the
 * first item that does not fit and returning `Invalid` that names it. A struct list is sized by
 * its element count and the words one schema element takes (data words plus pointer count); texts
 * and UInt32 lists are sized by their lengths. The order runs compiler version, blob list, tiles,
 * the three binding lists, host exchange, entry points, then configuration writes, and that order
 * decides which fault is reported. Blob contents are left to `check_stored_blob`, called once each
 * stored size is known.
 */
#include "detail/package_limits.hpp"

#include <zarn_package/schema/application.capnp.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/message_io.hpp"

namespace zarn_package::detail {
namespace {

namespace schema = application_capnp;

// Sizes the list by the schema struct `Struct`, not the C++ record, so one check serves every
// struct list.
template <class Struct, class Record>
bool list_fits(const std::vector<Record>& records) {
  return struct_list_fits(records.size(), words_per_element<Struct>());
}

// Builds the `Invalid` error; e.g. "tile list" gives "tile list is too large for the package
// format".
PackageError too_large(std::string what) {
  return PackageError::invalid(std::move(what) + " is too large for the package format");
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

Result<void> check_tiles(const std::vector<TileImage>& tiles) {
  // The tile list is checked before any tile's segments; a failing segment list is named by the
  // tile's physical tile number, not its place in the list.
  if (!list_fits<schema::TileImage>(tiles)) return too_large("tile list");
  for (const TileImage& tile : tiles) {
    if (!list_fits<schema::Segment>(tile.segments)) {
      return too_large("segment list of tile " + std::to_string(tile.physical_tile));
    }
  }
  return {};
}

Result<void> check_bindings(const std::vector<Binding>& bindings, std::string_view kind) {
  if (!list_fits<schema::Binding>(bindings)) return too_large(std::string(kind) + " list");
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    // The name is tested first and, when too long, reported by position, e.g. kind "weight" and i
    // = 3 give "name of weight 3"; only once it fits is it quoted into later messages.
    if (!text_fits(binding.name.size())) {
      return too_large("name of " + std::string(kind) + " " + std::to_string(i));
    }
    const std::string named = "binding " + quoted(binding.name);
    if (!text_fits(binding.dtype.size())) return too_large("dtype of " + named);
    if (!number_list_fits(binding.shape.size())) return too_large("shape of " + named);
    if (!list_fits<schema::RegionSlice>(binding.slices)) return too_large("slice list of " + named);
  }
  return {};
}

Result<void> check_host_call(const HostCall& call, std::size_t position) {
  // The name is checked before it is quoted; the rest then run inputs, outputs and the two
  // batch-end lists, and the first failure wins.
  if (!text_fits(call.name.size()))
    return too_large("name of host call " + std::to_string(position));
  const std::string named = "host call " + quoted(call.name);
  if (!list_fits<schema::HostSlice>(call.inputs)) return too_large("input slice list of " + named);
  if (!list_fits<schema::HostSlice>(call.outputs))
    return too_large("output slice list of " + named);
  if (!number_list_fits(call.input_batch_ends.size())) {
    return too_large("input batch ends of " + named);
  }
  if (!number_list_fits(call.output_batch_ends.size())) {
    return too_large("output batch ends of " + named);
  }
  return {};
}

Result<void> check_host_exchange(const HostExchange& host) {
  if (!list_fits<schema::HostPage>(host.pages)) return too_large("host page list");
  if (!number_list_fits(host.attach_order.size())) return too_large("attach order");
  if (!list_fits<schema::HostCall>(host.calls)) return too_large("host call list");
  // Calls are checked only after the call list itself fits, so `i` is the call's index.
  for (std::size_t i = 0; i < host.calls.size(); ++i) {
    if (auto checked = check_host_call(host.calls[i], i); !checked) return checked;
  }
  return {};
}

Result<void> check_entry_points(const std::vector<EntryPoint>& entry_points) {
  if (!list_fits<schema::EntryPoint>(entry_points)) return too_large("entry point list");
  for (std::size_t i = 0; i < entry_points.size(); ++i) {
    if (!text_fits(entry_points[i].name.size())) {
      return too_large("name of entry point " + std::to_string(i));
    }
  }
  return {};
}

}  // namespace

Result<void> check_package_limits(const Application& app) {
  if (!text_fits(app.compiler_version.size())) return too_large("compiler version");
  if (!list_fits<schema::Blob>(app.blobs)) return too_large("blob list");
  // A blob's stored form is known only once it is compressed: check_stored_blob.
  if (auto checked = check_tiles(app.tiles); !checked) return checked;
  if (auto checked = check_bindings(app.inputs, "input"); !checked) return checked;
  if (auto checked = check_bindings(app.outputs, "output"); !checked) return checked;
  if (auto checked = check_bindings(app.weights, "weight"); !checked) return checked;
  if (auto checked = check_host_exchange(app.host_exchange); !checked) return checked;
  if (auto checked = check_entry_points(app.entry_points); !checked) return checked;
  if (!list_fits<schema::DeviceConfigWrite>(app.device_config_writes)) {
    return too_large("device configuration write list");
  }
  return {};
}

Result<void> check_stored_blob(std::size_t position, std::uint64_t stored_bytes) {
  // E.g. position 2 gives "blob 2 is too large for the package format".
  if (!data_fits(stored_bytes)) return too_large("blob " + std::to_string(position));
  return {};
}

}  // namespace zarn_package::detail
