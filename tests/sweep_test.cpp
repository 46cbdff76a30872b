// Deterministic mutation sweeps over a written rich package and a written profile report:
// every truncation and every single-byte change (XOR with a few patterns) at every
// position. Each read must fail with a PackageError or give a value that round-trips;
// the sanitizer build turns any out-of-bounds access into a failure, and the largest
// single allocation of each read is held to the bytes it was given.
#include <gtest/gtest.h>
#include <kj/io.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "detail/message_input.hpp"
#include "support/allocation_counter.hpp"
#include "support/message_builders.hpp"
#include "support/model_fixtures.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/model.hpp"
#include "zarn_package/profile.hpp"

namespace zarn_package {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t PATTERNS[] = {0x01, 0x80, 0xff};

// Memory of a read follows the bytes received: the message copy, records converted from
// at most twice the message's words, and zstd output bounded by the blocks present.
// Generous, yet far below what any size claimed by the input (2^32, 2^62) would take.
std::size_t allocation_bound(std::size_t input_bytes) {
  return 64 * input_bytes + (std::size_t{1} << 20);
}

// Reports up to this many faults per sweep, so that one broken path does not flood.
constexpr int MAX_REPORTED = 8;

Bytes written_package() {
  Bytes bytes;
  const Result<void> written = zarn_test::rich_application().write(bytes);
  EXPECT_TRUE(written.has_value()) << debug_string(written.error());
  return bytes;
}

Bytes written_report() {
  Bytes bytes;
  const Result<void> written = zarn_test::rich_profile_report().write(bytes);
  EXPECT_TRUE(written.has_value()) << debug_string(written.error());
  return bytes;
}

// The reading of one mutated input, checked against the sweep's rules; an empty string
// when they hold, else what broke.
template <class T, class Accepted>
std::string check_read(std::span<const std::uint8_t> input, Accepted&& accepted) {
  zarn_test::allocations::reset();
  Result<T> read = T::read(input);
  const std::size_t allocated = zarn_test::allocations::largest();
  if (allocated > allocation_bound(input.size())) {
    return "a read of " + std::to_string(input.size()) + " bytes allocated " +
           std::to_string(allocated) + " bytes at once";
  }
  kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(input.data(), input.size()));
  const Result<T> streamed = T::read(stream);
  if (read.has_value() != streamed.has_value() ||
      (read ? !(*read == *streamed) : !detail::same_failure(read.error(), streamed.error()))) {
    return "the span and the stream reader disagree: " +
           (read ? std::string("value") : debug_string(read.error())) + " vs " +
           (streamed ? std::string("value") : debug_string(streamed.error()));
  }
  if (!read) return {};
  return accepted(*read);
}

// A package that still reads after a change holds exactly the model written: the build
// digest covers every field, and the blobs through their proven digests.
std::string accepted_package(const Application& app, const Application& original) {
  if (auto valid = app.validate(); !valid)
    return "reads but is invalid: " + debug_string(valid.error());
  if (!(app == original)) return "reads as another model: " + debug_string(app);
  Bytes bytes;
  if (auto written = app.write(bytes); !written)
    return "does not write: " + debug_string(written.error());
  Result<Application> again = Application::read(bytes);
  if (!again || !(*again == app)) return "does not read back equal";
  return {};
}

// A report has no digest, so a changed one may read as another report; it must still
// write, read back equal and write the same bytes again.
std::string accepted_report(const ProfileReport& report) {
  Bytes bytes;
  if (auto written = report.write(bytes); !written)
    return "does not write: " + debug_string(written.error());
  Result<ProfileReport> again = ProfileReport::read(bytes);
  if (!again || !(*again == report)) return "does not read back equal";
  Bytes rewritten;
  if (!again->write(rewritten) || rewritten != bytes) return "writes other bytes the second time";
  return {};
}

// The framing error of a proper prefix of a message, which lacks part of the segment
// table or of a declared segment: the text that Cap'n Proto's flat-array reader gives
// for it, or, for less than a word, that reader's whole description of a message
// without a root.
PackageError truncation_error(std::span<const std::uint8_t> prefix) {
  const std::string reference = zarn_test::flat_reader_failure(prefix);
  for (const char* text :
       {"Message ends prematurely in segment table.", "Message ends prematurely in first segment.",
        "Message ends prematurely."}) {
    if (reference.ends_with(text)) return CapnpError{CapnpErrorKind::Failed, text};
  }
  return CapnpError{CapnpErrorKind::Failed, reference};
}

template <class T>
void sweep_truncations(const Bytes& message) {
  int reported = 0;
  for (std::size_t prefix = 0; prefix < message.size() && reported < MAX_REPORTED; ++prefix) {
    const std::span<const std::uint8_t> input(message.data(), prefix);
    zarn_test::allocations::reset();
    const Result<T> read = T::read(input);
    const std::size_t allocated = zarn_test::allocations::largest();
    const PackageError expected = truncation_error(input);
    if (read.has_value() || !(read.error() == expected)) {
      ++reported;
      ADD_FAILURE() << "prefix of " << prefix
                    << " bytes: " << (read ? std::string("reads") : debug_string(read.error()))
                    << ", expected " << debug_string(expected);
    }
    if (allocated > allocation_bound(prefix)) {
      ++reported;
      ADD_FAILURE() << "prefix of " << prefix << " bytes allocated " << allocated;
    }
  }
}

template <class T, class Accepted>
void sweep_byte_changes(const Bytes& message, Accepted&& accepted) {
  Bytes changed = message;
  int reported = 0;
  for (std::size_t position = 0; position < message.size() && reported < MAX_REPORTED; ++position) {
    for (const std::uint8_t pattern : PATTERNS) {
      changed[position] = static_cast<std::uint8_t>(message[position] ^ pattern);
      const std::string fault = check_read<T>(changed, accepted);
      if (!fault.empty()) {
        ++reported;
        ADD_FAILURE() << "byte " << position << " ^ 0x" << std::hex << unsigned{pattern} << std::dec
                      << ": " << fault;
      }
    }
    changed[position] = message[position];
  }
}

TEST(PackageSweep, EveryTruncationIsAnIncompleteMessage) {
  const Bytes package = written_package();
  ASSERT_GT(package.size(), 2048u) << "the rich package should be a few KiB";
  sweep_truncations<Application>(package);
}

TEST(PackageSweep, EverySingleByteChangeIsRefusedOrReadsTheModelWritten) {
  const Bytes package = written_package();
  const Application original = zarn_test::rich_application();
  sweep_byte_changes<Application>(
      package, [&](const Application& app) { return accepted_package(app, original); });
}

TEST(ProfileSweep, EveryTruncationIsAnIncompleteMessage) {
  sweep_truncations<ProfileReport>(written_report());
}

TEST(ProfileSweep, EverySingleByteChangeIsRefusedOrReadsAReportThatRoundTrips) {
  sweep_byte_changes<ProfileReport>(written_report(), accepted_report);
}

}  // namespace
}  // namespace zarn_package
