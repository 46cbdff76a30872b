// Builds, writes and reads back a one-tile package through the installed library.
#include <iostream>
#include <zarn_package/zarn_package.hpp>

int main() {
  zarn_package::Application app;
  const std::uint64_t blob = app.add_blob({1, 2, 3, 4});
  app.tiles.push_back({.physical_tile = 0,
                       .segments = {{.address = zarn_package::TILE_MEMORY_BASE,
                                     .memory_size = 8,
                                     .blob = blob,
                                     .file_size = 4}}});
  std::vector<std::uint8_t> bytes;
  if (auto written = app.write(bytes); !written) {
    std::cerr << "write failed: " << written.error() << '\n';
    return 1;
  }
  auto read = zarn_package::Application::read(bytes);
  if (!read || *read != app) {
    std::cerr << "read back differs\n";
    return 1;
  }
  std::cout << "consumer: package of " << bytes.size() << " bytes, digest "
            << zarn_package::hex_digest(app.build_digest()) << '\n';
  return 0;
}
