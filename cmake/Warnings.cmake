# One warning set for every target of the project.
add_library(sonwright_warnings INTERFACE)
target_compile_options(sonwright_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wno-missing-field-initializers)
# Clang (the fuzz build) skips the few options above and elsewhere that only GCC knows.
target_compile_options(sonwright_warnings INTERFACE $<$<CXX_COMPILER_ID:Clang>:-Wno-unknown-warning-option>)
add_library(Sonwright::warnings ALIAS sonwright_warnings)
