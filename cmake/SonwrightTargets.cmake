# The two helpers every CMakeLists.txt of the project uses.
#
#   sonwright_add_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...]
#                         [SHARED [OUTPUT_NAME name] [EXPORTS pattern ...]])
#     A library Sonwright::NAME whose headers are included from src/. Static unless SHARED is
#     given. A shared library compiles with hidden visibility and exports only the symbols
#     that match the EXPORTS glob patterns (through a linker version script), so the static
#     libraries it links stay private to it. Its C++ files under src/ compile in unity batches
#     like a test's (made once every folder has added its sources), except files that carry
#     compile options or definitions of their own or are marked SKIP_UNITY_BUILD_INCLUSION;
#     files given the same SONWRIGHT_UNITY_GROUP source property form batches of their own,
#     so that files added elsewhere in the library never join them;
#     helpers in anonymous namespaces need names unique within the library. Every library but
#     the program's (tamberlo_*) and the grammar build tools (textnorm_grammar_*) is installed
#     and exported to the CMake package (cmake/SonwrightInstall.cmake).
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
      # Clang links no sanitizer runtime into a shared library (an executable brings its own),
      # so a sanitized one takes the shared runtime to have every symbol defined.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
        target_link_options(${name} PRIVATE -shared-libsan)
      endif()
      set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${script}")
    endif()
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    # Its C++20 headers ask the same of an installed library's users (the build is C++20 anyway,
    # but for the files that include OpenFst).
    target_compile_features(${name} INTERFACE $<INSTALL_INTERFACE:cxx_std_20>)
  endif()
  add_library(Sonwright::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>")
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL sonwright_batch_library [[${name}]])")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} $<BUILD_INTERFACE:Sonwright::warnings>)
  set_property(GLOBAL APPEND PROPERTY SONWRIGHT_LIBRARIES ${name})
endfunction()

# Groups the C++ files below `base` into batch files of eight that include them by their path
# relative to `base` (CMake's own unity files name them by absolute path, so a second clone in
# another folder could not reuse the first one's compiled batches). Sources are relative to
# `source_dir`; the batches go into `binary_dir`.
function(sonwright_unity_batches name out_var base source_dir binary_dir)
  set(result "")
  set(batch "")
  set(count 0)
  set(index 0)
  set(folder "${binary_dir}/${name}_unity")
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE absolute)
    cmake_path(IS_PREFIX base "${absolute}" NORMALIZE inside)
    if(NOT source MATCHES "\\.cpp$" OR NOT inside)
      list(APPEND result "${source}")
      continue()
    endif()
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY "${base}" OUTPUT_VARIABLE relative)
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL 8)
      file(GENERATE OUTPUT "${folder}/batch_${index}.cpp" CONTENT "${batch}")
      list(APPEND result "${folder}/batch_${index}.cpp")
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(GENERATE OUTPUT "${folder}/batch_${index}.cpp" CONTENT "${batch}")
    list(APPEND result "${folder}/batch_${index}.cpp")
  endif()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# Replaces a library's C++ files under src/ by unity batches (called once the whole tree is
# read, so the files that folders below the library's add with target_sources are in).
function(sonwright_batch_library name)
  get_target_property(sources ${name} SOURCES)
  get_target_property(source_dir ${name} SOURCE_DIR)
  get_target_property(binary_dir ${name} BINARY_DIR)
  set(batchable "")
  set(alone "")
  set(groups "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      list(APPEND alone "${source}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE absolute)
    get_source_file_property(group "${absolute}" TARGET_DIRECTORY ${name} SONWRIGHT_UNITY_GROUP)
    if(group)
      list(APPEND groups "${group}")
      list(APPEND group_${group} "${absolute}")
      continue()
    endif()
    set(own "")
    foreach(property IN ITEMS SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                              INCLUDE_DIRECTORIES)
      get_source_file_property(value "${absolute}" TARGET_DIRECTORY ${name} ${property})
      if(value)
        set(own "${property}")
      endif()
    endforeach()
    if(own)
      list(APPEND alone "${absolute}")
    else()
      list(APPEND batchable "${absolute}")
    endif()
  endforeach()
  sonwright_unity_batches(${name} batched "${PROJECT_SOURCE_DIR}/src" "${source_dir}" "${binary_dir}"
                          ${batchable})
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    sonwright_unity_batches(${name}_${group} grouped "${PROJECT_SOURCE_DIR}/src" "${source_dir}" "${binary_dir}"
                            ${group_${group}})
    list(APPEND batched ${grouped})
    list(APPEND batchable ${group_${group}})
  endforeach()
  # Qt's moc finds the headers to process beside the target's sources; the batches live in the
  # build folder, so the headers of the batched files are listed as sources themselves.
  set(headers "")
  get_target_property(automoc ${name} AUTOMOC)
  if(automoc)
    foreach(source IN LISTS batchable)
      cmake_path(REPLACE_EXTENSION source LAST_ONLY ".hpp" OUTPUT_VARIABLE header)
      if(EXISTS "${header}")
        list(APPEND headers "${header}")
      endif()
    endforeach()
  endif()
  set_property(TARGET ${name} PROPERTY SOURCES ${batched} ${alone} ${headers})
endfunction()

function(sonwright_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  sonwright_unity_batches(${name} sources "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}"
                         "${CMAKE_CURRENT_BINARY_DIR}" ${ARG_SOURCES})
  add_executable(${name} ${sources})
  # The batches include the test files by their path in the checkout.
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  # In a unity batch every test file is an included file, so a fixture in a file's anonymous
  # namespace looks to GCC like a header type with internal linkage.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Sonwright::test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main Sonwright::warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
