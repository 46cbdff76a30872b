# Warning flags for our own code only; third-party headers come in as
# system headers so that their warnings stay out of our builds.
option(ZARN_WERROR "Treat warnings in our own code as errors" OFF)
add_library(zarn_warnings INTERFACE)
target_compile_options(zarn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  # GCC 12 at -O3 reports -Wrestrict and -Wmaybe-uninitialized inside libstdc++'s
  # inlined std::string code (`"text" + std::string`, tables of aggregates holding
  # strings; GCC bugs 105329 and 107138): false positives in the standard library.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict -Wno-maybe-uninitialized>
  $<$<BOOL:${ZARN_WERROR}>:-Werror>)
