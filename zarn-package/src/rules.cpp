#include "zarn_package/rules.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detail/bounds.hpp"

namespace zarn_package {

namespace {

constexpr std::uint32_t WINDOW_START = TILE_MEMORY_BASE;
constexpr std::uint32_t WINDOW_END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t COMMAND_SPAN = 4;
constexpr std::uint32_t CONFIG_ALIGNMENT = 4;

using PageSizes = std::unordered_map<std::uint32_t, std::uint64_t>;

PackageError invalid(std::string message) { return PackageError::invalid(std::move(message)); }

std::string with_name(std::string_view before, std::string_view name, std::string_view after) {
  std::string message;
  message.reserve(before.size() + name.size() + after.size());
  message.append(before).append(name).append(after);
  return message;
}

Result<void> check_device_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> config_offsets;
  config_offsets.reserve(writes.size());
  for (const DeviceConfigWrite& write : writes) {
    // Alignment first: an unaligned offset never reaches the set.
    if (write.offset % CONFIG_ALIGNMENT != 0 || !config_offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

Result<void> check_segment(const Segment& segment, const std::vector<Blob>& blobs,
                           std::uint32_t physical_tile) {
  if (segment.memory_size > U32_MAX - segment.address) {
    return invalid("segment address overflow");
  }
  const std::uint32_t end = segment.address + segment.memory_size;
  const bool inside = segment.address >= WINDOW_START && end <= WINDOW_END &&
                      segment.file_size <= segment.memory_size && segment.blob < blobs.size() &&
                      detail::fits_within<std::uint64_t>(segment.blob_offset, segment.file_size,
                                                         blobs[segment.blob].bytes.size());
  if (!inside) return invalid("invalid segment on tile " + std::to_string(physical_tile));
  return {};
}

// One sort of the non-empty ranges, then neighbours: any overlap makes some adjacent
// pair overlap once the ranges are ordered by start.
Result<void> check_overlaps(const TileImage& tile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    if (segment.memory_size != 0) {
      ranges.emplace_back(segment.address, segment.address + segment.memory_size);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  const auto overlap = std::adjacent_find(
      ranges.begin(), ranges.end(),
      [](const auto& first, const auto& second) { return first.second > second.first; });
  if (overlap == ranges.end()) return {};
  const auto& first = *overlap;
  const auto& second = *std::next(overlap);
  return invalid("overlapping segments on tile " + std::to_string(tile.physical_tile) + ": " +
                 detail::hex_address(first.first) + ".." + detail::hex_address(first.second) +
                 " and " + detail::hex_address(second.first) + ".." +
                 detail::hex_address(second.second));
}

Result<void> check_tiles(const Application& app) {
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(app.tiles.size());
  for (const TileImage& tile : app.tiles) {
    if (!seen.insert(tile.physical_tile).second) {
      return invalid("duplicate physical tile " + std::to_string(tile.physical_tile));
    }
    for (const Segment& segment : tile.segments) {
      if (auto checked = check_segment(segment, app.blobs, tile.physical_tile); !checked) {
        return checked;
      }
    }
    if (auto checked = check_overlaps(tile); !checked) return checked;
  }
  return {};
}

Result<void> check_binding_slice(const Binding& binding, const RegionSlice& slice,
                                 const std::unordered_set<std::uint32_t>& tile_ids) {
  if (slice.size > U32_MAX)
    return invalid(with_name("binding ", binding.name, " slice is too large"));
  const auto size = static_cast<std::uint32_t>(slice.size);
  if (size > U32_MAX - slice.tile_address) return invalid("binding address overflow");
  const std::uint32_t end = slice.tile_address + size;
  if (!tile_ids.contains(slice.tile) || slice.tile_address < WINDOW_START || end > WINDOW_END) {
    return invalid(with_name("binding ", binding.name, " references invalid tile memory"));
  }
  return {};
}

Result<void> check_bindings(const Application& app) {
  std::unordered_set<std::uint32_t> tile_ids;
  tile_ids.reserve(app.tiles.size());
  for (const TileImage& tile : app.tiles) tile_ids.insert(tile.physical_tile);

  // Views of the model's own names: nothing is copied.
  std::unordered_set<std::string_view> binding_names;
  binding_names.reserve(app.inputs.size() + app.outputs.size() + app.weights.size());
  for (const std::vector<Binding>* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !binding_names.insert(binding.name).second) {
        return invalid(with_name("empty or duplicate binding ", binding.name, ""));
      }
      for (const RegionSlice& slice : binding.slices) {
        if (auto checked = check_binding_slice(binding, slice, tile_ids); !checked) {
          return checked;
        }
      }
    }
  }
  return {};
}

Result<void> check_page_table(const HostExchange& exchange, PageSizes& pages) {
  pages.reserve(exchange.pages.size());
  for (const HostPage& page : exchange.pages) pages.emplace(page.index, page.size);
  if (pages.size() < exchange.pages.size()) return invalid("invalid host page table");
  for (const std::uint32_t index : exchange.attach_order) {
    if (!pages.contains(index)) return invalid("invalid host page table");
  }
  return {};
}

Result<void> check_startup(const HostExchange& exchange, const PageSizes& pages) {
  if (exchange.calls.empty()) return {};
  const auto page = pages.find(exchange.command_page);
  if (page == pages.end() ||
      !detail::fits_within<std::uint64_t>(exchange.command_offset, COMMAND_SPAN, page->second)) {
    return invalid("invalid host startup protocol");
  }
  return {};
}

Result<void> check_host_slices(const HostCall& call, const std::vector<HostSlice>& slices,
                               const PageSizes& pages) {
  for (const HostSlice& slice : slices) {
    const auto page = pages.find(slice.page);
    if (page == pages.end()) {
      return invalid(with_name("host call ", call.name, " references missing page"));
    }
    if (!detail::fits_within<std::uint64_t>(slice.page_offset, slice.size, page->second)) {
      return invalid(with_name("host call ", call.name, " exceeds page bounds"));
    }
  }
  return {};
}

Result<void> check_host_call(const HostCall& call, const PageSizes& pages) {
  if (call.invocations == 0) {
    return invalid(with_name("host call ", call.name, " has no invocations"));
  }
  if (auto checked =
          validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size());
      !checked) {
    return checked;
  }
  if (auto checked =
          validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size());
      !checked) {
    return checked;
  }
  if (auto checked = check_host_slices(call, call.inputs, pages); !checked) return checked;
  return check_host_slices(call, call.outputs, pages);
}

Result<void> check_host_exchange(const HostExchange& exchange) {
  PageSizes pages;
  if (auto checked = check_page_table(exchange, pages); !checked) return checked;
  if (auto checked = check_startup(exchange, pages); !checked) return checked;
  for (const HostCall& call : exchange.calls) {
    if (auto checked = check_host_call(call, pages); !checked) return checked;
  }
  return {};
}

}  // namespace

Result<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                      std::span<const std::uint32_t> ends,
                                      std::uint64_t slice_count) {
  std::uint64_t previous = 0;
  for (const std::uint32_t end : ends) {
    if (end <= previous || end > slice_count) {
      return invalid(with_name("host call ", call.name, " has invalid ") + std::string(direction) +
                     " batch boundary " + std::to_string(end));
    }
    previous = end;
  }
  if (!ends.empty() && previous != slice_count) {
    return invalid(with_name("host call ", call.name, " ") + std::string(direction) +
                   " batches cover " + std::to_string(previous) + " of " +
                   std::to_string(slice_count) + " slices");
  }
  return {};
}

Result<void> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto checked = check_device_config_writes(device_config_writes); !checked) return checked;
  if (auto checked = check_tiles(*this); !checked) return checked;
  if (auto checked = check_bindings(*this); !checked) return checked;
  return check_host_exchange(host_exchange);
}

}  // namespace zarn_package
