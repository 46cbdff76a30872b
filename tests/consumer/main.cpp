// Builds two one-tile packages into one vector and reads them back one after another
// through the installed library: the program of the README's "Using the library", as it
// stands there.
#include <kj/io.h>

#include <iostream>
#include <zarn_package/zarn_package.hpp>

int main() {
  zarn_package::Application app;           // compiler version "0.1.0"
  auto blob = app.add_blob({1, 2, 3, 4});  // position 0; equal bytes share it
  app.tiles.push_back({.segments = {{.address = zarn_package::TILE_MEMORY_BASE,
                                     .memory_size = 8,
                                     .blob = blob,
                                     .file_size = 4}}});
  zarn_package::Application next = app;
  next.compiler_version = "0.2.0";

  std::vector<std::uint8_t> bytes;
  for (const zarn_package::Application* model : {&app, &next}) {
    // Result<void>: nothing or an error; each write appends one package
    if (auto written = model->write(bytes); !written) {
      std::cerr << "write failed: " << written.error() << '\n';
      return 1;
    }
  }

  // read(bytes) reads the first package only; a stream over the bytes reads them in
  // turn, each read taking exactly the bytes of its package.
  kj::ArrayInputStream input(kj::arrayPtr(bytes.data(), bytes.size()));
  for (const zarn_package::Application* expected : {&app, &next}) {
    auto read = zarn_package::Application::read(input);  // Result<Application>
    if (!read) {                                         // the same as !read.has_value()
      const zarn_package::PackageError& error = read.error();
      if (error.is_invalid()) {
        std::cerr << "package refused: " << error.invalid_message() << '\n';
      } else {
        std::cerr << "read failed: " << error << '\n';  // its debug form
      }
      return 1;
    }
    const zarn_package::Application& model = *read;  // or read.value(); read->tiles too
    if (model != *expected) {                        // models compare with == and !=
      std::cerr << "read back differs\n";
      return 1;
    }
    std::cout << "consumer: package " << model.compiler_version << ", digest "
              << zarn_package::hex_digest(model.build_digest()) << '\n';
  }
  std::cout << "consumer: 2 packages in " << bytes.size() << " bytes\n";
  return 0;
}
