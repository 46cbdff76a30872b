// Application::tile_image: the memory image of one physical tile, rebuilt from its
// segments and their blobs.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "detail/bounds.hpp"
#include "detail/event_target.hpp"
#include "zarn_package/events.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {

namespace {

// The segment rules that keep every copy inside its blob and inside the image. Valid
// models always pass; a model changed after validation must not turn into a wild copy.
bool copy_is_safe(const Segment& segment, const std::vector<Blob>& blobs) {
  return segment.memory_size <= std::numeric_limits<std::uint32_t>::max() - segment.address &&
         segment.file_size <= segment.memory_size && segment.blob < blobs.size() &&
         detail::fits_within<std::uint64_t>(segment.blob_offset, segment.file_size,
                                            blobs[segment.blob].bytes.size());
}

}  // namespace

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
    if (!copy_is_safe(segment, blobs)) {
      return PackageError::invalid("invalid segment on tile " + std::to_string(physical_tile));
    }
    load_base = std::min(load_base, segment.address);
    // No wrap: copy_is_safe has checked this sum.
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
