// Replays the committed fuzz corpus outside libFuzzer, in every build, through the fuzz
// targets' own invariants: both readers agree, what reads is valid and writes back the
// same bytes, and the blob decoder gives the library's one-shot outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_check.hpp"

namespace zarn_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Check = zarn_fuzz::Broken (*)(std::span<const std::uint8_t>);

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> inputs_of(const std::string& target) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(fs::path(ZARN_FUZZ_CORPUS) / target)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct Target {
  const char* name;
  Check check;
};

// The name alone: the check's address changes from build to build.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class FuzzCorpus : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryCommittedInputKeepsTheInvariants) {
  const std::vector<fs::path> inputs = inputs_of(GetParam().name);
  ASSERT_FALSE(inputs.empty()) << "no committed corpus for " << GetParam().name;
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    const Bytes bytes = file_bytes(input);
    const zarn_fuzz::Broken broken = GetParam().check(bytes);
    EXPECT_FALSE(broken.has_value()) << *broken;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         testing::Values(Target{"package_read_fuzz", zarn_fuzz::check_package},
                                         Target{"profile_read_fuzz", zarn_fuzz::check_profile},
                                         Target{"blob_decode_fuzz", zarn_fuzz::check_blob_decode}),
                         [](const testing::TestParamInfo<Target>& target) {
                           return std::string(target.param.name);
                         });

}  // namespace
}  // namespace zarn_test
