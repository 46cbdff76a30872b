#include "zarn_package/rules.hpp"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/bounds.hpp"
#include "detail/seeded_hash.hpp"
#include "detail/segment_rule.hpp"

namespace zarn_package {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t COMMAND_SPAN = 4;
constexpr std::uint32_t CONFIG_ALIGNMENT = 4;

// Every set and map of the rules is a sorted vector. The keys are the input's own
// numbers and names, so a hash table keyed by them could be made to put every key in one
// bucket; a sort and a binary search cost n log n whatever the keys are.

// No position: the items compared all differ.
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

template <class Key>
struct Keyed {
  Key key;
  std::size_t position;
  friend auto operator<=>(const Keyed&, const Keyed&) = default;
};

// The position of the first item, in list order, whose key an earlier item bears, or
// NONE. Sorted by key and then position, every item that follows an equal key repeats
// an earlier item, and the smallest such position is the first repeat.
template <class Key>
std::size_t first_repeat(std::vector<Keyed<Key>> keyed) {
  std::sort(keyed.begin(), keyed.end());
  std::size_t repeat = NONE;
  for (std::size_t i = 1; i < keyed.size(); ++i) {
    if (keyed[i].key == keyed[i - 1].key) repeat = std::min(repeat, keyed[i].position);
  }
  return repeat;
}

// The element of `sorted` (ascending by `key_of`) whose key is `key`, or null. The
// halving never branches on the comparison: the lookups of a rule come in the input's
// order, which a branch predictor cannot follow.
template <class Element, class KeyOf>
const Element* find_sorted(const std::vector<Element>& sorted, std::uint32_t key, KeyOf key_of) {
  if (sorted.empty()) return nullptr;
  // The last element whose key is at most `key` stays within [first, first + length).
  const Element* first = sorted.data();
  std::size_t length = sorted.size();
  while (length > 1) {
    const std::size_t half = length / 2;
    first = key_of(first[half]) <= key ? first + half : first;
    length -= half;
  }
  return key_of(*first) == key ? first : nullptr;
}

// The physical tile numbers in ascending order, for the binding slices' lookups.
using TileIds = std::vector<std::uint32_t>;

bool has_tile(const TileIds& tile_ids, std::uint32_t tile) {
  return find_sorted(tile_ids, tile, [](std::uint32_t id) { return id; }) != nullptr;
}

struct PageSize {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
};

// Host pages by ascending index; distinct once the page table has passed.
using PageSizes = std::vector<PageSize>;

const PageSize* find_page(const PageSizes& pages, std::uint32_t index) {
  return find_sorted(pages, index, [](const PageSize& page) { return page.index; });
}

PackageError invalid(std::string message) { return PackageError::invalid(std::move(message)); }

std::string with_name(std::string_view before, std::string_view name, std::string_view after) {
  std::string message;
  message.reserve(before.size() + name.size() + after.size());
  message.append(before).append(name).append(after);
  return message;
}

// Every write fails with one message, so which one breaks the rule first does not
// matter: an unaligned offset anywhere, or two aligned ones that coincide.
Result<void> check_device_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::vector<std::uint32_t> config_offsets;
  config_offsets.reserve(writes.size());
  for (const DeviceConfigWrite& write : writes) {
    if (write.offset % CONFIG_ALIGNMENT != 0) {
      return invalid("unaligned or duplicate device configuration write");
    }
    config_offsets.push_back(write.offset);
  }
  std::sort(config_offsets.begin(), config_offsets.end());
  if (std::adjacent_find(config_offsets.begin(), config_offsets.end()) != config_offsets.end()) {
    return invalid("unaligned or duplicate device configuration write");
  }
  return {};
}

