#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace zarn_fuzz {

void broken(const char* invariant, const std::string& detail) {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", invariant, detail.c_str());
  std::abort();
}

}  // namespace zarn_fuzz
