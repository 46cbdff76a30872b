# Warning flags for our own code only; third-party headers come in as
# system headers so that their warnings stay out of our builds.
option(ZARN_WERROR "Treat warnings in our own code as errors" OFF)
add_library(zarn_warnings INTERFACE)
target_compile_options(zarn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${ZARN_WERROR}>:-Werror>)
