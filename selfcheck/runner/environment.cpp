/*
 * Builds an Environment snapshot by reading each runner variable listed in the header from the
 * process environment, keeping only those that are set.
 */
#include "runner/environment.hpp"

#include <array>
#include <cstdlib>

namespace zarn_runner {

Environment Environment::from_process() {
  static constexpr std::array NAMES = {
      ENV_THREADS,          ENV_NOCAPTURE, ENV_STACK_SIZE,   ENV_TIME_UNIT, ENV_TIME_INTEGRATION,
      ENV_TIME_DOC_EXAMPLE, ENV_SHUFFLE,   ENV_SHUFFLE_SEED, ENV_BACKTRACE, ENV_TERMINAL};
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view name : NAMES) {
    const std::string key(name);
    // An unset variable is left out, so get() gives nullopt for it, while a set but empty one is
    // kept with an empty value.
    if (const char* value = std::getenv(key.c_str()); value != nullptr) values.emplace(key, value);
  }
  return Environment(std::move(values));
}

}  // namespace zarn_runner
