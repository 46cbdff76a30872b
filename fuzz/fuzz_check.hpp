// What a fuzz target does when an invariant breaks: print what it can and abort, so
// that libFuzzer keeps the input as a crash.
#pragma once

#include <string>

namespace zarn_fuzz {

[[noreturn]] void broken(const char* invariant, const std::string& detail = {});

}  // namespace zarn_fuzz
