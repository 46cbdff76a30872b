// The runner's own settings from the environment, all under one prefix.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zarn_runner {

inline constexpr std::string_view ENV_THREADS = "ZARN_TEST_THREADS";
inline constexpr std::string_view ENV_NOCAPTURE = "ZARN_TEST_NOCAPTURE";
inline constexpr std::string_view ENV_STACK_SIZE = "ZARN_TEST_STACK_SIZE";
inline constexpr std::string_view ENV_TIME_UNIT = "ZARN_TEST_TIME_UNIT";
inline constexpr std::string_view ENV_TIME_INTEGRATION = "ZARN_TEST_TIME_INTEGRATION";
inline constexpr std::string_view ENV_TIME_DOC_EXAMPLE = "ZARN_TEST_TIME_DOCTEST";
inline constexpr std::string_view ENV_SHUFFLE = "ZARN_TEST_SHUFFLE";
inline constexpr std::string_view ENV_SHUFFLE_SEED = "ZARN_TEST_SHUFFLE_SEED";
inline constexpr std::string_view ENV_BACKTRACE = "ZARN_TEST_BACKTRACE";
// The terminal type decides automatic colour together with whether output is a terminal.
inline constexpr std::string_view ENV_TERMINAL = "TERM";

// A read-only snapshot of the variables the runner looks at.
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}

  // The runner's variables (those above) as the process has them now.
  static Environment from_process();

  std::optional<std::string_view> get(std::string_view name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return std::string_view(found->second);
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace zarn_runner
