/*
 * Stream output operators for the profile types. Each record prints through `detail::RecordWriter`
 * as its type name followed by the named fields, in the order of its `field` calls. The step kind
 * prints as its enumerator name, so nested values such as a step's kind or a sample's step are
 * printed by these same operators.
 */
#include "zarn_package/profile.hpp"

#include "detail/debug_format.hpp"

namespace zarn_package {

// The switch has no default, so each named kind returns inside it. Example: an out-of-range value
// of 9 prints as "ProfileStepKind(9)".
std::ostream& operator<<(std::ostream& out, ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange:
      return out << "Exchange";
    case ProfileStepKind::Compute:
      return out << "Compute";
    case ProfileStepKind::Synchronization:
      return out << "Synchronization";
    case ProfileStepKind::Idle:
      return out << "Idle";
  }
  // Only a value forced in by a cast gets here; show its number rather than nothing.
  return out << "ProfileStepKind(" << static_cast<std::uint16_t>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const ProfileMetadata& value) {
  detail::RecordWriter(out, "ProfileMetadata")
      .field("name", value.name)
      .field("value", value.value)
      .finish();
  return out;
}

// The step's fields print in the order of these calls, not in the order the message reader fills
// them.
std::ostream& operator<<(std::ostream& out, const ProfileStep& value) {
  detail::RecordWriter(out, "ProfileStep")
      .field("local_index", value.local_index)
      .field("phase", value.phase)
      .field("epoch", value.epoch)
      .field("operation", value.operation)
      .field("kind", value.kind)
      .field("kernel", value.kernel)
      .field("metadata", value.metadata)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const CycleSample& value) {
  detail::RecordWriter(out, "CycleSample")
      .field("step", value.step)
      .field("start_cycle", value.start_cycle)
      .field("end_cycle", value.end_cycle)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const TileProfile& value) {
  detail::RecordWriter(out, "TileProfile")
      .field("physical_tile", value.physical_tile)
      .field("samples", value.samples)
      .finish();
  return out;
}

std::ostream& operator<<(std::ostream& out, const ProfileReport& value) {
  detail::RecordWriter(out, "ProfileReport")
      .field("clock_hz", value.clock_hz)
      .field("tiles", value.tiles)
      .finish();
  return out;
}

}  // namespace zarn_package
