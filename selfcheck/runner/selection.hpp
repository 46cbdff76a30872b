// Which scenarios a run takes, and in which order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runner/descriptor.hpp"
#include "runner/options.hpp"

namespace zarn_runner {

struct SelectedScenario {
  const ScenarioDescriptor* descriptor = nullptr;
  bool ignored = false;  // reported as ignored instead of being run
};

struct Selection {
  std::vector<SelectedScenario> scenarios;
  std::size_t filtered_out = 0;  // scenarios of the list that were not selected
};

// Selects by the positional filters (any may match; all scenarios when there is none)
// and the skip filters (none may match), whole names or substrings as `exact` says;
// then applies the ignored options and sorts by name in byte order.
Selection select_scenarios(std::span<const ScenarioDescriptor* const> list, const Options& options);

// Puts the selection in the order that `seed` gives; the same seed always gives the
// same order.
void shuffle_scenarios(std::vector<SelectedScenario>& scenarios, std::uint64_t seed);

}  // namespace zarn_runner
