# The two helpers every CMakeLists.txt of the project uses.
#
#   sonwright_add_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#     A static library Sonwright::NAME whose headers are included from src/.
#
#   sonwright_add_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest executable registered with CTest, linked with the test support
#     library; LABELS defaults to "unit". Its files compile in unity batches (they share their
#     heavy headers, most of a test file's compile time), so helpers in anonymous namespaces
#     need names unique within the executable.

function(sonwright_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(Sonwright::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} Sonwright::warnings)
endfunction()

function(sonwright_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Sonwright::test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main Sonwright::warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
