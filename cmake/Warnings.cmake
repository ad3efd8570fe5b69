# One warning set for every target of the project.
add_library(sonwright_warnings INTERFACE)
target_compile_options(sonwright_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wno-missing-field-initializers)
# Clang (the fuzz build) skips the few options above and elsewhere that only GCC knows.
target_compile_options(sonwright_warnings INTERFACE $<$<CXX_COMPILER_ID:Clang>:-Wno-unknown-warning-option>)
add_library(Sonwright::warnings ALIAS sonwright_warnings)

# A warning in the project's own code stops the build when this is on: scripts/test turns it on
# for the default preset in CI (CI set) unless SONWRIGHT_WARNINGS_AS_ERRORS=OFF is in the
# environment; off by default, so a newer compiler's new warnings never stop a user's build.
# -Wmaybe-uninitialized stays a warning: it comes and goes with inlining (at -Og, GCC 12 flags
# std::stop_source's own constructor in some test bodies).
option(SONWRIGHT_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors (GCC)" OFF)
if(SONWRIGHT_WARNINGS_AS_ERRORS)
  target_compile_options(sonwright_warnings INTERFACE
    "$<$<CXX_COMPILER_ID:GNU>:-Werror;-Wno-error=maybe-uninitialized>")
endif()
