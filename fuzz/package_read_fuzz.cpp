// Application::read over arbitrary bytes. Any input may be refused with a PackageError;
// what reads must be a valid model that writes, reads back equal and writes the same
// bytes again, and whose tile images stay inside the tile memory window. The span and
// the stream reader must agree on every input.
#include <kj/io.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/model.hpp"

namespace {

using zarn_fuzz::broken;
using zarn_fuzz::check_same_outcome;
using zarn_package::Application;
using zarn_package::PackageError;
using zarn_package::Result;

void check_tile_images(const Application& app) {
  for (const zarn_package::TileImage& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile);
    if (tile.segments.empty()) {
      if (image || !(image.error() == PackageError::invalid("tile has no loadable segments"))) {
        broken("a tile without segments gives an image");
      }
    } else if (!image) {
      broken("a tile of a valid model has no image", zarn_package::debug_string(image.error()));
    } else if (image->size() > zarn_package::TILE_MEMORY_SIZE) {
      broken("a tile image is larger than tile memory");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Result<Application> read = Application::read(input);
  kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(data, size));
  check_same_outcome(read, Application::read(stream));
  if (!read) return 0;

  const Application& app = *read;
  if (auto valid = app.validate(); !valid) {
    broken("a model that reads is not valid", zarn_package::debug_string(valid.error()));
  }
  std::vector<std::uint8_t> written;
  if (auto result = app.write(written); !result) {
    broken("a model that reads does not write", zarn_package::debug_string(result.error()));
  }
  Result<Application> again = Application::read(written);
  if (!again) {
    broken("a written model does not read back", zarn_package::debug_string(again.error()));
  }
  if (!(*again == app)) {
    broken("a written model reads back different",
           zarn_package::debug_string(app) + "\n" + zarn_package::debug_string(*again));
  }
  std::vector<std::uint8_t> rewritten;
  if (auto result = again->write(rewritten); !result || rewritten != written) {
    broken("writing an equal model gives different bytes");
  }
  check_tile_images(app);
  return 0;
}
