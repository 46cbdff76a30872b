// Per-tile cycle profile reports: the model and its message I/O.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "zarn_package/error.hpp"

namespace kj {
class InputStream;
class OutputStream;
}  // namespace kj

namespace zarn_package {

inline constexpr std::uint32_t PROFILE_SCHEMA_VERSION = 3;

enum class ProfileStepKind : std::uint16_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3
};

struct ProfileMetadata {
  std::string name;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;
  std::vector<ProfileMetadata> metadata;
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;  // the counter wraps: may lie below start_cycle
  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

// A report's texts (a step's `operation` and `kernel`, a metadata `name` and `value`)
// must be valid UTF-8: `write` copies a text as it is and `read` refuses one that is not
// with `Utf8`, so a report holding such a text writes without complaint and never reads
// back.
struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Appends one profile message to `output`; `Invalid` for a report beyond the
  // format's limits (nothing appended), `Capnp` for a failing stream.
  [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& output) const;
  [[nodiscard]] Result<void> write(kj::OutputStream& output) const;

  // Reads exactly one profile message (schema versions 1 to 3) from the front of `input`.
  // Only the schema version is checked: the format carries no mark of its own, so another
  // message whose first field holds 1 to 3 (an application package, whose schema version
  // is 2, say) reads as a report of whatever its fields hold.
  [[nodiscard]] static Result<ProfileReport> read(std::span<const std::uint8_t> input);
  [[nodiscard]] static Result<ProfileReport> read(kj::InputStream& input);

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

// Debug forms; `ProfileStepKind` prints its enumerant name alone.
std::ostream& operator<<(std::ostream& out, ProfileStepKind kind);
std::ostream& operator<<(std::ostream& out, const ProfileMetadata& value);
std::ostream& operator<<(std::ostream& out, const ProfileStep& value);
std::ostream& operator<<(std::ostream& out, const CycleSample& value);
std::ostream& operator<<(std::ostream& out, const TileProfile& value);
std::ostream& operator<<(std::ostream& out, const ProfileReport& value);

}  // namespace zarn_package
