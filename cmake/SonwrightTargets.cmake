# The two helpers every CMakeLists.txt of the project uses.
#
#   sonwright_add_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...]
#                         [SHARED [OUTPUT_NAME name] [EXPORTS pattern ...]])
#     A library Sonwright::NAME whose headers are included from src/. Static unless SHARED is
#     given. A shared library compiles with hidden visibility and exports only the symbols
#     that match the EXPORTS glob patterns (through a linker version script), so the static
#     libraries it links stay private to it.
#
#   sonwright_add_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest executable registered with CTest, linked with the test support
#     library; LABELS defaults to "unit". Its files compile in unity batches (they share their
#     heavy headers, most of a test file's compile time), so helpers in anonymous namespaces
#     need names unique within the executable.

function(sonwright_add_library name)
  cmake_parse_arguments(ARG "SHARED" "OUTPUT_NAME" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;EXPORTS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
    if(ARG_OUTPUT_NAME)
      set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    endif()
    if(ARG_EXPORTS)
      list(JOIN ARG_EXPORTS "; " patterns)
      set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
      file(WRITE "${script}" "{\n  global: ${patterns};\n  local: *;\n};\n")
      target_link_options(${name} PRIVATE "LINKER:--version-script=${script}" "LINKER:--no-undefined")
      set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${script}")
    endif()
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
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
  # In a unity batch every test file is an included file, so a fixture in a file's anonymous
  # namespace looks to GCC like a header type with internal linkage.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Sonwright::test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main Sonwright::warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