Result<void> check_segment(const Segment& segment, const std::vector<Blob>& blobs,
                           std::uint32_t physical_tile) {
  if (!detail::segment_end_fits(segment)) return invalid("segment address overflow");
  if (!detail::segment_in_window(segment) || !detail::segment_is_loadable(segment, blobs)) {
    return invalid(detail::invalid_segment_message(physical_tile));
  }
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

// The repeated tile is reported at its own turn, after the tiles before it have passed
// their segment and overlap tests.
Result<void> check_tiles(const Application& app) {
  std::vector<Keyed<std::uint32_t>> numbers;
  numbers.reserve(app.tiles.size());
  for (std::size_t i = 0; i < app.tiles.size(); ++i) {
    numbers.push_back({app.tiles[i].physical_tile, i});
  }
  const std::size_t repeat = first_repeat(std::move(numbers));
  for (std::size_t i = 0; i < app.tiles.size(); ++i) {
    const TileImage& tile = app.tiles[i];
    if (i == repeat) {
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
                                 const TileIds& tile_ids) {
  if (slice.size > U32_MAX)
    return invalid(with_name("binding ", binding.name, " slice is too large"));
  const auto size = static_cast<std::uint32_t>(slice.size);
  if (!detail::fits_within(slice.tile_address, size, U32_MAX)) {
    return invalid("binding address overflow");
  }
  if (!has_tile(tile_ids, slice.tile) || !detail::in_tile_window(slice.tile_address, size)) {
    return invalid(with_name("binding ", binding.name, " references invalid tile memory"));
  }
  return {};
}

Result<void> check_bindings(const Application& app) {
  TileIds tile_ids;
  tile_ids.reserve(app.tiles.size());
  for (const TileImage& tile : app.tiles) tile_ids.push_back(tile.physical_tile);
  std::sort(tile_ids.begin(), tile_ids.end());

  // One pass over the three lists in order, as if they were one; the names are views of
  // the model's own texts, so nothing is copied.
  std::vector<const Binding*> bindings;
  bindings.reserve(app.inputs.size() + app.outputs.size() + app.weights.size());
  for (const std::vector<Binding>* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& binding : *list) bindings.push_back(&binding);
  }
  // Ordered by a seeded hash first, so that names sharing a long prefix are not compared
  // byte by byte; equal names still meet, since they hash equal.
  std::vector<Keyed<std::pair<std::uint64_t, std::string_view>>> binding_names;
  binding_names.reserve(bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const std::string_view name = bindings[i]->name;
    binding_names.push_back({{detail::seeded_hash(name), name}, i});
  }
  const std::size_t repeat = first_repeat(std::move(binding_names));

  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = *bindings[i];
    if (binding.name.empty() || i == repeat) {
      return invalid(with_name("empty or duplicate binding ", binding.name, ""));
    }
    for (const RegionSlice& slice : binding.slices) {
      if (auto checked = check_binding_slice(binding, slice, tile_ids); !checked) {
        return checked;
      }
    }
  }
  return {};
}

Result<void> check_page_table(const HostExchange& exchange, PageSizes& pages) {
  pages.reserve(exchange.pages.size());
  for (const HostPage& page : exchange.pages) pages.push_back({page.index, page.size});
  std::sort(pages.begin(), pages.end(), [](const PageSize& first, const PageSize& second) {
    return first.index < second.index;
  });
  const auto shared = std::adjacent_find(
      pages.begin(), pages.end(),
      [](const PageSize& first, const PageSize& second) { return first.index == second.index; });
  if (shared != pages.end()) return invalid("invalid host page table");
  for (const std::uint32_t index : exchange.attach_order) {
    if (find_page(pages, index) == nullptr) return invalid("invalid host page table");
  }
  return {};
}

Result<void> check_startup(const HostExchange& exchange, const PageSizes& pages) {
  if (exchange.calls.empty()) return {};
  const PageSize* page = find_page(pages, exchange.command_page);
  if (page == nullptr ||
      !detail::fits_within<std::uint64_t>(exchange.command_offset, COMMAND_SPAN, page->size)) {
    return invalid("invalid host startup protocol");
  }
  return {};
}

Result<void> check_host_slices(const HostCall& call, const std::vector<HostSlice>& slices,
                               const PageSizes& pages) {
  for (const HostSlice& slice : slices) {
    const PageSize* page = find_page(pages, slice.page);
    if (page == nullptr) {
      return invalid(with_name("host call ", call.name, " references missing page"));
    }
    if (!detail::fits_within<std::uint64_t>(slice.page_offset, slice.size, page->size)) {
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
