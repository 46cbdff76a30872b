// Builds, writes and reads back a one-tile package through the installed library: the
// program of the README's "Using the library", as it stands there.
#include <iostream>
#include <zarn_package/zarn_package.hpp>

int main() {
  zarn_package::Application app;           // compiler version "0.1.0"
  auto blob = app.add_blob({1, 2, 3, 4});  // position 0; equal bytes share it
  app.tiles.push_back({.segments = {{.address = zarn_package::TILE_MEMORY_BASE,
                                     .memory_size = 8,
                                     .blob = blob,
                                     .file_size = 4}}});
  std::vector<std::uint8_t> bytes;
  if (auto written = app.write(bytes); !written) {  // Result<void>: nothing or an error
    std::cerr << "write failed: " << written.error() << '\n';
    return 1;
  }

  auto read = zarn_package::Application::read(bytes);  // Result<Application>
  if (!read) {                                         // the same as !read.has_value()
    const zarn_package::PackageError& error = read.error();
    if (error.is_invalid()) {
      std::cerr << "package refused: " << error.invalid_message() << '\n';
    } else {
      std::cerr << "read failed: " << error << '\n';  // its debug form
    }
    return 1;
  }
  const zarn_package::Application& model = *read;  // or read.value(); read->tiles works too
  if (model != app) {                              // models compare with == and !=
    std::cerr << "read back differs\n";
    return 1;
  }
  std::cout << "consumer: package of " << bytes.size() << " bytes, digest "
            << zarn_package::hex_digest(model.build_digest()) << '\n';
  return 0;
}
