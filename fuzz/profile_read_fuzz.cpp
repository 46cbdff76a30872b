// ProfileReport::read over arbitrary bytes. Any input may be refused with a
// PackageError; a report that reads must write, read back equal and write the same
// bytes again. The span and the stream reader must agree on every input.
#include <kj/io.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/profile.hpp"

namespace {

using zarn_fuzz::broken;
using zarn_fuzz::check_same_outcome;
using zarn_package::ProfileReport;
using zarn_package::Result;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Result<ProfileReport> read = ProfileReport::read(input);
  kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(data, size));
  check_same_outcome(read, ProfileReport::read(stream));
  if (!read) return 0;

  std::vector<std::uint8_t> written;
  if (auto result = read->write(written); !result) {
    broken("a report that reads does not write", zarn_package::debug_string(result.error()));
  }
  Result<ProfileReport> again = ProfileReport::read(written);
  if (!again) {
    broken("a written report does not read back", zarn_package::debug_string(again.error()));
  }
  if (!(*again == *read)) {
    broken("a written report reads back different",
           zarn_package::debug_string(*read) + "\n" + zarn_package::debug_string(*again));
  }
  std::vector<std::uint8_t> rewritten;
  if (auto result = again->write(rewritten); !result || rewritten != written) {
    broken("writing an equal report gives different bytes");
  }
  return 0;
}
