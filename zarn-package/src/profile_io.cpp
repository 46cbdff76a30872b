// Profile report <-> profile message. The writing order below fixes the bytes of the
// message (objects are placed in the order they are created); the reading order fixes
// which error a message with several faults yields.
#include "zarn_package/profile.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/io.h>
#include <zarn_package/schema/profile.capnp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/capnp_boundary.hpp"
#include "detail/format_limits.hpp"
#include "detail/message_input.hpp"
#include "detail/message_io.hpp"

namespace zarn_package {
namespace {

namespace schema = profile_capnp;

using detail::count32;
using detail::read_text;
using detail::text_of;
using detail::words_per_element;

// ---- limits -------------------------------------------------------------------------

constexpr std::uint16_t MAX_STEP_KIND = static_cast<std::uint16_t>(ProfileStepKind::Idle);

// Example: tile 3 with "has too many samples for a message" gives "profile tile 3 has too many
// samples for a message".
std::string tile_message(std::uint32_t physical_tile, std::string_view what) {
  return "profile tile " + std::to_string(physical_tile) + " " + std::string(what);
}

// Checks run in this order: the operation and kernel text lengths, the kind's range, the metadata
// count, then each entry's two texts. The first failure is the one reported.
Result<void> check_step(const ProfileStep& step, std::uint32_t physical_tile) {
  if (!detail::text_fits(step.operation.size()) || !detail::text_fits(step.kernel.size())) {
    return PackageError::invalid(tile_message(physical_tile, "has a text too long for a message"));
  }
  // Any number above Idle's is refused, so the writer never sends a kind that `read_kind` would
  // reject.
  if (static_cast<std::uint16_t>(step.kind) > MAX_STEP_KIND) {
    return PackageError::invalid(tile_message(physical_tile, "has a step kind outside the schema"));
  }
  if (!detail::struct_list_fits(step.metadata.size(), words_per_element<schema::MetadataEntry>())) {
    return PackageError::invalid(
        tile_message(physical_tile, "has a step with too many metadata entries for a message"));
  }
  for (const auto& entry : step.metadata) {
    if (!detail::text_fits(entry.name.size()) || !detail::text_fits(entry.value.size())) {
      return PackageError::invalid(
          tile_message(physical_tile, "has a text too long for a message"));
    }
  }
  return {};
}

// Refuses what the message could not state faithfully, before anything is built.
Result<void> check_limits(const ProfileReport& report) {
  // The tile count is checked, then for each tile in order its sample count followed by each
  // sample's step. Nothing is built until every check passes.
  if (!detail::struct_list_fits(report.tiles.size(), words_per_element<schema::TileProfile>())) {
    return PackageError::invalid("profile report has too many tiles for a message");
  }
  for (const auto& tile : report.tiles) {
    if (!detail::struct_list_fits(tile.samples.size(), words_per_element<schema::CycleSample>())) {
      return PackageError::invalid(
          tile_message(tile.physical_tile, "has too many samples for a message"));
    }
    for (const auto& sample : tile.samples) {
      if (auto checked = check_step(sample.step, tile.physical_tile); !checked) return checked;
    }
  }
  return {};
}

// ---- writing ------------------------------------------------------------------------

void build_step(schema::ProfileStep::Builder out, const ProfileStep& step) {
  out.setLocalIndex(step.local_index);
  out.setPhase(step.phase);
  out.setEpoch(step.epoch);
  out.setOperation(text_of(step.operation));
  // Passes the kind through by number. `check_limits` has already bounded it to `MAX_STEP_KIND`.
  out.setKind(static_cast<schema::StepKind>(static_cast<std::uint16_t>(step.kind)));
  out.setKernel(text_of(step.kernel));
  auto metadata = out.initMetadata(count32(step.metadata.size()));
  // The bound is the built list's size, which `count32` set from `step.metadata.size()`, so `k`
  // indexes both lists.
  for (std::uint32_t k = 0; k < metadata.size(); ++k) {
    auto entry = metadata[k];
    entry.setName(text_of(step.metadata[k].name));
    entry.setValue(text_of(step.metadata[k].value));
  }
}

void build_tile(schema::TileProfile::Builder out, const TileProfile& tile) {
  out.setPhysicalTile(tile.physical_tile);
  auto samples = out.initSamples(count32(tile.samples.size()));
  for (std::uint32_t j = 0; j < samples.size(); ++j) {
    const CycleSample& sample = tile.samples[j];
    auto element = samples[j];
    element.setStartCycle(sample.start_cycle);
    element.setEndCycle(sample.end_cycle);
    // The step is created after the cycle numbers are set, so each sample's step and its texts
    // follow in sample order.
    build_step(element.initStep(), sample.step);
  }
}

void build_message(capnp::MessageBuilder& message, const ProfileReport& report) {
  auto root = message.initRoot<schema::Profile>();
  // Writes the current version. `read_report` accepts only versions 1 through this constant.
  root.setSchemaVersion(PROFILE_SCHEMA_VERSION);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(count32(report.tiles.size()));
  for (std::uint32_t i = 0; i < tiles.size(); ++i) build_tile(tiles[i], report.tiles[i]);
}

// ---- reading ------------------------------------------------------------------------

Result<ProfileMetadata> read_metadata_entry(schema::MetadataEntry::Reader entry) {
  // The name is read before the value. Whichever `read_text` fails first returns its error.
  auto name = read_text(entry.getName());
  if (!name) return std::move(name).error();
  auto value = read_text(entry.getValue());
  if (!value) return std::move(value).error();
  return ProfileMetadata{std::move(*name), std::move(*value)};
}

Result<ProfileStepKind> read_kind(schema::ProfileStep::Reader step) {
  // The generated getter passes unknown numbers through; the model admits only four.
  const auto number = static_cast<std::uint16_t>(step.getKind());
  // Example: a stored kind of 7 is above `MAX_STEP_KIND` and yields `NotInSchema{7}` rather than
  // an out-of-range enum.
  if (number > MAX_STEP_KIND) return PackageError(NotInSchema{number});
  return static_cast<ProfileStepKind>(number);
}

// Fields are read in the order operation, kind, kernel, metadata. A step with both a bad operation
// text and an unknown kind reports the text error.
Result<ProfileStep> read_step(schema::ProfileStep::Reader in) {
  ProfileStep step;
  step.local_index = in.getLocalIndex();
  step.phase = in.getPhase();
  step.epoch = in.getEpoch();
  auto operation = read_text(in.getOperation());
  if (!operation) return std::move(operation).error();
  step.operation = std::move(*operation);
  auto kind = read_kind(in);
  if (!kind) return std::move(kind).error();
  step.kind = *kind;
  auto kernel = read_text(in.getKernel());
  if (!kernel) return std::move(kernel).error();
  step.kernel = std::move(*kernel);
  const auto metadata = in.getMetadata();
  step.metadata.reserve(metadata.size());
  for (const auto entry : metadata) {
    auto converted = read_metadata_entry(entry);
    if (!converted) return std::move(converted).error();
    step.metadata.push_back(std::move(*converted));
  }
  return step;
}

Result<CycleSample> read_sample(schema::CycleSample::Reader in) {
  // The step is read first. The cycle getters are plain numbers and cannot fail.
  auto step = read_step(in.getStep());
  if (!step) return std::move(step).error();
  CycleSample sample;
  sample.step = std::move(*step);
  sample.start_cycle = in.getStartCycle();
  sample.end_cycle = in.getEndCycle();
  return sample;
}

Result<TileProfile> read_tile(schema::TileProfile::Reader in) {
  TileProfile tile;
  // The list was proven against the message's traversal budget when it was fetched,
  // so its length is bounded by the bytes received.
  const auto samples = in.getSamples();
  tile.samples.reserve(samples.size());
  for (const auto element : samples) {
    auto sample = read_sample(element);
    if (!sample) return std::move(sample).error();
    tile.samples.push_back(std::move(*sample));
  }
  // The tile number is read only after every sample has converted, so a bad sample leaves no
  // partial tile.
  tile.physical_tile = in.getPhysicalTile();
  return tile;
}

Result<ProfileReport> read_report(capnp::MessageReader& message) {
  const auto root = message.getRoot<schema::Profile>();
  const std::uint32_t version = root.getSchemaVersion();
  // Version 0, or any version newer than `PROFILE_SCHEMA_VERSION`, is refused before any tile is
  // read.
  if (version < 1 || version > PROFILE_SCHEMA_VERSION) {
    return PackageError::invalid("unsupported profile schema version " + std::to_string(version));
  }
  ProfileReport report;
  const auto tiles = root.getTiles();
  report.tiles.reserve(tiles.size());
  for (const auto element : tiles) {
    auto tile = read_tile(element);
    if (!tile) return std::move(tile).error();
    report.tiles.push_back(std::move(*tile));
  }
  // The clock is read last. It is a number and cannot fail.
  report.clock_hz = root.getClockHz();
  return report;
}

// A receive failure passes straight through. Otherwise the received message stays alive, as this
// parameter, for the whole read.
Result<ProfileReport> read_received(Result<std::unique_ptr<detail::ReceivedMessage>> received) {
  if (!received) return std::move(received).error();
  return read_report((*received)->reader());
}

}  // namespace

Result<void> ProfileReport::write(std::vector<std::uint8_t>& output) const {
  return detail::guard_capnp([&]() -> Result<void> {
    // The limits are checked before the builder exists, and `output` is passed to `append_message`
    // only after the build, so a refused report does not reach `output`.
    if (auto checked = check_limits(*this); !checked) return checked;
    capnp::MallocMessageBuilder message;
    build_message(message, *this);
    detail::append_message(output, message);
    return {};
  });
}

Result<void> ProfileReport::write(kj::OutputStream& output) const {
  return detail::guard_capnp([&]() -> Result<void> {
    if (auto checked = check_limits(*this); !checked) return checked;
    capnp::MallocMessageBuilder message;
    build_message(message, *this);
    detail::CallerOutputStream sink(output);
    // Same steps as the vector overload, but the message goes through `CallerOutputStream` to
    // `capnp::writeMessage`.
    capnp::writeMessage(sink, message);
    return {};
  });
}

Result<ProfileReport> ProfileReport::read(std::span<const std::uint8_t> input) {
  // Both read overloads receive the message and convert it inside `guard_capnp`, differing only in
  // their input source.
  return detail::guard_capnp([&]() { return read_received(detail::receive_message(input)); });
}

Result<ProfileReport> ProfileReport::read(kj::InputStream& input) {
  return detail::guard_capnp([&]() { return read_received(detail::receive_message(input)); });
}

}  // namespace zarn_package
