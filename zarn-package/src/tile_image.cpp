// Application::tile_image: the memory image of one physical tile, rebuilt from its
// segments and their blobs.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "detail/bounds.hpp"
#include "detail/event_target.hpp"
#include "detail/segment_rule.hpp"
#include "zarn_package/events.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {

Result<std::vector<std::uint8_t>> Application::tile_image(std::uint32_t physical_tile) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& candidate) {
    return candidate.physical_tile == physical_tile;
  });
  if (tile == tiles.end())
    return PackageError::invalid("unknown tile " + std::to_string(physical_tile));
  const std::vector<Segment>& segments = tile->segments;
  if (segments.empty()) return PackageError::invalid("tile has no loadable segments");

  // One pass for the checks, the load base and the highest end: on a tile of many small
  // segments every extra pass over them costs as much as the copies.
  std::uint32_t load_base = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t highest_end = 0;
  for (const Segment& segment : segments) {
    // Valid models always pass; a model changed after validation must not turn into a
    // wild copy.
    if (!detail::segment_is_loadable(segment, blobs)) {
      return PackageError::invalid(detail::invalid_segment_message(physical_tile));
    }
    load_base = std::min(load_base, segment.address);
    // No wrap: segment_is_loadable has checked this sum.
    highest_end = std::max(highest_end, segment.address + segment.memory_size);
  }
  // The largest (address - load_base) + memory_size, since every end lies above the base.
  const std::uint32_t image_end = highest_end - load_base;
  const std::uint64_t image_size = image_end;

  std::vector<std::uint8_t> image(image_size);

  if (events::enabled(events::Level::Trace)) {
    events::emit(events::Level::Trace, detail::EVENT_TARGET, "reconstructing tile image",
                 {{"physical_tile", std::uint64_t{physical_tile}},
                  {"load_base", detail::hex_address(load_base)},
                  {"image_bytes", image_size}});
  }

  for (const Segment& segment : segments) {
    if (segment.file_size == 0) continue;
    // Inside the image: destination + file_size <= destination + memory_size <= image_end.
    const std::uint32_t destination = segment.address - load_base;
    std::memcpy(image.data() + destination, blobs[segment.blob].bytes.data() + segment.blob_offset,
                segment.file_size);
  }
  return image;
}

}  // namespace zarn_package
