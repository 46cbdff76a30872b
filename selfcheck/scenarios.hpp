// The self-check scenarios and their fixture.
#pragma once

#include "zarn_package/model.hpp"

namespace zarn_package::tests {

// The smallest valid model: one four-byte blob, added twice, and one tile with one
// segment at the base of tile memory.
Application sample();

// Each scenario passes by returning and fails by raising `zarn_runner::Failure`.
void round_trip_and_reconstruct();
void rejects_overlapping_segments();
void rejects_ambiguous_device_configuration();
void profile_round_trip();

}  // namespace zarn_package::tests
