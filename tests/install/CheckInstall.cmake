# Installs the build tree BUILD_DIR into a fresh prefix below WORK (outside the system folders,
# as most users' prefixes are) and builds programs outside the tree against what it installed,
# with the compilers and flags of the build: the C example of README (its text as the README
# writes it) and consumers/textnorm_consumer.c through pkg-config alone, with the run path the
# README gives, the latter again from a CMake project in C alone (consumers/textnorm_c); and
# consumers/sonwright through find_package(Sonwright), run from the prefix's bin/ so that it
# finds the resource folder beside it. Each must run, without LD_LIBRARY_PATH, and print what
# it should. WORK is removed when all went well.
#
#   cmake -DBUILD_DIR= -DWORK= -DCONSUMERS= -DFIXTURES= -DREADME= -DLIBDIR= -DGENERATOR=
#         -DMAKE_PROGRAM= -DC_COMPILER= -DCXX_COMPILER= -DC_FLAGS= -DCXX_FLAGS= -DLINKER_FLAGS=
#         -DPKG_CONFIG= -DREADELF= -P CheckInstall.cmake

# Runs the command; stops with `what`, the status and all output unless it succeeds. Its
# standard output is left in `output`.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect what pattern)
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: expected output matching\n  ${pattern}\nbut got\n${output}")
  endif()
endfunction()

set(prefix "${WORK}/prefix")
file(REMOVE_RECURSE "${WORK}")
run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
run("Writing the fixtures" "${FIXTURES}" "${WORK}")

# The text normalization library through pkg-config alone.
set(pkg_config "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig" "${PKG_CONFIG}")
run("pkg-config --modversion textnorm" ${pkg_config} --modversion textnorm)
string(STRIP "${output}" version)
run("pkg-config --cflags --libs textnorm" ${pkg_config} --cflags --libs textnorm)
separate_arguments(textnorm_flags UNIX_COMMAND "${output}")
run("pkg-config --variable=libdir textnorm" ${pkg_config} --variable=libdir textnorm)
string(STRIP "${output}" textnorm_libdir)
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${LINKER_FLAGS}")

# The README's C example, as it is written there: its indented block from the includes to the
# closing brace of main.
file(READ "${README}" readme)
string(FIND "${readme}" "    #include <stdio.h>\n    #include <textnorm/nemo.h>\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md holds no C example to build")
endif()
string(SUBSTRING "${readme}" ${start} -1 example)
string(FIND "${example}" "\n    }\n" end)
math(EXPR end "${end} + 7")
string(SUBSTRING "${example}" 0 ${end} example)
string(REPLACE "\n    " "\n" example "\n${example}")
string(SUBSTRING "${example}" 1 -1 example)
file(WRITE "${WORK}/spoken.c" "${example}")
set(example_program "${WORK}/spoken")
run("Building the README's C example" "${C_COMPILER}" -std=c11 -Wall -Wextra -Werror ${c_flags} "${WORK}/spoken.c"
    ${textnorm_flags} "-Wl,-rpath,${textnorm_libdir}" -o "${example_program}")
run("Running the README's C example" "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${example_program}")
expect("The README's C example" "^I paid [^\n]*dollar[^\n]*\n$")
# With a language the library does not know, it says why and ends with status 1.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${example_program}" sv
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES "^spoken: unknown language code: nemo_tn_fst knows \"en\"")
  message(FATAL_ERROR "The README's C example with language sv: expected status 1 and the reason, got ${status}:\n${out}\n${err}")
endif()

# A C program with more of the interface, through pkg-config too.
set(c_program "${WORK}/textnorm_consumer")
run("Building the C program" "${C_COMPILER}" -std=c11 -Wall -Wextra -Werror ${c_flags}
    "-DTEXTNORM_EXPECTED_VERSION=\"${version}\"" "${CONSUMERS}/textnorm_consumer.c" ${textnorm_flags}
    "-Wl,-rpath,${textnorm_libdir}" -o "${c_program}")
run("readelf" "${READELF}" -d "${c_program}")
expect("The C program's needed libraries" "\\(NEEDED\\)[^\n]*\\[libtextnorm\\.so\\.0\\]")
# The spoken form comes from the embedded grammars, which a maintainer may replace.
set(c_output "^version: ${version}\nwritten: on march 3 pay \\$20\nspoken: I paid [^\n]*dollar[^\n]*\n$")
run("Running the C program" "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${c_program}")
expect("The C program" "${c_output}")

# The same program from a CMake project that enables C alone.
set(c_build "${WORK}/textnorm-c-build")
run("Configuring the C project" "${CMAKE_COMMAND}" -S "${CONSUMERS}/textnorm_c" -B "${c_build}"
    -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DTEXTNORM_EXPECTED_VERSION=${version}")
run("Building the C project" "${CMAKE_COMMAND}" --build "${c_build}")
run("Running the C project's program" "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
    "${c_build}/textnorm_c_consumer")
expect("The C project's program" "${c_output}")

# The library through its CMake package.
set(cpp_build "${WORK}/sonwright-build")
run("Configuring the C++ program" "${CMAKE_COMMAND}" -S "${CONSUMERS}/sonwright" -B "${cpp_build}"
    -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${prefix}/bin")
run("Building the C++ program" "${CMAKE_COMMAND}" --build "${cpp_build}")
run("Running the C++ program" "${CMAKE_COMMAND}" -E env --unset=SONWRIGHT_RESOURCE_BUNDLE
    "${prefix}/bin/vad_consumer" "${WORK}/vad.mlmodelc" "${WORK}/speech.wav")
expect("The C++ program" "^samples 8192\nprobability 0\\.00\nprobability 1\\.00\nlexicon found\n$")

file(REMOVE_RECURSE "${WORK}")
