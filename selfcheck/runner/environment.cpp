#include "runner/environment.hpp"

#include <array>
#include <cstdlib>

namespace zarn_runner {

Environment Environment::from_process() {
  static constexpr std::array kNames = {kEnvThreads,  kEnvNoCapture,       kEnvStackSize,
                                        kEnvTimeUnit, kEnvTimeIntegration, kEnvTimeDocExample,
                                        kEnvShuffle,  kEnvShuffleSeed,     kEnvTerminal};
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view name : kNames) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr) values.emplace(key, value);
  }
  return Environment(std::move(values));
}

}  // namespace zarn_runner
