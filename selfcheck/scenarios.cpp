// The self-check scenarios: the sample application, the package round trip with
// tile-image reconstruction, the two refusals of the package rules, and the profile
// round trip. A failed check raises `zarn_runner::Failure`; nothing here catches it.
#include "scenarios.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runner/assertions.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/error.hpp"
#include "zarn_package/profile.hpp"

namespace zarn_package::tests {

namespace {

using zarn_runner::check;
using zarn_runner::check_eq;
using zarn_runner::fail;
using zarn_runner::SourceLocation;

// The caller's position is passed through, so the report points at the scenario line rather than
// here.
[[noreturn]] void fail_with_error(const PackageError& error, SourceLocation where) {
  fail("result held an error where a value was required: " + debug_string(error), where);
}

// The value that `result` holds; a failure showing the error when it holds one.
template <class T>
T value_of(Result<T> result, SourceLocation where = SourceLocation::call_to("value_of")) {
  // The default argument is evaluated at each call site, so `where` is the scenario's call. The
  // text must equal the function's name for the g++ column correction.
  if (!result.has_value()) fail_with_error(result.error(), where);
  // Takes the value from the owned result as an rvalue.
  return std::move(result).value();
}

void require_success(const Result<void>& result,
                     SourceLocation where = SourceLocation::call_to("require_success")) {
  if (!result.has_value()) fail_with_error(result.error(), where);
}

// The first `count` bytes of `bytes`; a failure when there are fewer.
std::vector<std::uint8_t> first_bytes(
    std::span<const std::uint8_t> bytes, std::size_t count,
    SourceLocation where = SourceLocation::call_to("first_bytes")) {
  // A count equal to the size is allowed. For example, 8 with a 6-byte image fails with "range end
  // index 8 out of range for slice of length 6".
  if (count > bytes.size()) {
    fail("range end index " + std::to_string(count) + " out of range for slice of length " +
             std::to_string(bytes.size()),
         where);
  }
  // span::first needs count <= size, which the check above ensures.
  const auto head = bytes.first(count);
  return {head.begin(), head.end()};
}

// Both refusal scenarios need the package rules to refuse their model.
void require_refused(const Application& app,
                     SourceLocation where = SourceLocation::call_to("require_refused")) {
  // The label is what the failure message shows after "assertion failed: ".
  check(!app.validate().has_value(), "app.validate().is_err()", where);
}

HostExchange batched_host_exchange() {
  HostCall call;
  call.name = "batched";
  call.command = 2;
  call.phases = 4;
  // Two 16-byte inputs, 32 bytes in all, as large as the single output. The second sits at 0x1000
  // on page 1, which is 0x2000 bytes, so it ends inside the page.
  call.inputs = {
      HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16},
      HostSlice{.page = 1, .page_offset = 0x1000, .file_offset = 16, .size = 16},
  };
  call.outputs = {HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 32}};
  call.invocations = 1;
  call.input_batch_ends = {2};
  call.output_batch_ends = {1};

  HostExchange exchange;
  exchange.startup_mark = 1;
  exchange.command_page = 0;
  exchange.command_offset = 0;
  // Page 0 holds the command offset; page 1 holds every slice of the call.
  exchange.pages = {HostPage{.index = 0, .size = 0x1000}, HostPage{.index = 1, .size = 0x2000}};
  exchange.attach_order = {0, 1};
  exchange.calls = {std::move(call)};
  return exchange;
}

}  // namespace

Application sample() {
  Application app;
  const std::uint64_t first = app.add_blob({0x01, 0x02, 0x03, 0x04});
  // Equal bytes added again must return the first id. If they do not, sample() itself fails, and
  // so does every scenario built on it.
  check_eq(first, app.add_blob({0x01, 0x02, 0x03, 0x04}));
  // memory_size 8 exceeds file_size 4; the reconstruction below expects those last four bytes as
  // zeros.
  const Segment segment{.address = TILE_MEMORY_BASE,
                        .memory_size = 8,
                        .blob = first,
                        .blob_offset = 0,
                        .file_size = 4,
                        .flags = 5};
  app.tiles.push_back(TileImage{.physical_tile = 0,
                                .entry_point = TILE_MEMORY_BASE,
                                .command_address = 0x4c100,
                                .diagnostic_address = 0x4c200,
                                .segments = {segment}});
  return app;
}

void round_trip_and_reconstruct() {
  Application app = sample();
  // Fills the optional sections, so the round trip has to carry them too.
  app.device_config_writes.push_back(DeviceConfigWrite{.offset = 0x4018, .value = 0xc000000d});
  app.host_exchange = batched_host_exchange();

  std::vector<std::uint8_t> buffer;
  require_success(app.write(buffer));
  const Application decoded = value_of(Application::read(buffer));
  // Needs equality over the whole model, so any field the format drops or alters fails here.
  check_eq(decoded, app);

  const std::vector<std::uint8_t> image = value_of(decoded.tile_image(0));
  // Blob bytes 1..4 followed by zeros up to memory_size. first_bytes fails first if the image is
  // shorter than 8.
  check_eq(first_bytes(image, 8), std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0});
}

void rejects_overlapping_segments() {
  Application app = sample();
  // Copied by value before push_back, which may reallocate and would leave a reference into the
  // vector dangling.
  const Segment copy = app.tiles.front().segments.front();
  app.tiles.front().segments.push_back(copy);
  // The copy covers exactly the same address range as the original.
  require_refused(app);
}

void rejects_ambiguous_device_configuration() {
  Application app = sample();
  // Two writes to one offset with different values.
  app.device_config_writes = {DeviceConfigWrite{.offset = 4, .value = 1},
                              DeviceConfigWrite{.offset = 4, .value = 2}};
  require_refused(app);
}

void profile_round_trip() {
  constexpr ProfileStepKind KINDS[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                       ProfileStepKind::Synchronization, ProfileStepKind::Idle};
  std::vector<CycleSample> samples;
  std::uint32_t i = 0;
  for (const ProfileStepKind kind : KINDS) {
    // local_index follows i, so it runs 0..3 in the order of KINDS.
    ProfileStep step{.local_index = i,
                     .phase = 5,
                     .epoch = 8,
                     .operation = "accumulate",
                     .kind = kind,
                     .kernel = "gemm_f32_accumulate",
                     .metadata = {ProfileMetadata{.name = "innerBlock", .value = "8"}}};
    // Every span straddles the wrap of the 32-bit cycle counter.
    samples.push_back(CycleSample{.step = std::move(step),
                                  .start_cycle = static_cast<std::uint32_t>(0xFFFFFFF5U + i),
                                  .end_cycle = i + 7});
    ++i;
  }
  ProfileReport report;
  report.clock_hz = 1'500'000'000;
  report.tiles = {TileProfile{.physical_tile = 17, .samples = std::move(samples)}};

  std::vector<std::uint8_t> buffer;
  require_success(report.write(buffer));
  const ProfileReport decoded = value_of(ProfileReport::read(buffer));
  // Samples must come back in the same order with the same kinds and metadata.
  check_eq(decoded, report);
}

}  // namespace zarn_package::tests
