// The segment rule, shared by validation and tile-image reconstruction: the part that
// keeps a segment's copy inside its blob and inside the image, and the tile window.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "detail/bounds.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package::detail {

// The segment's memory span ends within 32 bits.
inline bool segment_end_fits(const Segment& segment) {
  return fits_within<std::uint32_t>(segment.address, segment.memory_size,
                                    std::numeric_limits<std::uint32_t>::max());
}

// The span ends within 32 bits, and the file bytes fit in it and lie inside their blob:
// what a copy of the segment needs to stay in bounds.
inline bool segment_is_loadable(const Segment& segment, const std::vector<Blob>& blobs) {
  return segment_end_fits(segment) && segment.file_size <= segment.memory_size &&
         segment.blob < blobs.size() &&
         fits_within<std::uint64_t>(segment.blob_offset, segment.file_size,
                                    blobs[segment.blob].bytes.size());
}

// [address, address + size) lies in the tile memory window; an empty item may start at
// the window's end. Segments and binding slices are held to the same window.
inline bool in_tile_window(std::uint32_t address, std::uint32_t size) {
  return address >= TILE_MEMORY_BASE &&
         fits_within<std::uint32_t>(address, size, TILE_MEMORY_BASE + TILE_MEMORY_SIZE);
}

inline bool segment_in_window(const Segment& segment) {
  return in_tile_window(segment.address, segment.memory_size);
}

inline std::string invalid_segment_message(std::uint32_t physical_tile) {
  return "invalid segment on tile " + std::to_string(physical_tile);
}

}  // namespace zarn_package::detail
