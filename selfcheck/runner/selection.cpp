/*
 * Picks which scenarios a run takes from the descriptor list, and in what order. select_scenarios
 * keeps a descriptor when a positional filter matches (or there are none) and no skip filter
 * matches. It then decides from run_ignored whether the scenario is reported as ignored, sorts by
 * name and counts the rest as filtered out. shuffle_scenarios can then reorder that sorted vector,
 * drawing from a splitmix64 state seeded once per call.
 */
#include "runner/selection.hpp"

#include <algorithm>
#include <string_view>

namespace zarn_runner {

namespace {

bool matches(std::string_view name, std::string_view filter, bool exact) {
  // In substring mode an empty filter matches every name, since find of an empty view returns 0.
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool matches_any(std::string_view name, const std::vector<std::string>& filters, bool exact) {
  return std::any_of(filters.begin(), filters.end(),
                     [&](const std::string& filter) { return matches(name, filter, exact); });
}

// splitmix64: small, fast and the same on every platform, so a seed names one order.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

}  // namespace

Selection select_scenarios(std::span<const ScenarioDescriptor* const> list,
                           const Options& options) {
  Selection selection;
  for (const ScenarioDescriptor* descriptor : list) {
    const std::string_view name = descriptor->name;
    const bool chosen =
        options.filters.empty() || matches_any(name, options.filters, options.exact);
    // Skip filters apply even without positional filters and win over a positional match: "a::b"
    // with filter "a" and skip "b" is dropped.
    if (!chosen || matches_any(name, options.skip, options.exact)) continue;
    bool ignored = descriptor->ignored;
    switch (options.run_ignored) {
      case RunIgnored::No:
        break;
      case RunIgnored::Yes:
        ignored = false;
        break;
      case RunIgnored::Only:
        // Non-ignored descriptors are dropped here, so they count toward filtered_out.
        if (!descriptor->ignored) continue;
        ignored = false;
        break;
    }
    selection.scenarios.push_back({descriptor, ignored});
  }
  // Stable, so scenarios with equal names keep their list order.
  std::stable_sort(selection.scenarios.begin(), selection.scenarios.end(),
                   [](const SelectedScenario& a, const SelectedScenario& b) {
                     return a.descriptor->name < b.descriptor->name;
                   });
  // Each descriptor is either pushed or skipped once, so the selection never exceeds the list and
  // this cannot wrap.
  selection.filtered_out = list.size() - selection.scenarios.size();
  return selection;
}

void shuffle_scenarios(std::vector<SelectedScenario>& scenarios, std::uint64_t seed) {
  std::uint64_t state = seed;
  // Fisher-Yates; the slight modulo bias does not matter for ordering scenarios.
  for (std::size_t i = scenarios.size(); i > 1; --i) {
    // With i = 3, j falls in 0..2 and slot 2 swaps with it; the same seed replays the same draws.
    const auto j = static_cast<std::size_t>(next_random(state) % i);
    std::swap(scenarios[i - 1], scenarios[j]);
  }
}

}  // namespace zarn_runner
