// Which scenarios a run takes: filters, skips, the ignored options, order, shuffling.
#include "runner/selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zarn_runner {
namespace {

// Sets only the name and the ignored flag; every other descriptor field keeps its default.
constexpr ScenarioDescriptor named(std::string_view name, bool ignored = false) {
  ScenarioDescriptor d;
  d.name = name;
  d.ignored = ignored;
  return d;
}

// Deliberately out of order: selection sorts.
constexpr ScenarioDescriptor LIST[] = {
    named("tests::round_trip_and_reconstruct"),
    named("tests::rejects_overlapping_segments"),
    named("tests::profile_round_trip"),
    named("tests::rejects_ambiguous_device_configuration"),
    named("tests::slow_one", true),
};

// The pointers refer to the static LIST, so they stay valid for the whole run.
std::vector<const ScenarioDescriptor*> list() {
  std::vector<const ScenarioDescriptor*> pointers;
  for (const auto& d : LIST) pointers.push_back(&d);
  return pointers;
}

// selected is the expected order after selection; filtered_out is the expected count of the five
// descriptors that were not selected.
struct Case {
  std::string what;
  Options options;
  std::vector<std::string> selected;  // names; "!" marks one reported as ignored
  std::size_t filtered_out;
};

// By default there is no exact matching, no skips and no ignored scenarios run, so with({}) is the
// plain default run.
Options with(std::vector<std::string> filters, bool exact = false,
             std::vector<std::string> skip = {}, RunIgnored ignored = RunIgnored::No) {
  Options o;
  o.filters = std::move(filters);
  o.exact = exact;
  o.skip = std::move(skip);
  o.run_ignored = ignored;
  return o;
}

TEST(Selection, FiltersSkipsAndIgnoredOptions) {
  // filtered_out is five minus the number selected: "rejects" keeps two and filters out three, and
  // the ignored slow_one still counts as selected when no filter applies, so that case has 0. With
  // --exact, "ambiguous" skips nothing and only tests::slow_one is removed, giving 1. Under
  // --ignored, slow_one is listed without "!" because it is then run.
  const std::vector<Case> cases = {
      {"no filter takes all, sorted by name",
       with({}),
       {"tests::profile_round_trip", "tests::rejects_ambiguous_device_configuration",
        "tests::rejects_overlapping_segments", "tests::round_trip_and_reconstruct",
        "!tests::slow_one"},
       0},
      {"a substring common to the two refusals",
       with({"rejects"}),
       {"tests::rejects_ambiguous_device_configuration", "tests::rejects_overlapping_segments"},
       3},
      {"any of several filters",
       with({"profile", "overlapping"}),
       {"tests::profile_round_trip", "tests::rejects_overlapping_segments"},
       3},
      {"exact: the whole name",
       with({"tests::profile_round_trip"}, true),
       {"tests::profile_round_trip"},
       4},
      {"exact: the function name alone is no name", with({"profile_round_trip"}, true), {}, 5},
      {"skip removes what it matches",
       with({"rejects"}, false, {"ambiguous"}),
       {"tests::rejects_overlapping_segments"},
       4},
      {"skip is exact with --exact",
       with({}, true, {"ambiguous", "tests::slow_one"}),
       {"tests::profile_round_trip", "tests::rejects_ambiguous_device_configuration",
        "tests::rejects_overlapping_segments", "tests::round_trip_and_reconstruct"},
       1},
      {"--ignored keeps only ignored ones, and runs them",
       with({}, false, {}, RunIgnored::Only),
       {"tests::slow_one"},
       4},
      {"--include-ignored runs all",
       with({"slow"}, false, {}, RunIgnored::Yes),
       {"tests::slow_one"},
       4},
  };
  const auto descriptors = list();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // select_scenarios returns the names in sorted order even though LIST is not sorted.
    const Selection selection = select_scenarios(descriptors, c.options);
    std::vector<std::string> names;
    for (const auto& s : selection.scenarios) {
      // A "!" prefix marks a scenario that is reported as ignored instead of run, which matches
      // the notation in Case::selected.
      names.push_back((s.ignored ? "!" : "") + std::string(s.descriptor->name));
    }
    EXPECT_EQ(names, c.selected);
    EXPECT_EQ(selection.filtered_out, c.filtered_out);
  }
}

TEST(Selection, ShuffleIsAPermutationFixedByItsSeed) {
  std::vector<ScenarioDescriptor> many;
  // All twenty share the name "x", so only their descriptor addresses tell them apart, and orders
  // are compared as pointer sequences.
  for (int i = 0; i < 20; ++i) many.push_back(named("x"));
  std::vector<SelectedScenario> original;
  for (const auto& d : many) original.push_back({&d, false});

  auto first = original;
  auto again = original;
  auto other = original;
  // The same seed, 7, must give the same order twice, while seed 8 and the unshuffled order must
  // each differ from it.
  shuffle_scenarios(first, 7);
  shuffle_scenarios(again, 7);
  shuffle_scenarios(other, 8);

  const auto order = [](const std::vector<SelectedScenario>& v) {
    std::vector<const ScenarioDescriptor*> o;
    for (const auto& s : v) o.push_back(s.descriptor);
    return o;
  };
  EXPECT_EQ(order(first), order(again));
  EXPECT_NE(order(first), order(other));
  EXPECT_NE(order(first), order(original));
  auto sorted = order(first);
  auto expected = order(original);
  // Once both pointer lists are sorted they must be equal, which shows the shuffle neither lost
  // nor duplicated any entry.
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace zarn_runner
