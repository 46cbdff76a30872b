// The scenario descriptors of the self-check and their list, in byte order of names.
#include "registration.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "runner/descriptor.hpp"
#include "runner/runner.hpp"
#include "scenario_positions.hpp"
#include "scenarios.hpp"

namespace zarn_package {

namespace {

using zarn_runner::RunResult;
using zarn_runner::ScenarioDescriptor;

// The wrapper the runner calls: a scenario that returns has passed; a failure raised
// inside it passes through to the runner.
template <void (*Scenario)()>
RunResult run_scenario() {
  Scenario();
  return RunResult::success();
}

// Being consteval, every call runs at compile time, so the throw becomes a compile error. For
// "tests::profile_round_trip", substr(0, 7) is "tests::" and substr(7) is "profile_round_trip",
// which must equal span.function exactly.
consteval ScenarioDescriptor describe(std::string_view name, const tests::positions::NameSpan& span,
                                      zarn_runner::RunFunction run) {
  // A name that does not match its function fails the build.
  if (name.substr(0, 7) != "tests::" || name.substr(7) != span.function) throw "name mismatch";
  ScenarioDescriptor descriptor;
  descriptor.name = name;
  descriptor.source_file = span.file;
  descriptor.start_line = span.line;
  descriptor.start_column = span.start_column;
  // The name's span lies on one line, so start and end share span.line and differ only in their
  // columns.
  descriptor.end_line = span.line;
  descriptor.end_column = span.end_column;
  descriptor.run = run;
  return descriptor;
}

// Each descriptor is a constant built from its name, its recorded position and the wrapper
// instantiated for that scenario function; ignored, expected failure and kind keep their defaults.
constexpr ScenarioDescriptor PROFILE_ROUND_TRIP =
    describe("tests::profile_round_trip", tests::positions::profile_round_trip,
             run_scenario<tests::profile_round_trip>);
constexpr ScenarioDescriptor REJECTS_AMBIGUOUS_DEVICE_CONFIGURATION =
    describe("tests::rejects_ambiguous_device_configuration",
             tests::positions::rejects_ambiguous_device_configuration,
             run_scenario<tests::rejects_ambiguous_device_configuration>);
constexpr ScenarioDescriptor REJECTS_OVERLAPPING_SEGMENTS =
    describe("tests::rejects_overlapping_segments", tests::positions::rejects_overlapping_segments,
             run_scenario<tests::rejects_overlapping_segments>);
constexpr ScenarioDescriptor ROUND_TRIP_AND_RECONSTRUCT =
    describe("tests::round_trip_and_reconstruct", tests::positions::round_trip_and_reconstruct,
             run_scenario<tests::round_trip_and_reconstruct>);

constexpr const ScenarioDescriptor* SCENARIOS[] = {
    &PROFILE_ROUND_TRIP,
    &REJECTS_AMBIGUOUS_DEVICE_CONFIGURATION,
    &REJECTS_OVERLAPPING_SEGMENTS,
    &ROUND_TRIP_AND_RECONSTRUCT,
};

// Checked at compile time: string_view's < compares the names byte by byte as unsigned characters,
// so a scenario added out of byte order fails the build.
static_assert(std::is_sorted(std::begin(SCENARIOS), std::end(SCENARIOS),
                             [](const ScenarioDescriptor* a, const ScenarioDescriptor* b) {
                               return a->name < b->name;
                             }),
              "the list is in byte order of the scenario names");

}  // namespace

// Passes the four descriptors by pointer with their count; the array has static storage, so the
// pointers stay valid for the whole run.
void main() { zarn_runner::run_static(SCENARIOS, std::size(SCENARIOS)); }

}  // namespace zarn_package
